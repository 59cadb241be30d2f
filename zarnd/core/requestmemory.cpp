/*
 * Remembers commands in two tables under one key made of sign and request id: waiting ones without
 * limit, finished ones bounded by a queue of their keys. A command normally enters through
 * waiting() and moves over in finished(); recall() looks among the waiting first.
 */
#include "requestmemory.h"

#include <QCryptographicHash>
#include <QJsonDocument>

// The first slash ends the sign number, so sign 1 with "2/a" gives "1/2/a" and cannot meet another
// sign's key.
QString RequestMemory::key(int signId, const QString& requestId)
{
    return QString::number(signId) + QLatin1Char('/') + requestId;
}

QByteArray RequestMemory::digestOf(const QByteArray& payload)
{
    // QJsonDocument sorts object keys, so {"b":1,"a":2} and {"a":2,"b":1} give the same digest.
    const QByteArray canonical = QJsonDocument::fromJson(payload).toJson(QJsonDocument::Compact);
    return QCryptographicHash::hash(canonical, QCryptographicHash::Sha256).left(16).toHex();
}

std::optional<RequestMemory::Recall> RequestMemory::recall(int signId, const QString& requestId) const
{
    const QString k = key(signId, requestId);
    if (const auto waiting = m_waiting.constFind(k); waiting != m_waiting.cend())
        return *waiting;
    if (const auto done = m_finished.constFind(k); done != m_finished.cend())
        return Recall{true, done->answer, done->digest};
    return std::nullopt;
}

void RequestMemory::waiting(int signId, const QString& requestId, const QByteArray& answer,
                            const QByteArray& digest)
{
    m_waiting.insert(key(signId, requestId), Recall{false, answer, digest});
}

void RequestMemory::finished(int signId, const QString& requestId, const QByteArray& answer,
                             const QByteArray& digest)
{
    const QString k = key(signId, requestId);
    m_waiting.remove(k);
    // An id finished again moves to the newest end. Left in twice, its older place would later
    // evict the newer answer.
    if (m_finished.contains(k))
        std::erase(m_order, k);
    m_finished.insert(k, Finished{signId, requestId, answer, digest});
    m_order.push_back(k);
    while (m_order.size() > size_t(kRemembered)) {
        m_finished.remove(m_order.front());
        m_order.pop_front();
    }
}

std::vector<RequestMemory::Finished> RequestMemory::finishedAnswers() const
{
    std::vector<Finished> answers;
    answers.reserve(m_order.size());
    for (const QString& k : m_order)
        answers.push_back(m_finished.value(k));
    return answers;
}

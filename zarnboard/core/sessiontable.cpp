/*
 * Maps the hash of each token to its session and decides when a session ends. open() adds one,
 * use() finds one by its token and renews it, and expire() takes the ended ones out. The Session
 * pointers handed out point into the map, so they hold only until close() or expire() removes that
 * entry.
 */
#include "sessiontable.h"

#include <QCryptographicHash>
#include <QList>
#include <QRandomGenerator>

#include <algorithm>
#include <array>

namespace {

constexpr int kTokenWords = 8; // 256 bits

} // namespace

// Does not count the user's sessions: a caller that keeps to kMaxSessionsPerUser needs countOf()
// and leastRecentlyUsedWithoutPage() beforehand.
QString SessionTable::open(const QString& user, const QDateTime& now)
{
    std::array<quint32, kTokenWords> words;
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    const QByteArray raw(reinterpret_cast<const char*>(words.data()), sizeof(words));
    // 32 bytes make 44 Base64 characters, the last of them padding, so 43 remain.
    const QString token =
        QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    m_sessions[keyOf(token)] = Session{user, now, 0, now};
    return token;
}

QByteArray SessionTable::keyOf(const QString& token)
{
    return QCryptographicHash::hash(token.toLatin1(), QCryptographicHash::Sha256);
}

bool SessionTable::expired(const Session& session, const QDateTime& now) const
{
    // An open page suspends only the idle limit; the lifetime counts either way.
    return (session.openPages == 0 && session.lastUsed.secsTo(now) >= m_idleSeconds) || now >= endOf(session);
}

qsizetype SessionTable::countOf(const QString& user) const
{
    return std::count_if(m_sessions.begin(), m_sessions.end(),
                         [&](const auto& entry) { return entry.second.user == user; });
}

QByteArray SessionTable::leastRecentlyUsedWithoutPage(const QString& user) const
{
    // On a tie the first in key order is kept. The result is also empty when user has no session
    // at all.
    QByteArray oldest;
    QDateTime oldestUse;
    for (const auto& [key, session] : m_sessions) {
        if (session.user != user || session.openPages > 0)
            continue;
        if (oldest.isEmpty() || session.lastUsed < oldestUse) {
            oldest = key;
            oldestUse = session.lastUsed;
        }
    }
    return oldest;
}

SessionTable::Session* SessionTable::use(const QString& token, const QDateTime& now)
{
    if (token.isEmpty())
        return nullptr;
    const auto found = m_sessions.find(keyOf(token));
    // An expired session is turned away here but stays in the table until expire() removes it and
    // reports its key.
    if (found == m_sessions.end() || expired(found->second, now))
        return nullptr;
    found->second.lastUsed = now;
    return &found->second;
}

SessionTable::Session* SessionTable::byKey(const QByteArray& key)
{
    const auto found = m_sessions.find(key);
    return found == m_sessions.end() ? nullptr : &found->second;
}

const SessionTable::Session* SessionTable::byKey(const QByteArray& key) const
{
    const auto found = m_sessions.find(key);
    return found == m_sessions.end() ? nullptr : &found->second;
}

QList<QByteArray> SessionTable::expire(const QDateTime& now)
{
    QList<QByteArray> gone;
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        // Once the last page closes, the idle time therefore runs from the latest expire() that
        // saw it open, unless use() came later.
        if (it->second.openPages > 0)
            it->second.lastUsed = now; // an open page is use
        if (expired(it->second, now)) {
            gone.append(it->first);
            it = m_sessions.erase(it);
        } else {
            ++it;
        }
    }
    return gone;
}

QList<QByteArray> SessionTable::outlived(const QDateTime& now) const
{
    QList<QByteArray> keys;
    for (const auto& [key, session] : m_sessions)
        if (now >= endOf(session))
            keys.append(key);
    return keys;
}

#include "historyevent.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

namespace {

bool refuse(QString* why, const QString& reason)
{
    if (why)
        *why = reason;
    return false;
}

// A Sign ID as a gateway writes it in a topic: 0 to 99 in decimal.
int signIdOf(const QString& text)
{
    if (text.isEmpty() || text.size() > 2)
        return -1;
    for (QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return -1;
    return text.toInt();
}

// The topic's kind and sign, or false for a topic no gateway publishes.
bool kindOf(const QStringList& parts, HistoryEvent& event)
{
    if (parts.size() == 3 && parts[2] == QLatin1String("status")) {
        event.kind = HistoryEvent::Kind::Status;
        return true;
    }
    if (parts.size() == 4 && parts[2] == QLatin1String("priceset")
        && (parts[3] == QLatin1String("result") || parts[3] == QLatin1String("schedule"))) {
        event.kind = parts[3] == QLatin1String("result") ? HistoryEvent::Kind::Result : HistoryEvent::Kind::Schedule;
        return true;
    }
    if (parts.size() != 5 || parts[2] != QLatin1String("sign") || signIdOf(parts[3]) < 0)
        return false;
    event.sign = signIdOf(parts[3]);
    if (parts[4] == QLatin1String("state"))
        event.kind = HistoryEvent::Kind::State;
    else if (parts[4] == QLatin1String("result"))
        event.kind = HistoryEvent::Kind::Result;
    else if (parts[4] == QLatin1String("schedule"))
        event.kind = HistoryEvent::Kind::Schedule;
    else
        return false;
    return true;
}

bool payloadFits(HistoryEvent& event, QString* why)
{
    if (event.kind == HistoryEvent::Kind::Status) {
        const QByteArray word = event.payload.split(' ').first();
        if (word != "online" && word != "offline" && word != "refused")
            return refuse(why, QStringLiteral("a status other than online, offline or refused"));
        return true;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(event.payload, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return refuse(why, QStringLiteral("not a JSON object"));
    const QJsonObject object = document.object();
    if (event.kind == HistoryEvent::Kind::Result && !object.value("ok").isBool())
        return refuse(why, QStringLiteral("a result without \"ok\""));
    if (event.kind == HistoryEvent::Kind::Schedule && !object.value("pending").isArray())
        return refuse(why, QStringLiteral("a schedule without a \"pending\" list"));
    if (event.kind == HistoryEvent::Kind::State || event.kind == HistoryEvent::Kind::Result) {
        const std::optional<qint64> time = historyTimeOf(object.value("time").toString());
        if (!time && event.kind == HistoryEvent::Kind::State)
            return refuse(why, QStringLiteral("a state without its time"));
        // A result without a readable time (one the board made up) counts from its arrival.
        event.time = time.value_or(event.received);
    }
    return true;
}

} // namespace

std::optional<qint64> historyTimeOf(const QString& text)
{
    if (text.isEmpty() || text.size() > 64)
        return std::nullopt;
    const QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid() || time.timeSpec() == Qt::LocalTime)
        return std::nullopt; // without an offset the time is ambiguous
    return time.toMSecsSinceEpoch();
}

QString historyTimeText(qint64 ms)
{
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
    return time.toString(ms % 1000 ? Qt::ISODateWithMs : Qt::ISODate);
}

QByteArray HistoryEvent::stateContent(const QByteArray& payload)
{
    QJsonObject state = QJsonDocument::fromJson(payload).object();
    state.remove("time");
    state.remove("attention_since");
    QJsonObject reported = state.value("reported").toObject();
    reported.remove("time");
    if (state.contains("reported"))
        state.insert("reported", reported);
    return QJsonDocument(state).toJson(QJsonDocument::Compact);
}

QByteArray HistoryEvent::key(const QByteArray& previousKey) const
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArray::number(int(kind)) + '\n' + site.toUtf8() + '\n' + QByteArray::number(sign) + '\n');
    hash.addData(payload);
    if (chained())
        hash.addData("\n" + previousKey);
    // 128 bits: no two of a chain's events share a key by chance.
    return hash.result().left(16);
}

std::optional<HistoryEvent> HistoryEvent::fromMessage(const QString& topic, const QByteArray& payload,
                                                      const QDateTime& received, QString* why)
{
    const QStringList parts = topic.split(QLatin1Char('/'));
    HistoryEvent event;
    if (parts.size() < 3 || parts[0] != QLatin1String("balo") || parts[1].isEmpty()
        || parts[1].size() > kMaxSiteLength || !kindOf(parts, event)) {
        refuse(why, QStringLiteral("not a topic a gateway publishes"));
        return std::nullopt;
    }
    if (payload.isEmpty()) {
        refuse(why, QStringLiteral("a cleared retained message"));
        return std::nullopt;
    }
    if (payload.size() > kMaxPayloadBytes) {
        refuse(why, QStringLiteral("payload over %1 bytes").arg(kMaxPayloadBytes));
        return std::nullopt;
    }
    event.site = parts[1];
    event.payload = payload;
    event.received = received.toMSecsSinceEpoch();
    event.time = event.received;
    if (!payloadFits(event, why))
        return std::nullopt;
    return event;
}

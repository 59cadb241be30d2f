/*
 * Turns one gateway message into a HistoryEvent, or gives the reason for turning it away, and
 * computes the key by which the same event is recognised again. fromMessage parses the topic and
 * limits the size before payloadFits looks into the payload, whose rules depend on the event's
 * kind. The event's time starts as the arrival time and is replaced where a state or a result
 * carries its own.
 */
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

// Needs kind, payload and received to be set already. Changes event.time for states and results;
// the other kinds keep the time they came with.
bool payloadFits(HistoryEvent& event, QString* why)
{
    if (event.kind == HistoryEvent::Kind::Status) {
        // Only the text before the first space is compared, and case counts: "offline timeout"
        // passes, "Offline" does not.
        const QByteArray word = event.payload.split(' ').first();
        if (word != "online" && word != "offline" && word != "refused")
            return refuse(why, QStringLiteral("a status other than online, offline or refused"));
        return true;
    }
    QString notObject;
    const std::optional<QJsonObject> parsed = GatewayMessages::parseObject(event.payload, &notObject);
    if (!parsed)
        return refuse(why, notObject);
    const QJsonObject& object = *parsed;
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
    // The fraction is written only when there is one: 1500 gives 1970-01-01T00:00:01.500Z, 1000
    // gives 1970-01-01T00:00:01Z.
    return time.toString(ms % 1000 ? Qt::ISODateWithMs : Qt::ISODate);
}

QByteArray HistoryEvent::stateContent(const QByteArray& payload)
{
    // A payload that is not a JSON object reads as an empty one and gives "{}". QJsonObject keeps
    // its keys sorted, so the order of keys and the spacing in the message make no difference to
    // the comparison.
    QJsonObject state = QJsonDocument::fromJson(payload).object();
    state.remove("time");
    state.remove("attention_since");
    QJsonObject reported = state.value("reported").toObject();
    reported.remove("time");
    // Put back only where it was present; otherwise a state without a reading would gain an empty
    // one.
    if (state.contains("reported"))
        state.insert("reported", reported);
    return QJsonDocument(state).toJson(QJsonDocument::Compact);
}

QByteArray HistoryEvent::key(const QByteArray& previousKey) const
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // The line feeds keep neighbouring fields apart: without them site "a1" with sign 2 and site
    // "a" with sign 12 would feed the hash the same bytes.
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
    const std::optional<GatewayTopic> topicParsed = GatewayTopic::parse(topic);
    if (!topicParsed) {
        refuse(why, QStringLiteral("not a topic a gateway publishes"));
        return std::nullopt;
    }
    HistoryEvent event;
    event.kind = topicParsed->kind;
    event.sign = topicParsed->sign;
    if (payload.isEmpty()) {
        refuse(why, QStringLiteral("a cleared retained message"));
        return std::nullopt;
    }
    if (payload.size() > kMaxPayloadBytes) {
        refuse(why, QStringLiteral("payload over %1 bytes").arg(kMaxPayloadBytes));
        return std::nullopt;
    }
    event.site = topicParsed->site;
    event.payload = payload;
    event.received = received.toMSecsSinceEpoch();
    event.time = event.received;
    if (!payloadFits(event, why))
        return std::nullopt;
    return event;
}

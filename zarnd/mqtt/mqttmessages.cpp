// The packets on a connection: what the client publishes (QoS 1 held until
// acknowledged, within the broker's receive maximum), what it receives, and
// its subscriptions with the snapshot of their retained messages.

#include "mqttclientprivate.h"

#include <QPointer>
#include <QSslSocket>

#include <vector>

quint64 MqttClient::publish(const QString& topic, const QByteArray& payload, int qos, bool retain)
{
    if (qos <= 0) {
        if (m_connected)
            write(MqttPacket::publish({topic, payload, 0, retain, false, 0}));
        return 0;
    }
    const quint64 number = d->nextNumber++;
    d->outgoing.push_back({number, topic, payload, retain, 0, false});
    sendWaiting();
    return number;
}

// The QoS 1 messages not yet on the wire go out, as many as the broker lets be
// unacknowledged at once.
void MqttClient::sendWaiting()
{
    if (!m_connected)
        return;
    int inFlight = d->inFlight();
    std::vector<Outgoing> tooLarge;
    for (auto it = d->outgoing.begin(); it != d->outgoing.end() && inFlight < d->receiveMaximum;) {
        if (it->sent) {
            ++it;
            continue;
        }
        // Sent before on a session the broker kept: again, marked as a duplicate.
        const bool again = it->packetId != 0;
        if (!again)
            it->packetId = d->takePacketId();
        const QByteArray bytes =
            MqttPacket::publish({it->topic, it->payload, 1, it->retain, again, it->packetId});
        if (d->maximumPacketSize && quint32(bytes.size()) > d->maximumPacketSize) {
            tooLarge.push_back(*it);
            it = d->outgoing.erase(it);
            continue;
        }
        write(bytes);
        it->sent = true;
        ++inFlight;
        ++it;
    }
    // Said once the queue is left alone: a receiver may publish again, or end the client.
    const QPointer<MqttClient> self(this);
    const quint32 limit = d->maximumPacketSize;
    for (const Outgoing& dropped : tooLarge) {
        if (!self)
            return;
        emit publishFailed(
            dropped.number, dropped.topic,
            QStringLiteral("the message is larger than the broker takes (%1 bytes)").arg(limit));
    }
}

void MqttClient::write(const QByteArray& bytes)
{
    if (!m_socket)
        return;
    m_socket->write(bytes);
    d->sinceSent.start();
}

void MqttClient::readSocket()
{
    if (!m_socket)
        return;
    d->reader.append(m_socket->readAll());
    const QPointer<MqttClient> self(this);
    const QSslSocket* socket = m_socket;
    QString error;
    while (m_socket == socket) {
        const std::optional<MqttPacket::Packet> packet = d->reader.next(&error);
        if (!packet)
            break;
        if (!handlePacket(packet->type, packet->flags, packet->body) || !self)
            return;
    }
    if (!error.isEmpty() && m_socket == socket)
        dropConnection(QStringLiteral("the broker sent %1").arg(error));
}

bool MqttClient::handlePacket(quint8 type, quint8 flags, const QByteArray& body)
{
    if (d->awaitingConnack && type != MqttPacket::kConnack) {
        dropConnection(QStringLiteral("the broker sent something other than CONNACK first"));
        return true;
    }
    QString error;
    switch (type) {
    case MqttPacket::kConnack:
        handleConnack(body, flags);
        return true;
    case MqttPacket::kPublish:
        return handlePublish(flags, body);
    case MqttPacket::kPuback:
        handlePuback(body);
        return true;
    case MqttPacket::kSuback:
        handleSuback(body);
        return true;
    case MqttPacket::kPingresp:
        d->pingsOut = qMax(0, d->pingsOut - 1);
        if (d->pingsOut == 0)
            d->sincePing.invalidate();
        if (d->syncAfterPings > 0 && --d->syncAfterPings == 0)
            emit event(Event::Synced, m_options.broker.toString());
        return true;
    case MqttPacket::kDisconnect: {
        const std::optional<MqttPacket::Ack> said = MqttPacket::readDisconnect({type, flags, body}, &error);
        QString why = QStringLiteral("the broker disconnected");
        if (said)
            why += QStringLiteral(": %1%2").arg(MqttPacket::reasonText(said->reason),
                                                said->reasonString.isEmpty()
                                                    ? QString()
                                                    : QStringLiteral(", \"%1\"").arg(said->reasonString));
        dropConnection(why);
        return true;
    }
    default:
        dropConnection(
            QStringLiteral("the broker sent a packet of type %1 the client does not take").arg(type));
        return true;
    }
}

// A QoS 1 message is acknowledged only after every receiver has returned, and
// only on the connection it came on: if it was dropped meanwhile, the broker
// sends the message again.
bool MqttClient::handlePublish(quint8 flags, const QByteArray& body)
{
    QString error;
    const std::optional<MqttPacket::Publish> message =
        MqttPacket::readPublish({MqttPacket::kPublish, flags, body}, &error);
    if (!message || message->qos > 1) {
        dropConnection(message ? QStringLiteral("the broker sent a QoS 2 message on a QoS 1 subscription")
                               : QStringLiteral("the broker sent %1").arg(error));
        return true;
    }
    const QPointer<MqttClient> self(this);
    const quint64 generation = d->generation;
    emit messageReceived(message->topic, message->payload, message->retain);
    if (!self)
        return false;
    if (message->qos == 1 && m_connected && generation == d->generation)
        write(MqttPacket::puback(message->packetId));
    return true;
}

void MqttClient::handlePuback(const QByteArray& body)
{
    QString error;
    const std::optional<MqttPacket::Ack> ack = MqttPacket::readAck({MqttPacket::kPuback, 0, body}, &error);
    if (!ack) {
        dropConnection(QStringLiteral("the broker sent %1").arg(error));
        return;
    }
    const auto found = std::find_if(d->outgoing.begin(), d->outgoing.end(),
                                    [&](const Outgoing& o) { return o.sent && o.packetId == ack->packetId; });
    if (found == d->outgoing.end())
        return; // an answer to a message of an earlier session
    const Outgoing done = *found;
    d->outgoing.erase(found);
    const QPointer<MqttClient> self(this);
    if (ack->reason >= MqttPacket::kFirstFailure)
        emit publishFailed(done.number, done.topic,
                           QStringLiteral("the broker refused it: %1%2")
                               .arg(MqttPacket::reasonText(ack->reason),
                                    ack->reasonString.isEmpty()
                                        ? QString()
                                        : QStringLiteral(", \"%1\"").arg(ack->reasonString)));
    else
        emit acknowledged(done.number);
    if (!self)
        return;
    sendWaiting();
    if (m_finishing)
        disconnectIfDone();
}

// The live subscriptions first, in one request; then the snapshot's, one
// filter at a time (Options::snapshotSubscriptions).
void MqttClient::subscribeAll()
{
    d->snapshotNext = 0;
    std::vector<std::pair<QString, int>> filters;
    for (const QString& filter : m_options.subscriptions)
        filters.emplace_back(filter, 1);
    if (filters.empty())
        subscribeNext();
    else
        sendSubscribe(filters);
}

// The next snapshot filter; after the last, the ping whose answer says the
// snapshot is whole.
void MqttClient::subscribeNext()
{
    if (d->snapshotNext < m_options.snapshotSubscriptions.size()) {
        sendSubscribe({{m_options.snapshotSubscriptions[d->snapshotNext++], 0}});
        return;
    }
    sendPing();
    d->syncAfterPings = d->pingsOut;
}

void MqttClient::sendSubscribe(const std::vector<std::pair<QString, int>>& filters)
{
    d->subscribing.clear();
    for (const auto& [filter, qos] : filters)
        d->subscribing.append(filter);
    d->subscribeId = 0;
    d->subscribeId = d->takePacketId();
    write(MqttPacket::subscribe(d->subscribeId, filters));
}

// The retained messages of a subscription come before its SUBACK: once that
// is in, they have been read, and the next request may bring more.
void MqttClient::handleSuback(const QByteArray& body)
{
    QString error;
    const std::optional<MqttPacket::Suback> suback =
        MqttPacket::readSuback({MqttPacket::kSuback, 0, body}, &error);
    if (!suback) {
        dropConnection(QStringLiteral("the broker sent %1").arg(error));
        return;
    }
    if (suback->packetId != d->subscribeId || d->subscribeId == 0)
        return;
    d->subscribeId = 0;
    const QPointer<MqttClient> self(this);
    for (qsizetype i = 0; i < d->subscribing.size(); ++i) {
        const bool granted =
            i < qsizetype(suback->reasons.size()) && suback->reasons[size_t(i)] < MqttPacket::kFirstFailure;
        if (!granted) {
            emit event(Event::SubscriptionRefused, d->subscribing[i]);
            if (!self)
                return;
        }
    }
    if (m_connected)
        subscribeNext();
}

void MqttClient::sendPing()
{
    write(MqttPacket::pingreq());
    if (d->pingsOut++ == 0)
        d->sincePing.start();
}

#include "mqttclient.h"

#include "mqttpacket.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>

#include <deque>
#include <map>
#include <vector>

namespace {

constexpr quint16 kPlainPort = 1883;
constexpr quint16 kTlsPort = 8883;
// How long a connection may take, from the first try to the broker's answer.
constexpr int kConnectTimeoutMs = 15000;
constexpr int kTickMs = 500;

} // namespace

BrokerAddress BrokerAddress::parse(const QString& text, QString* error)
{
    const QUrl url(text, QUrl::StrictMode);
    BrokerAddress address;
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("mqtt") && scheme != QLatin1String("mqtts"))) {
        *error = QStringLiteral("broker address \"%1\" is not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]")
                     .arg(text);
        return {};
    }
    if (!url.userInfo().isEmpty()) {
        *error = QStringLiteral(
            "the broker address carries a user or password; use --username and --password-file");
        return {};
    }
    if (url.host().isEmpty() || (!url.path().isEmpty() && url.path() != QLatin1String("/"))
        || url.hasQuery()) {
        *error = QStringLiteral("broker address \"%1\" is not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]")
                     .arg(text);
        return {};
    }
    address.tls = scheme == QLatin1String("mqtts");
    address.host = url.host();
    address.port = quint16(url.port(address.tls ? kTlsPort : kPlainPort));
    return address;
}

bool BrokerAddress::isLoopback() const
{
    return host == QLatin1String("localhost") || host.startsWith(QLatin1String("127."))
           || host == QLatin1String("::1");
}

QString BrokerAddress::toString() const
{
    const QString shown = host.contains(QLatin1Char(':')) ? QStringLiteral("[%1]").arg(host) : host;
    return QStringLiteral("%1://%2:%3").arg(tls ? "mqtts" : "mqtt", shown).arg(port);
}


// A QoS 1 message until the broker has acknowledged it.
struct Outgoing {
    quint64 number = 0;
    QString topic;
    QByteArray payload;
    bool retain = false;
    quint16 packetId = 0; // 0: not sent on this session yet
    bool sent = false;    // sent on the current connection
};

struct MqttClient::Private {
    MqttPacket::Reader reader;
    QByteArray password;
    QList<QSslCertificate> caCertificates;
    std::deque<Outgoing> outgoing;
    quint64 nextNumber = 1;
    quint16 nextPacketId = 0;
    int receiveMaximum = 65535;
    quint32 maximumPacketSize = 0;
    int keepAliveSeconds = 30;
    // The subscription request of this connection: its packet id and filters.
    quint16 subscribeId = 0;
    QStringList subscribing;
    bool awaitingConnack = false;
    bool refused = false;
    bool disconnecting = false; // the DISCONNECT of finish() has gone out
    bool hadSession = false; // a connection with a kept session was accepted before
    quint64 generation = 0;  // one per connection: an answer for an older one is not sent
    int pingsOut = 0;
    int syncAfterPings = 0; // Synced once this many of the outstanding pings have come back
    QElapsedTimer sinceSent;
    QElapsedTimer sincePing;
    QElapsedTimer sinceTry;

    quint16 takePacketId()
    {
        for (;;) {
            nextPacketId = nextPacketId == 0xFFFF ? 1 : quint16(nextPacketId + 1);
            const bool inUse = nextPacketId == subscribeId
                               || std::any_of(outgoing.begin(), outgoing.end(), [this](const Outgoing& o) {
                                      return o.packetId == nextPacketId;
                                  });
            if (!inUse)
                return nextPacketId;
        }
    }
    int inFlight() const
    {
        return int(std::count_if(outgoing.begin(), outgoing.end(), [](const Outgoing& o) { return o.sent; }));
    }
};

MqttClient::MqttClient(const Options& options, QObject* parent)
    : QObject(parent), m_options(options), d(std::make_unique<Private>()), m_retryTimer(new QTimer(this)),
      m_finishTimer(new QTimer(this)), m_keepAliveTimer(new QTimer(this))
{
    m_retryTimer->setSingleShot(true);
    connect(m_retryTimer, &QTimer::timeout, this, &MqttClient::tryConnect);
    m_finishTimer->setSingleShot(true);
    connect(m_finishTimer, &QTimer::timeout, this, [this] {
        if (m_stopped)
            return;
        m_stopped = true;
        if (m_socket)
            m_socket->abort();
        emit event(Event::Stopped, QStringLiteral("gave up waiting for the broker"));
    });
    m_keepAliveTimer->setInterval(kTickMs);
    connect(m_keepAliveTimer, &QTimer::timeout, this, &MqttClient::keepAliveTick);
}

MqttClient::~MqttClient()
{
    // The socket may be the sender of the signal being handled (a receiver
    // that destroys the client): it goes once control is back in the loop.
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
        m_socket->setParent(nullptr);
        m_socket->deleteLater();
    }
    d->password.fill('\0');
}

bool MqttClient::start(QString* error)
{
    // MQTT's strings may not hold U+0000: a broker would take a name cut short,
    // or drop the connection as malformed.
    for (const QString& text : QStringList{m_options.clientId, m_options.username, m_options.willTopic}
                                   + m_options.subscriptions + m_options.snapshotSubscriptions) {
        if (text.contains(QChar(0))) {
            *error = QStringLiteral("a client id, user name, topic or filter holds U+0000, which MQTT does not allow");
            return false;
        }
    }
    if (m_options.broker.tls && !setUpTls(error))
        return false;
    d->password = m_options.password.toUtf8();
    // Our copy is all that is needed from now on.
    m_options.password.fill(QLatin1Char('\0'));
    m_options.password.clear();
    d->hadSession = m_options.sessionExpected && !m_options.cleanSession;
    m_keepAliveTimer->start();
    tryConnect();
    return true;
}

bool MqttClient::setUpTls(QString* error)
{
    if (!QSslSocket::supportsSsl()) {
        *error = QStringLiteral("TLS is not available: Qt finds no TLS backend (OpenSSL)");
        return false;
    }
    if (!m_options.caFile.isEmpty()) {
        if (!QFileInfo(m_options.caFile).isReadable()) {
            *error = QStringLiteral("cannot read the CA file %1").arg(m_options.caFile);
            return false;
        }
        d->caCertificates = QSslCertificate::fromPath(m_options.caFile, QSsl::Pem);
        if (d->caCertificates.isEmpty()) {
            *error = QStringLiteral("the CA file %1 holds no PEM certificate").arg(m_options.caFile);
            return false;
        }
        return true;
    }
    d->caCertificates = QSslConfiguration::systemCaCertificates();
    if (d->caCertificates.isEmpty()) {
        *error = QStringLiteral("no CA certificates of the system's: install ca-certificates, "
                                "or name the broker's CA with --cafile");
        return false;
    }
    return true;
}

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
        const QByteArray bytes = MqttPacket::publish({it->topic, it->payload, 1, it->retain, again, it->packetId});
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
        emit publishFailed(dropped.number, dropped.topic,
                           QStringLiteral("the message is larger than the broker takes (%1 bytes)").arg(limit));
    }
}

void MqttClient::finish(int timeoutMs)
{
    m_finishing = true;
    m_retryTimer->stop();
    m_finishTimer->start(timeoutMs);
    disconnectIfDone();
}

int MqttClient::retryDelaySeconds(int failures)
{
    if (failures <= 1)
        return 0;
    int seconds = 1;
    for (int i = 2; i < failures && seconds < kMaxRetrySeconds; ++i)
        seconds *= 2;
    return qMin(seconds, kMaxRetrySeconds);
}

void MqttClient::tryConnect()
{
    if (m_finishing || m_socket)
        return;
    d->reader.clear();
    d->refused = false;
    d->awaitingConnack = false;
    d->sinceTry.start();
    m_socket = new QSslSocket(this);
    const QSslSocket* socket = m_socket;
    connect(m_socket, &QSslSocket::readyRead, this, &MqttClient::readSocket);
    connect(m_socket, &QAbstractSocket::errorOccurred, this, [this, socket] {
        if (m_socket == socket)
            socketClosed(socketFailure());
    });
    connect(m_socket, &QAbstractSocket::disconnected, this, [this, socket] {
        if (m_socket == socket)
            socketClosed(QStringLiteral("the broker closed the connection"));
    });
    if (m_options.broker.tls) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(d->caCertificates);
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        m_socket->setSslConfiguration(tls);
        connect(m_socket, &QSslSocket::encrypted, this, &MqttClient::sendConnect);
        m_socket->connectToHostEncrypted(m_options.broker.host, m_options.broker.port);
    } else {
        connect(m_socket, &QAbstractSocket::connected, this, &MqttClient::sendConnect);
        m_socket->connectToHost(m_options.broker.host, m_options.broker.port);
    }
}

void MqttClient::sendConnect()
{
    // Commands are small and each one waits for the line: send them at once.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    MqttPacket::ConnectFields fields;
    fields.clientId = m_options.clientId;
    fields.cleanStart = m_options.cleanSession;
    fields.sessionExpiry = m_options.cleanSession ? 0 : MqttPacket::kSessionNeverExpires;
    fields.keepAliveSeconds = quint16(qBound(0, m_options.keepAliveSeconds, 0xFFFF));
    fields.username = m_options.username;
    fields.password = d->password;
    fields.willTopic = m_options.willTopic;
    fields.willPayload = m_options.willPayload;
    fields.willRetain = m_options.willRetain;
    d->awaitingConnack = true;
    write(MqttPacket::connect(fields));
}

// What went wrong with the socket, in words that say what to do.
QString MqttClient::socketFailure() const
{
    const QAbstractSocket::SocketError error = m_socket->error();
    if (error == QAbstractSocket::HostNotFoundError)
        return QStringLiteral("cannot resolve %1").arg(m_options.broker.host);
    if (error == QAbstractSocket::RemoteHostClosedError)
        return QStringLiteral("the broker closed the connection");
    if (error != QAbstractSocket::SslHandshakeFailedError)
        return m_socket->errorString();
    for (const QSslError& tlsError : m_socket->sslHandshakeErrors()) {
        if (tlsError.error() == QSslError::HostNameMismatch)
            return QStringLiteral("the broker's certificate was not trusted: it does not name %1")
                .arg(m_options.broker.host);
        if (!tlsError.certificate().isNull() || tlsError.error() == QSslError::UnableToGetLocalIssuerCertificate
            || tlsError.error() == QSslError::SelfSignedCertificateInChain
            || tlsError.error() == QSslError::UnableToVerifyFirstCertificate) {
            return m_options.caFile.isEmpty()
                       ? QStringLiteral("the broker's certificate was not trusted: it is not signed by a CA "
                                        "the system knows; name the CA that signed it with --cafile")
                       : QStringLiteral("the broker's certificate was not trusted: it is not signed by the "
                                        "CA in %1 (--cafile), or it does not name %2")
                             .arg(m_options.caFile, m_options.broker.host);
        }
    }
    return QStringLiteral("TLS failed: %1 (does the broker take TLS on port %2?)")
        .arg(m_socket->errorString())
        .arg(m_options.broker.port);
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
            why += QStringLiteral(": %1%2").arg(
                MqttPacket::reasonText(said->reason),
                said->reasonString.isEmpty() ? QString() : QStringLiteral(", \"%1\"").arg(said->reasonString));
        dropConnection(why);
        return true;
    }
    default:
        dropConnection(QStringLiteral("the broker sent a packet of type %1 the client does not take").arg(type));
        return true;
    }
}

void MqttClient::handleConnack(const QByteArray& body, quint8 flags)
{
    QString error;
    const std::optional<MqttPacket::Connack> connack =
        MqttPacket::readConnack({MqttPacket::kConnack, flags, body}, &error);
    if (!d->awaitingConnack || !connack) {
        dropConnection(connack ? QStringLiteral("the broker sent a second CONNACK")
                               : QStringLiteral("the broker sent %1").arg(error));
        return;
    }
    d->awaitingConnack = false;
    if (connack->reason >= MqttPacket::kFirstFailure) {
        d->refused = true;
        emit event(Event::Refused, MqttPacket::reasonText(connack->reason)
                                       + (connack->reasonString.isEmpty()
                                              ? QString()
                                              : QStringLiteral(", \"%1\"").arg(connack->reasonString)));
        return; // the broker closes the connection; the close schedules the next try
    }
    m_connected = true;
    m_failures = 0;
    ++d->generation;
    m_sessionPresent = connack->sessionPresent;
    d->receiveMaximum = connack->receiveMaximum;
    d->maximumPacketSize = connack->maximumPacketSize;
    d->keepAliveSeconds = connack->serverKeepAlive.value_or(m_options.keepAliveSeconds);
    d->pingsOut = 0;
    d->syncAfterPings = 0;
    d->sincePing.invalidate();
    const bool lost = !m_options.cleanSession && d->hadSession && !m_sessionPresent;
    d->hadSession = d->hadSession || !m_options.cleanSession;
    // A new session knows nothing of the packet ids of the old one.
    for (Outgoing& message : d->outgoing) {
        message.sent = false;
        if (!m_sessionPresent)
            message.packetId = 0;
    }
    const QPointer<MqttClient> self(this);
    if (lost)
        emit event(Event::SessionLost,
                   QStringLiteral("the broker answered \"session present: 0\": it kept no session for client "
                                  "id %1, so what was published for it while it was away is lost; a broker "
                                  "keeps its sessions over a restart only with \"persistence true\"")
                       .arg(m_options.clientId));
    if (!self || !m_connected)
        return;
    subscribeAll();
    emit event(Event::Connected, m_options.broker.toString());
    if (!self || !m_connected)
        return;
    sendWaiting();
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
    const auto found = std::find_if(d->outgoing.begin(), d->outgoing.end(), [&](const Outgoing& o) {
        return o.sent && o.packetId == ack->packetId;
    });
    if (found == d->outgoing.end())
        return; // an answer to a message of an earlier session
    const Outgoing done = *found;
    d->outgoing.erase(found);
    const QPointer<MqttClient> self(this);
    if (ack->reason >= MqttPacket::kFirstFailure)
        emit publishFailed(done.number, done.topic,
                           QStringLiteral("the broker refused it: %1%2")
                               .arg(MqttPacket::reasonText(ack->reason),
                                    ack->reasonString.isEmpty() ? QString()
                                                                : QStringLiteral(", \"%1\"").arg(ack->reasonString)));
    else
        emit acknowledged(done.number);
    if (!self)
        return;
    sendWaiting();
    if (m_finishing)
        disconnectIfDone();
}

void MqttClient::subscribeAll()
{
    std::vector<std::pair<QString, int>> filters;
    d->subscribing.clear();
    for (const QString& filter : m_options.subscriptions) {
        filters.emplace_back(filter, 1);
        d->subscribing.append(filter);
    }
    for (const QString& filter : m_options.snapshotSubscriptions) {
        filters.emplace_back(filter, 0);
        d->subscribing.append(filter);
    }
    if (filters.empty()) {
        sendPing();
        d->syncAfterPings = d->pingsOut;
        return;
    }
    d->subscribeId = 0;
    d->subscribeId = d->takePacketId();
    write(MqttPacket::subscribe(d->subscribeId, filters));
}

// The retained messages of a subscription come before the broker's answer to
// a ping sent after its SUBACK: when that answer is in, the snapshot is whole.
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
        const bool granted = i < qsizetype(suback->reasons.size())
                             && suback->reasons[size_t(i)] < MqttPacket::kFirstFailure;
        if (!granted) {
            emit event(Event::SubscriptionRefused, d->subscribing[i]);
            if (!self)
                return;
        }
    }
    sendPing();
    d->syncAfterPings = d->pingsOut;
}

void MqttClient::sendPing()
{
    write(MqttPacket::pingreq());
    if (d->pingsOut++ == 0)
        d->sincePing.start();
}

void MqttClient::keepAliveTick()
{
    if (m_socket && !m_connected && d->sinceTry.isValid() && d->sinceTry.elapsed() > kConnectTimeoutMs) {
        dropConnection(QStringLiteral("the broker did not answer within %1 s").arg(kConnectTimeoutMs / 1000));
        return;
    }
    if (!m_connected || d->keepAliveSeconds <= 0)
        return;
    const qint64 keepAliveMs = qint64(d->keepAliveSeconds) * 1000;
    if (d->sincePing.isValid() && d->sincePing.elapsed() > keepAliveMs) {
        dropConnection(QStringLiteral("the broker stopped answering (no answer to a ping in %1 s)")
                           .arg(d->keepAliveSeconds));
        return;
    }
    if (!d->sinceSent.isValid() || d->sinceSent.elapsed() >= keepAliveMs * 3 / 4)
        sendPing();
}

void MqttClient::dropConnection(const QString& why)
{
    if (!m_socket)
        return;
    // Its own signals would give the close another reason.
    m_socket->disconnect(this);
    socketClosed(why);
}

void MqttClient::socketClosed(const QString& why)
{
    if (!m_socket)
        return;
    QSslSocket* socket = m_socket;
    m_socket = nullptr;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    const bool wasConnected = m_connected;
    m_connected = false;
    d->awaitingConnack = false;
    d->subscribeId = 0;
    for (Outgoing& message : d->outgoing)
        message.sent = false;
    if (m_finishing) {
        m_finishTimer->stop();
        if (!m_stopped) {
            m_stopped = true;
            emit event(Event::Stopped, QString());
        }
        return;
    }
    const QPointer<MqttClient> self(this);
    // A refusal was said already; the close that follows it only schedules the next try.
    if (wasConnected || !d->refused)
        emit event(Event::Lost, why);
    if (self)
        scheduleRetry();
}

void MqttClient::scheduleRetry()
{
    if (m_finishing || m_retryTimer->isActive() || m_socket)
        return;
    ++m_failures;
    const int seconds = retryDelaySeconds(m_failures);
    m_retryTimer->start(seconds * 1000);
    emit event(Event::RetryScheduled, QString::number(seconds));
}

void MqttClient::disconnectIfDone()
{
    if (!m_finishing || m_stopped)
        return;
    if (!m_connected) {
        m_finishTimer->stop();
        m_stopped = true;
        if (m_socket) {
            m_socket->disconnect(this);
            m_socket->abort();
            m_socket->deleteLater();
            m_socket = nullptr;
        }
        emit event(Event::Stopped, QString());
        return;
    }
    if (d->outgoing.empty() && !d->disconnecting) {
        // A normal disconnection: the broker drops the Last Will.
        d->disconnecting = true;
        write(MqttPacket::disconnect());
        m_socket->disconnectFromHost();
    }
}

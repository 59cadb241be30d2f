// The client's connection: TLS, CONNECT and its answer, the keep-alive, a
// lost connection and the next try, and the end (the packets that go over a
// connection are in mqttmessages.cpp).

#include "mqttclientprivate.h"

#include <QFileInfo>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

// Keeps one broker connection going as a cycle on the event loop. start() checks the options and
// calls tryConnect(), which makes a fresh socket; sendConnect() follows once the line is up, and
// handleConnack() turns an acceptance into a working connection. Socket errors, closes by the
// broker and dropConnection() meet in socketClosed(), which resets the connection's state and has
// scheduleRetry() arm the next try. After finish() the same close ends in Stopped instead. A
// receiver of event() may delete the client, so members are touched after an emit only behind a
// QPointer check.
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
        // Set before abort(), whose disconnected signal can run socketClosed() at once: that would
        // otherwise emit a Stopped of its own before this one.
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
        // Cut off first, so that abort() cannot call back into an object being destroyed.
        m_socket->disconnect(this);
        m_socket->abort();
        // As a child the socket would be deleted with this object, before deleteLater() could take
        // effect.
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
    // Comes before the timer and the first try, so a failure leaves nothing running.
    if (m_options.broker.tls && !setUpTls(error))
        return false;
    d->password = m_options.password.toUtf8();
    // Our copy is all that is needed from now on.
    m_options.password.fill(QLatin1Char('\0'));
    m_options.password.clear();
    // Makes the first CONNACK without a session count as a lost one in handleConnack(). A clean
    // session has nothing to lose.
    d->hadSession = m_options.sessionExpected && !m_options.cleanSession;
    m_keepAliveTimer->start();
    tryConnect();
    return true;
}

// Fills d->caCertificates once, for tryConnect() to give to each new socket. A CA file takes the
// place of the system's certificates and is not added to them. An empty list is refused here,
// where the reason can still be named, rather than failing at each handshake.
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

void MqttClient::finish(int timeoutMs)
{
    // Set first: from here on tryConnect() and scheduleRetry() do nothing, and a close means the
    // end.
    m_finishing = true;
    m_retryTimer->stop();
    // Started before disconnectIfDone(), which stops it again when there is no connection. In that
    // case Stopped comes at once, even with messages still waiting.
    m_finishTimer->start(timeoutMs);
    disconnectIfDone();
}

// Failures 1 to 7 give 0, 1, 2, 4, 8, 16 and 30 s: the seventh reaches 32 and is cut to the limit.
// The loop ends once the limit is reached, so a long outage cannot overflow the doubling.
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
    // Half a packet left from the last connection would garble the first one of this connection.
    d->reader.clear();
    d->refused = false;
    d->awaitingConnack = false;
    // The time limit in keepAliveTick() counts from here, so it covers the name lookup, the TLS
    // handshake and the wait for CONNACK together.
    d->sinceTry.start();
    m_socket = new QSslSocket(this);
    // The handlers below compare this with m_socket, so a signal from a socket already given up
    // cannot close its successor. When an error and a disconnect both come, the first one gives
    // the reason.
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
        // CONNECT carries the password, so it waits for encrypted, which comes after the broker's
        // certificate has been verified, and not for the bare TCP connection.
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
    // An expiry of 0 ends the session with the connection.
    fields.sessionExpiry = m_options.cleanSession ? 0 : MqttPacket::kSessionNeverExpires;
    // Bounded before the cast: 70000 becomes 65535 instead of wrapping to 4464, and a negative
    // value becomes 0, which turns the keep-alive off.
    fields.keepAliveSeconds = quint16(qBound(0, m_options.keepAliveSeconds, 0xFFFF));
    fields.username = m_options.username;
    fields.password = d->password;
    fields.willTopic = m_options.willTopic;
    fields.willPayload = m_options.willPayload;
    fields.willRetain = m_options.willRetain;
    // handlePacket() drops the connection if anything but CONNACK comes while this is set, and
    // handleConnack() takes a CONNACK only then.
    d->awaitingConnack = true;
    write(MqttPacket::connect(fields));
}

// What went wrong with the socket, in words that say what to do.
QString MqttClient::socketFailure() const
{
    // Needs the socket still in place, so it has to run before socketClosed() clears m_socket.
    const QAbstractSocket::SocketError error = m_socket->error();
    if (error == QAbstractSocket::HostNotFoundError)
        return QStringLiteral("cannot resolve %1").arg(m_options.broker.host);
    if (error == QAbstractSocket::RemoteHostClosedError)
        return QStringLiteral("the broker closed the connection");
    if (error != QAbstractSocket::SslHandshakeFailedError)
        return m_socket->errorString();
    // The first error that fits decides the message. Errors that fit neither case fall through to
    // the general one below.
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

void MqttClient::handleConnack(const QByteArray& body, quint8 flags)
{
    QString error;
    const std::optional<MqttPacket::Connack> connack =
        MqttPacket::readConnack({MqttPacket::kConnack, flags, body}, &error);
    // A readable CONNACK gets here only when none was awaited, so connack alone tells the two
    // reasons apart.
    if (!d->awaitingConnack || !connack) {
        dropConnection(connack ? QStringLiteral("the broker sent a second CONNACK")
                               : QStringLiteral("the broker sent %1").arg(error));
        return;
    }
    d->awaitingConnack = false;
    if (connack->reason >= MqttPacket::kFirstFailure) {
        // Keeps socketClosed() from reporting Lost as well. m_connected stays false, so if the
        // broker leaves the line open, keepAliveTick() still drops it at the connect timeout.
        d->refused = true;
        emit event(Event::Refused, MqttPacket::reasonText(connack->reason)
                                       + (connack->reasonString.isEmpty()
                                              ? QString()
                                              : QStringLiteral(", \"%1\"").arg(connack->reasonString)));
        return; // the broker closes the connection; the close schedules the next try
    }
    m_connected = true;
    // The next loss counts as the first failure again and is retried without a pause.
    m_failures = 0;
    // handlePublish() compares this, so that a PUBACK is not sent on a later connection than its
    // message came on.
    ++d->generation;
    m_sessionPresent = connack->sessionPresent;
    d->receiveMaximum = connack->receiveMaximum;
    d->maximumPacketSize = connack->maximumPacketSize;
    d->keepAliveSeconds = connack->serverKeepAlive.value_or(m_options.keepAliveSeconds);
    // Pings of the old connection will not be answered on this one. If their clock ran on,
    // keepAliveTick() would drop the new connection.
    d->pingsOut = 0;
    d->syncAfterPings = 0;
    d->sincePing.invalidate();
    // Worked out before hadSession is updated on the next line; otherwise the very first
    // connection with a kept session would count as a lost one.
    const bool lost = !m_options.cleanSession && d->hadSession && !m_sessionPresent;
    d->hadSession = d->hadSession || !m_options.cleanSession;
    // A new session knows nothing of the packet ids of the old one.
    for (Outgoing& message : d->outgoing) {
        // A packet id that survives makes sendWaiting() send the message again as a duplicate; 0
        // makes it take a new id.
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
    // Goes out before Connected is emitted, ahead of anything a receiver publishes in answer to
    // that event.
    subscribeAll();
    emit event(Event::Connected, m_options.broker.toString());
    if (!self || !m_connected)
        return;
    sendWaiting();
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
    // sincePing is valid only while a ping is unanswered.
    if (d->sincePing.isValid() && d->sincePing.elapsed() > keepAliveMs) {
        dropConnection(QStringLiteral("the broker stopped answering (no answer to a ping in %1 s)")
                           .arg(d->keepAliveSeconds));
        return;
    }
    // Each write restarts sinceSent, so only a quiet line is pinged: with 30 s, after 22.5 s
    // without sending, which leaves time before the broker's own limit.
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
    // Cleared before any event goes out, so receivers find no connection and scheduleRetry() is
    // not turned away by its check for a socket.
    m_socket = nullptr;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    const bool wasConnected = m_connected;
    m_connected = false;
    d->awaitingConnack = false;
    d->subscribeId = 0;
    // Nothing is in flight any more, so the next connection starts with the whole receive maximum.
    // The packet ids stay, in case the broker kept the session.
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
    // If a receiver called finish() meanwhile, scheduleRetry() sees it and does nothing.
    if (self)
        scheduleRetry();
}

void MqttClient::scheduleRetry()
{
    if (m_finishing || m_retryTimer->isActive() || m_socket)
        return;
    ++m_failures;
    const int seconds = retryDelaySeconds(m_failures);
    // Even a delay of 0 goes through the event loop, so tryConnect() does not run inside the
    // handler of the socket that just failed.
    m_retryTimer->start(seconds * 1000);
    emit event(Event::RetryScheduled, QString::number(seconds));
}

// Called by finish() and again after each PUBACK while finishing, so the connection ends once the
// last QoS 1 message is answered.
void MqttClient::disconnectIfDone()
{
    if (!m_finishing || m_stopped)
        return;
    if (!m_connected) {
        m_finishTimer->stop();
        m_stopped = true;
        if (m_socket) {
            // Unhooked before abort(), so that socketClosed() does not run and Stopped is emitted
            // once.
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
        // Qt sends what is still buffered, the DISCONNECT included, before it closes. The
        // disconnected signal then leads to socketClosed(), which emits Stopped; the finish timer
        // keeps running in case that close never comes.
        m_socket->disconnectFromHost();
    }
}

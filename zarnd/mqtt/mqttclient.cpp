#include "mqttclient.h"

#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>

#include <mosquitto.h>

#include <mutex>

namespace {

constexpr quint16 kPlainPort = 1883;
constexpr quint16 kTlsPort = 8883;
constexpr int kMiscIntervalMs = 500;

void initLibraryOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

QString errorText(int rc)
{
    if (rc == MOSQ_ERR_ERRNO)
        return QString::fromLocal8Bit(strerror(errno));
    return QString::fromUtf8(mosquitto_strerror(rc));
}

// The system's CA certificates (Debian's ca-certificates), given to libmosquitto
// as a file or folder: its own "use the system's" option breaks every try after
// the first one that failed ("Invalid function arguments").
constexpr const char* kSystemCaFile = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kSystemCaPath = "/etc/ssl/certs";

// A granted QoS at or above this in a SUBACK is a refusal (0x80 in MQTT 3.1.1).
constexpr int kSubscriptionFailed = 0x80;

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

MqttClient::MqttClient(const Options& options, QObject* parent)
    : QObject(parent), m_options(options), m_miscTimer(new QTimer(this)), m_retryTimer(new QTimer(this)),
      m_finishTimer(new QTimer(this))
{
    initLibraryOnce();
    m_miscTimer->setInterval(kMiscIntervalMs);
    connect(m_miscTimer, &QTimer::timeout, this, &MqttClient::periodicWork);
    m_retryTimer->setSingleShot(true);
    connect(m_retryTimer, &QTimer::timeout, this, &MqttClient::tryConnect);
    m_finishTimer->setSingleShot(true);
    connect(m_finishTimer, &QTimer::timeout, this, [this] {
        if (m_connected)
            mosquitto_disconnect(m_mosq);
        watchSocket();
        if (!m_stopped) {
            m_stopped = true;
            emit event(Event::Stopped, QStringLiteral("gave up waiting for the broker"));
        }
    });
}

MqttClient::~MqttClient()
{
    dropSocketWatch();
    if (m_mosq)
        mosquitto_destroy(m_mosq);
}

bool MqttClient::start(QString* error)
{
    m_mosq = mosquitto_new(m_options.clientId.toUtf8().constData(), m_options.cleanSession, this);
    if (!m_mosq) {
        *error = QStringLiteral("cannot create an MQTT client: %1").arg(errorText(MOSQ_ERR_ERRNO));
        return false;
    }
    mosquitto_connect_callback_set(m_mosq, &MqttClient::onConnect);
    mosquitto_disconnect_callback_set(m_mosq, &MqttClient::onDisconnect);
    mosquitto_message_callback_set(m_mosq, &MqttClient::onMessage);
    mosquitto_publish_callback_set(m_mosq, &MqttClient::onPublish);
    mosquitto_subscribe_callback_set(m_mosq, &MqttClient::onSubscribe);
    mosquitto_log_callback_set(m_mosq, &MqttClient::onLog);
    // Commands are small and each one waits for the line: send them at once.
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);

    if (m_options.broker.tls && !setUpTls(error))
        return false;
    if (!m_options.username.isEmpty()) {
        const QByteArray user = m_options.username.toUtf8();
        const QByteArray password = m_options.password.toUtf8();
        mosquitto_username_pw_set(m_mosq, user.constData(),
                                  password.isEmpty() ? nullptr : password.constData());
        // libmosquitto keeps its own copy; ours is no longer needed.
        m_options.password.fill(QLatin1Char('\0'));
        m_options.password.clear();
    }
    if (!m_options.willTopic.isEmpty()) {
        const int rc = mosquitto_will_set(m_mosq, m_options.willTopic.toUtf8().constData(),
                                          int(m_options.willPayload.size()),
                                          m_options.willPayload.constData(), 1, m_options.willRetain);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = QStringLiteral("cannot set the Last Will: %1").arg(errorText(rc));
            return false;
        }
    }
    m_miscTimer->start();
    tryConnect();
    return true;
}

bool MqttClient::setUpTls(QString* error)
{
    QByteArray caFile;
    QByteArray caPath;
    if (!m_options.caFile.isEmpty()) {
        if (!QFileInfo(m_options.caFile).isReadable()) {
            *error = QStringLiteral("cannot read the CA file %1").arg(m_options.caFile);
            return false;
        }
        caFile = QFile::encodeName(m_options.caFile);
    } else if (QFileInfo(QString::fromLatin1(kSystemCaFile)).isReadable()) {
        caFile = kSystemCaFile;
    } else if (QFileInfo(QString::fromLatin1(kSystemCaPath)).isDir()) {
        caPath = kSystemCaPath;
    } else {
        *error = QStringLiteral("no CA certificates of the system's in %1: install ca-certificates, "
                                "or name the broker's CA with --cafile")
                     .arg(QString::fromLatin1(kSystemCaPath));
        return false;
    }
    const int rc =
        mosquitto_tls_set(m_mosq, caFile.isEmpty() ? nullptr : caFile.constData(),
                          caPath.isEmpty() ? nullptr : caPath.constData(), nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = QStringLiteral("cannot set up TLS: %1").arg(errorText(rc));
        return false;
    }
    return true;
}

// A TLS failure in words that say what to do: libmosquitto only says "A TLS
// error occurred."; OpenSSL's own reason came through the log.
QString MqttClient::failureText(int rc) const
{
    if (rc != MOSQ_ERR_TLS)
        return errorText(rc);
    if (m_tlsError.contains(QLatin1String("certificate verify failed"))) {
        return m_options.caFile.isEmpty()
                   ? QStringLiteral("the broker's certificate was not trusted: it is not signed by a CA "
                                    "the system knows; name the CA that signed it with --cafile")
                   : QStringLiteral("the broker's certificate was not trusted: it is not signed by the CA "
                                    "in %1 (--cafile), or it does not name %2")
                         .arg(m_options.caFile, m_options.broker.host);
    }
    return QStringLiteral("TLS failed: %1 (does the broker take TLS on port %2?)")
        .arg(m_tlsError.isEmpty() ? errorText(rc) : m_tlsError)
        .arg(m_options.broker.port);
}

void MqttClient::publish(const QString& topic, const QByteArray& payload, int qos, bool retain)
{
    int mid = 0;
    const int rc = mosquitto_publish(m_mosq, &mid, topic.toUtf8().constData(), int(payload.size()),
                                     payload.constData(), qos, retain);
    // Without a connection libmosquitto still queues a QoS 1 message and reports
    // MOSQ_ERR_NO_CONN; it goes out after the next connection.
    if (qos > 0 && (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN))
        m_unacknowledged.insert(mid);
    watchSocket();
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
    int seconds = 1;
    for (int i = 1; i < failures && seconds < kMaxRetrySeconds; ++i)
        seconds *= 2;
    return qMin(seconds, kMaxRetrySeconds);
}

void MqttClient::onConnect(mosquitto*, void* self, int rc)
{
    static_cast<MqttClient*>(self)->handleConnect(rc);
}

void MqttClient::onDisconnect(mosquitto*, void* self, int rc)
{
    static_cast<MqttClient*>(self)->handleDisconnect(rc);
}

void MqttClient::onMessage(mosquitto*, void* self, const mosquitto_message* message)
{
    auto* client = static_cast<MqttClient*>(self);
    emit client->messageReceived(QString::fromUtf8(message->topic),
                                 QByteArray(static_cast<const char*>(message->payload), message->payloadlen),
                                 message->retain);
}

void MqttClient::onPublish(mosquitto*, void* self, int mid)
{
    auto* client = static_cast<MqttClient*>(self);
    client->m_unacknowledged.erase(mid);
    if (client->m_finishing)
        QTimer::singleShot(0, client, &MqttClient::disconnectIfDone);
}

void MqttClient::onSubscribe(mosquitto*, void* self, int mid, int count, const int* grantedQos)
{
    auto* client = static_cast<MqttClient*>(self);
    const auto filter = client->m_subscribing.find(mid);
    if (filter == client->m_subscribing.end())
        return;
    const QString topic = filter->second;
    client->m_subscribing.erase(filter);
    if (count < 1 || grantedQos[0] >= kSubscriptionFailed)
        emit client->event(Event::SubscriptionRefused, topic);
}

// libmosquitto reports OpenSSL's reasons only through its log, as
// "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed".
void MqttClient::onLog(mosquitto*, void* self, int level, const char* text)
{
    const QString line = QString::fromUtf8(text);
    if (level != MOSQ_LOG_ERR || !line.startsWith(QLatin1String("OpenSSL Error")))
        return;
    static_cast<MqttClient*>(self)->m_tlsError = line.mid(line.lastIndexOf(u':') + 1).trimmed();
}

void MqttClient::tryConnect()
{
    if (m_finishing)
        return;
    m_tlsError.clear();
    const int rc = mosquitto_connect_async(m_mosq, m_options.broker.host.toUtf8().constData(),
                                           m_options.broker.port, m_options.keepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        const QString why = rc == MOSQ_ERR_EAI
                                ? QStringLiteral("cannot resolve %1").arg(m_options.broker.host)
                                : failureText(rc);
        emit event(Event::Lost, why);
        scheduleRetry(why);
        return;
    }
    watchSocket();
}

void MqttClient::handleConnect(int rc)
{
    if (rc != 0) {
        emit event(Event::Refused, QString::fromUtf8(mosquitto_connack_string(rc)));
        return; // the disconnect that follows schedules the next try
    }
    m_connected = true;
    m_failures = 0;
    m_subscribing.clear();
    for (const QString& pattern : m_options.subscriptions) {
        int mid = 0;
        if (mosquitto_subscribe(m_mosq, &mid, pattern.toUtf8().constData(), 1) == MOSQ_ERR_SUCCESS)
            m_subscribing[mid] = pattern;
    }
    emit event(Event::Connected, m_options.broker.toString());
}

void MqttClient::handleDisconnect(int rc)
{
    const bool wasConnected = m_connected;
    m_connected = false;
    // The socket is closed by now; its notifiers go once control is back in the loop.
    QTimer::singleShot(0, this, &MqttClient::watchSocket);
    if (m_finishing) {
        m_finishTimer->stop();
        if (!m_stopped) {
            m_stopped = true;
            emit event(Event::Stopped, QString());
        }
        return;
    }
    const QString why = rc == 0 ? QStringLiteral("disconnected") : failureText(rc);
    if (wasConnected)
        emit event(Event::Lost, why);
    scheduleRetry(why);
}

void MqttClient::scheduleRetry(const QString&)
{
    if (m_finishing || m_retryTimer->isActive())
        return;
    ++m_failures;
    const int seconds = retryDelaySeconds(m_failures);
    m_retryTimer->start(seconds * 1000);
    emit event(Event::RetryScheduled, QString::number(seconds));
}

void MqttClient::readSocket()
{
    handleLoopResult(mosquitto_loop_read(m_mosq, 1));
}

void MqttClient::writeSocket()
{
    handleLoopResult(mosquitto_loop_write(m_mosq, 1));
}

void MqttClient::periodicWork()
{
    if (mosquitto_socket(m_mosq) >= 0)
        handleLoopResult(mosquitto_loop_misc(m_mosq));
}

void MqttClient::handleLoopResult(int rc)
{
    watchSocket();
    // A connection that failed before libmosquitto called back (an asynchronous
    // connect refused, a TLS handshake that failed) leaves no socket and no
    // disconnect: say why, and try again.
    if (mosquitto_socket(m_mosq) >= 0 || m_connected || m_finishing || m_retryTimer->isActive())
        return;
    const QString why = failureText(rc);
    emit event(Event::Lost, why);
    scheduleRetry(why);
}

void MqttClient::watchSocket()
{
    const int socket = m_mosq ? mosquitto_socket(m_mosq) : -1;
    if (socket != m_watchedSocket) {
        dropSocketWatch();
        if (socket >= 0) {
            m_watchedSocket = socket;
            m_readNotifier = new QSocketNotifier(socket, QSocketNotifier::Read, this);
            connect(m_readNotifier, &QSocketNotifier::activated, this, &MqttClient::readSocket);
            m_writeNotifier = new QSocketNotifier(socket, QSocketNotifier::Write, this);
            connect(m_writeNotifier, &QSocketNotifier::activated, this, &MqttClient::writeSocket);
        }
    }
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(mosquitto_want_write(m_mosq));
}

void MqttClient::dropSocketWatch()
{
    // The notifiers may be the ones whose signal is being handled right now.
    for (QSocketNotifier* notifier : {m_readNotifier, m_writeNotifier}) {
        if (notifier) {
            notifier->setEnabled(false);
            notifier->deleteLater();
        }
    }
    m_readNotifier = nullptr;
    m_writeNotifier = nullptr;
    m_watchedSocket = -1;
}

void MqttClient::disconnectIfDone()
{
    if (!m_finishing || m_stopped)
        return;
    if (!m_connected) {
        m_finishTimer->stop();
        m_stopped = true;
        emit event(Event::Stopped, QString());
        return;
    }
    if (m_unacknowledged.empty()) {
        mosquitto_disconnect(m_mosq);
        watchSocket();
    }
}

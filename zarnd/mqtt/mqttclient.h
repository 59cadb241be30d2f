#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <map>
#include <set>

class QSocketNotifier;
class QTimer;
struct mosquitto;
struct mosquitto_message;

// Where the broker is: "mqtt://host[:port]" or "mqtts://host[:port]".
struct BrokerAddress {
    QString host;
    quint16 port = 1883;
    bool tls = false;

    // Refuses other schemes, a path, and a user or password in the address: a
    // password on the command line is visible to every user of the machine.
    static BrokerAddress parse(const QString& url, QString* error);
    QString toString() const;
    // A broker on this machine (localhost, 127.x, ::1): a password sent to it
    // never crosses the network.
    bool isLoopback() const;
};

// An MQTT connection through libmosquitto, driven from the Qt event loop: the
// library's socket is watched by socket notifiers and its periodic work (keep
// alive, time-outs) runs on a timer, so everything happens on the thread that
// owns the object and no lock is needed. The connection is kept up: a lost or
// refused connection is tried again after a pause that doubles up to 30 s.
class MqttClient : public QObject {
    Q_OBJECT
public:
    struct Options {
        BrokerAddress broker;
        QString caFile; // mqtts: the CA certificates; empty: the system's
        QString clientId;
        bool cleanSession = true;
        QString username; // empty: no authentication
        QString password;
        int keepAliveSeconds = 30;
        QString willTopic; // empty: no Last Will
        QByteArray willPayload;
        bool willRetain = false;
        QStringList subscriptions; // subscribed with QoS 1 on every connection
    };

    enum class Event {
        Connected,           // the broker accepted the connection
        Refused,             // the broker said no (detail: its reason)
        Lost,                // the connection ended or could not be made (detail: why)
        RetryScheduled,      // detail: the seconds until the next try
        Stopped,             // finish() is done, or an error ended the client for good
        SubscriptionRefused, // the broker refused a subscription (detail: its topic filter)
    };
    Q_ENUM(Event)

    static constexpr int kMaxRetrySeconds = 30;

    explicit MqttClient(const Options& options, QObject* parent = nullptr);
    ~MqttClient() override;

    // Starts connecting; returns false (with the reason) when the options cannot
    // be used at all, for instance an unreadable CA file.
    bool start(QString* error);
    bool isConnected() const { return m_connected; }

    // libmosquitto keeps QoS 1 messages until the broker has acknowledged them: one
    // published while the connection is down goes out, in order, once it is back.
    void publish(const QString& topic, const QByteArray& payload, int qos, bool retain);

    // Sends what is still waiting, then disconnects cleanly (so the Last Will is not
    // published) and emits Stopped. Gives up after timeoutMs.
    void finish(int timeoutMs = 3000);

    // How long the client waits before the try after `failures` failed ones.
    static int retryDelaySeconds(int failures);

signals:
    void event(MqttClient::Event event, const QString& detail);
    // retained: the broker marked it as retained, as it does for what it held
    // when a subscription is made.
    void messageReceived(const QString& topic, const QByteArray& payload, bool retained);

private:
    static void onConnect(mosquitto*, void* self, int rc);
    static void onDisconnect(mosquitto*, void* self, int rc);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);
    static void onPublish(mosquitto*, void* self, int mid);
    static void onSubscribe(mosquitto*, void* self, int mid, int count, const int* grantedQos);
    static void onLog(mosquitto*, void* self, int level, const char* text);

    void tryConnect();
    void handleConnect(int rc);
    void handleDisconnect(int rc);
    void scheduleRetry(const QString& why);
    void readSocket();
    void writeSocket();
    void periodicWork();
    void handleLoopResult(int rc);
    void watchSocket();
    void dropSocketWatch();
    void disconnectIfDone();
    bool setUpTls(QString* error);
    QString failureText(int rc) const;

    Options m_options;
    mosquitto* m_mosq = nullptr;
    QSocketNotifier* m_readNotifier = nullptr;
    QSocketNotifier* m_writeNotifier = nullptr;
    int m_watchedSocket = -1;
    QTimer* m_miscTimer = nullptr;
    QTimer* m_retryTimer = nullptr;
    QTimer* m_finishTimer = nullptr;
    int m_failures = 0;
    bool m_connected = false;
    bool m_finishing = false;
    bool m_stopped = false;
    // Message ids of QoS 1 publications the broker has not acknowledged yet.
    std::set<int> m_unacknowledged;
    // Message id of each subscription request -> its topic filter.
    std::map<int, QString> m_subscribing;
    // What OpenSSL last said through libmosquitto's log, for a TLS failure.
    QString m_tlsError;
};

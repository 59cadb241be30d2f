#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <utility>
#include <vector>

class QSslSocket;
class QTimer;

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

// An MQTT 5 connection over a TCP (or TLS) socket of Qt's, driven from the Qt
// event loop, so everything happens on the thread that owns the object and no
// lock is needed. The connection is kept up: a lost connection is tried again
// at once, then after a pause that doubles up to 30 s.
//
// A QoS 1 message from the broker is acknowledged only once every slot
// connected to messageReceived has returned: a receiver that makes the message
// durable before it returns (connected directly, not queued) loses none of
// them when the process dies, since the broker sends again what it has not had
// acknowledged.
class MqttClient : public QObject {
    Q_OBJECT
public:
    struct Options {
        BrokerAddress broker;
        QString caFile; // mqtts: the CA certificates; empty: the system's
        QString clientId;
        // false: a session the broker keeps while the client is away, and the
        // messages for it, until a clean one is asked for.
        bool cleanSession = true;
        // The broker should hold a session from before this client was made (a
        // program that connected before its restart): a first connection
        // without one is a lost session too.
        bool sessionExpected = false;
        QString username; // empty: no authentication
        QString password;
        int keepAliveSeconds = 30;
        QString willTopic; // empty: no Last Will
        QByteArray willPayload;
        bool willRetain = false;
        QStringList subscriptions; // subscribed with QoS 1 on every connection
        // Subscribed with QoS 0, each in a request of its own sent once the
        // one before is answered: what the broker holds retained there comes
        // whole at every connection. A broker hands a new subscriber its
        // retained messages at once and drops those that overflow its queue
        // for the client (mosquitto's max_queued_messages), QoS 0 ones too;
        // a piece at a time, each read before the next, none overflows.
        QStringList snapshotSubscriptions;
    };

    enum class Event {
        Connected,           // the broker accepted the connection
        Refused,             // the broker said no (detail: its reason)
        Lost,                // the connection ended or could not be made (detail: why)
        RetryScheduled,      // detail: the seconds until the next try
        Stopped,             // finish() is done, or an error ended the client for good
        SubscriptionRefused, // the broker refused a subscription (detail: its topic filter)
        // A persistent session the client had is gone: the broker answered
        // "session present: 0" (detail: why that happens). What was published
        // for the client while it was away is lost.
        SessionLost,
        // Every subscription of this connection stands and what the broker held
        // retained for it has come.
        Synced,
    };
    Q_ENUM(Event)

    static constexpr int kMaxRetrySeconds = 30;

    explicit MqttClient(const Options& options, QObject* parent = nullptr);
    ~MqttClient() override;

    // Starts connecting; returns false (with the reason) when the options cannot
    // be used at all, for instance an unreadable CA file.
    bool start(QString* error);
    bool isConnected() const { return m_connected; }
    // The broker kept the session of the last connection ("session present").
    bool sessionPresent() const { return m_sessionPresent; }

    // A QoS 1 message is kept until the broker has acknowledged it: one published
    // while the connection is down goes out, in order, once it is back. A QoS 0
    // message without a connection is dropped. Returns the message's number
    // (0 for QoS 0), which publishFailed names.
    quint64 publish(const QString& topic, const QByteArray& payload, int qos, bool retain);

    // Sends what is still waiting, then disconnects cleanly (so the Last Will is not
    // published) and emits Stopped. Gives up after timeoutMs.
    void finish(int timeoutMs = 3000);

    // How long the client waits before the try after `failures` failed ones: at
    // once after the first, then 1 s, doubling up to kMaxRetrySeconds.
    static int retryDelaySeconds(int failures);

signals:
    void event(MqttClient::Event event, const QString& detail);
    // retained: the broker marked it as retained, as it does for what it held
    // when a subscription is made.
    void messageReceived(const QString& topic, const QByteArray& payload, bool retained);
    // The broker took a QoS 1 message (its PUBACK without a failure); it
    // answers in the order the messages went out.
    void acknowledged(quint64 number);
    // The broker refused a QoS 1 message (an ACL that denies the topic:
    // "not authorized (0x87)"), or it could not be sent at all.
    void publishFailed(quint64 number, const QString& topic, const QString& why);

private:
    struct Private;

    void tryConnect();
    void sendConnect();
    void readSocket();
    // False when the object was deleted by a receiver: nothing more may be touched.
    bool handlePacket(quint8 type, quint8 flags, const QByteArray& body);
    void handleConnack(const QByteArray& body, quint8 flags);
    bool handlePublish(quint8 flags, const QByteArray& body);
    void handlePuback(const QByteArray& body);
    void handleSuback(const QByteArray& body);
    void subscribeAll();
    void subscribeNext();
    void sendSubscribe(const std::vector<std::pair<QString, int>>& filters);
    void sendPing();
    void keepAliveTick();
    void write(const QByteArray& bytes);
    void sendWaiting();
    // Ends the connection (a malformed packet, a dead broker); what was not
    // acknowledged goes out again on the next one.
    void dropConnection(const QString& why);
    void socketClosed(const QString& why);
    QString socketFailure() const;
    void scheduleRetry();
    void disconnectIfDone();
    bool setUpTls(QString* error);

    Options m_options;
    std::unique_ptr<Private> d;
    QSslSocket* m_socket = nullptr;
    QTimer* m_retryTimer = nullptr;
    QTimer* m_finishTimer = nullptr;
    QTimer* m_keepAliveTimer = nullptr;
    int m_failures = 0;
    bool m_connected = false;
    bool m_sessionPresent = false;
    bool m_finishing = false;
    bool m_stopped = false;
};

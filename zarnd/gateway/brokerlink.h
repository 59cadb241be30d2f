#pragma once

#include "gateway.h"
#include "mqttclient.h"

#include <QDateTime>
#include <QObject>
#include <QTimer>

#include <map>

// How the gateway meets the broker: commands from the client go to the gateway
// (acknowledged once the gateway has returned, so after the journal's sync),
// what the gateway publishes goes to the client, and the site's retained
// status says how the gateway stands. At every connection the retained
// messages the gateway published are published again, since a broker that lost
// them (restarted without persistence) would otherwise show nothing.
//
// The status, retained on balo/<site>/status, is one word, "online",
// "offline" or "refused", and after "online" these fields, each when it applies:
//   signs=1,2,5       the Sign IDs whose retained state the gateway keeps at the broker
//   session-lost=TIME the broker had lost the gateway's session (RFC 3339)
class BrokerLink : public QObject {
    Q_OBJECT
public:
    using Logger = std::function<void(const QString&)>;
    static constexpr int kDeliveryCheckMs = 10000;

    // user: the broker user name, for the log when the ACL shuts the gateway
    // out; line: the sign line's name in the gateway's sign memory.
    BrokerLink(MqttClient& mqtt, Gateway& gateway, const CommandParser& topics, QString user, QString line,
               Logger log, QObject* parent = nullptr);

    // The topic filters the gateway subscribes to: its commands and price
    // sets, plain and forced, its schedule lists (one left retained from
    // before is put right) and its status (the gateway's own coming back
    // shows that the ACL lets it read).
    static QStringList subscriptions(const CommandParser& topics);

    // The gateway's publisher: every message goes to the broker with QoS 1, and
    // each retained one is remembered to be published again.
    Gateway::Publisher publisher();

    // Publishes again the last retained message of every topic the gateway
    // published (each sign's state, the schedule lists), then the status.
    void republishRetained();

    // The status as published now.
    QByteArray status() const;
    void publishStatus(const QByteArray& word);
    void setClock(std::function<QDateTime()> now) { m_now = std::move(now); }

private:
    void onEvent(MqttClient::Event event, const QString& detail);
    void onMessage(const QString& topic, const QByteArray& payload, bool retained);
    void shutOut(const QString& why);
    QString shutOutText() const;

    MqttClient& m_mqtt;
    Gateway& m_gateway;
    const CommandParser& m_topics;
    QString m_user;
    QString m_line;
    Logger m_log;
    std::function<QDateTime()> m_now;
    std::map<QString, QByteArray> m_retained; // topic -> last retained payload
    QDateTime m_sessionLostAt;
    QByteArray m_word = "online";
    QTimer m_deliveryCheck;
    bool m_statusCameBack = false;
    bool m_shutOutSaid = false;
    // A test seam (ZARND_TEST_STOP_AT): the process stops itself (SIGSTOP) at
    // its first command, "journal": before the gateway takes it into its
    // journal; "acknowledgement": after the journal's sync, before the broker
    // has its acknowledgement. A test kills it there.
    QByteArray m_stopAt;
};

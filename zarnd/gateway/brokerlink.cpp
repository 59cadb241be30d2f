#include "brokerlink.h"

#include "checkprobe.h"
#include "rfc3339.h"

#include <QStringList>

#include <csignal>
#include <utility>

BrokerLink::BrokerLink(MqttClient& mqtt, Gateway& gateway, const CommandParser& topics, QString user,
                       QString line, Logger log, QObject* parent)
    : QObject(parent), m_mqtt(mqtt), m_gateway(gateway), m_topics(topics), m_user(std::move(user)),
      m_line(std::move(line)), m_log(std::move(log)), m_now([] { return QDateTime::currentDateTime(); }),
      m_stopAt(qgetenv("ZARND_TEST_STOP_AT"))
{
    m_deliveryCheck.setSingleShot(true);
    m_deliveryCheck.setInterval(kDeliveryCheckMs);
    connect(&m_deliveryCheck, &QTimer::timeout, this, [this] {
        if (!m_statusCameBack && m_mqtt.isConnected())
            shutOut(shutOutText());
    });
    // Directly, never queued: the client acknowledges a command once this returns.
    connect(&m_mqtt, &MqttClient::messageReceived, this, &BrokerLink::onMessage, Qt::DirectConnection);
    connect(&m_mqtt, &MqttClient::event, this, &BrokerLink::onEvent);
}

QStringList BrokerLink::subscriptions(const CommandParser& topics)
{
    // The schedule lists too: one left retained from before is put right. And
    // the status: the gateway's own coming back shows that the ACL lets it read.
    return {topics.commandFilter(),  topics.priceSetCommandTopic(),  topics.forceFilter(),
            topics.priceSetForceTopic(), topics.scheduleFilter(), topics.priceSetScheduleTopic(),
            topics.statusTopic()};
}

Gateway::Publisher BrokerLink::publisher()
{
    return [this](const QString& topic, const QByteArray& payload, bool retain) {
        if (retain) {
            const bool newSign = topic.endsWith(QLatin1String("/state")) && !m_retained.contains(topic);
            m_retained[topic] = payload;
            if (newSign && m_mqtt.isConnected() && m_word == "online")
                publishStatus(m_word); // the office learns of the sign
        }
        m_mqtt.publish(topic, payload, 1, retain);
    };
}

void BrokerLink::republishRetained()
{
    for (const auto& [topic, payload] : m_retained)
        m_mqtt.publish(topic, payload, 1, true);
}

QByteArray BrokerLink::status() const
{
    if (m_word != "online")
        return m_word;
    QStringList ids;
    for (int id = 0; id < 100; ++id) {
        const SignMemory::Sign* known = m_gateway.signMemory().sign(m_line, id);
        const bool remembered = known && std::any_of(known->values.begin(), known->values.end(),
                                                     [](const auto& value) { return value.has_value(); });
        if (remembered || m_retained.contains(m_topics.stateTopic(id)))
            ids << QString::number(id);
    }
    QByteArray text = m_word;
    if (!ids.isEmpty())
        text += " signs=" + ids.join(QLatin1Char(',')).toLatin1();
    if (m_sessionLostAt.isValid())
        text += " session-lost=" + Rfc3339::format(m_sessionLostAt).toLatin1();
    return text;
}

void BrokerLink::publishStatus(const QByteArray& word)
{
    m_word = word;
    m_mqtt.publish(m_topics.statusTopic(), status(), 1, true);
}

void BrokerLink::onEvent(MqttClient::Event event, const QString& detail)
{
    switch (event) {
    case MqttClient::Event::SubscriptionRefused:
        shutOut(QStringLiteral("broker: refused the subscription to %1: no command will arrive; "
                               "check the broker's ACL for this gateway's user")
                    .arg(detail));
        return;
    case MqttClient::Event::SessionLost:
        m_sessionLostAt = m_now();
        m_log(QStringLiteral("broker: warning: %1; commands published while the gateway was away are lost "
                             "(the broker keeps no sessions: set \"persistence true\" in mosquitto.conf)")
                  .arg(detail));
        return;
    case MqttClient::Event::Connected:
        m_statusCameBack = false;
        m_shutOutSaid = false;
        m_deliveryCheck.start();
        republishRetained();
        publishStatus("online");
        return;
    default:
        return;
    }
}

void BrokerLink::onMessage(const QString& topic, const QByteArray& payload, bool retained)
{
    if (payload.startsWith(kCheckProbePrefix))
        return; // zarnd --check seeing what the ACL lets through; no command
    if (topic == m_topics.statusTopic()) {
        if (!std::exchange(m_statusCameBack, true) && !m_shutOutSaid)
            m_log(QStringLiteral("broker: commands arrive on %1 and %2")
                      .arg(m_topics.commandFilter(), m_topics.priceSetCommandTopic()));
        return;
    }
    const bool command = m_topics.scheduleSignOf(topic) < 0;
    const QByteArray stopAt = command ? std::exchange(m_stopAt, {}) : QByteArray();
    if (stopAt == "journal")
        std::raise(SIGSTOP);
    m_gateway.take(topic, payload, retained);
    if (stopAt == "acknowledgement")
        std::raise(SIGSTOP);
}

void BrokerLink::shutOut(const QString& why)
{
    m_shutOutSaid = true;
    m_log(why);
    publishStatus("refused");
}

// Mosquitto grants a subscription its ACL does not allow and then silently
// delivers nothing. So the gateway also subscribes to its own status topic:
// when the "online" it publishes (or any status) does not come back, the ACL
// shuts it out of the site's topics, and it says so rather than wait silently.
QString BrokerLink::shutOutText() const
{
    const QString user =
        m_user.isEmpty() ? QStringLiteral("(anonymous)") : QStringLiteral("\"%1\"").arg(m_user);
    return QStringLiteral("broker: nothing published on %1 comes back to this gateway: the broker's ACL does "
                          "not let user %2 read the site's topics, so no command will arrive (with \"pattern "
                          "read balo/%u/sign/+/cmd\" and the others of the README the user must be named %3)")
        .arg(m_topics.statusTopic(), user, m_topics.site());
}

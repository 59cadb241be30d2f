/*
 * Tests a broker login by using it and judging what comes back. run() starts the client and then
 * sits in a local event loop, while the client's signals fill in m_connected, m_synced,
 * m_refusedFilters and one Probe per message number. Once the subscriptions are confirmed the
 * probes go out, and the loop ends when they are answered and the expected ones have returned,
 * when a timer runs out, or when the login or connection fails. The report methods then turn that
 * shared state into pass and fail lines, so they must not run before the loop has ended.
 */
#include "brokerprobe.h"

#include "brokerlink.h"
#include "checkprobe.h"

#include <QRandomGenerator>

namespace {

// A topic filter of the gateway's ("+" for one level, no "#") against a topic.
bool matches(const QString& filter, const QString& topic)
{
    // Compares level by level: balo/x/sign/+/state and balo/x/sign/7/state both split into five
    // levels, and the "+" accepts the 7. split() keeps empty parts, so a doubled slash counts as a
    // level too.
    const QStringList want = filter.split(QLatin1Char('/'));
    const QStringList have = topic.split(QLatin1Char('/'));
    // A "+" stands for exactly one level, so a different number of levels cannot match. The test
    // also keeps have[i] below within its bounds.
    if (want.size() != have.size())
        return false;
    for (qsizetype i = 0; i < want.size(); ++i)
        if (want[i] != QLatin1String("+") && want[i] != have[i])
            return false;
    return true;
}

} // namespace

BrokerProbe::BrokerProbe(const MqttClient::Options& mqtt, const CommandParser& topics, QString user)
    : m_mqtt(mqtt), m_topics(topics), m_user(std::move(user)), m_broker(mqtt.broker.toString())
{
    // The random 64-bit number marks the probes of this run. onMessage() compares whole payloads,
    // so a probe of another check on the same topic is not taken for one of these.
    m_payload = QByteArray(kCheckProbePrefix)
                + QByteArray::number(QRandomGenerator::global()->generate64(), 16)
                + " (not a command: pass it over)";
    m_deadline.setSingleShot(true);
    m_grace.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, &BrokerProbe::finish);
    connect(&m_grace, &QTimer::timeout, this, &BrokerProbe::finish);
    connect(&m_mqtt, &MqttClient::event, this, &BrokerProbe::onEvent);
    connect(&m_mqtt, &MqttClient::messageReceived, this, &BrokerProbe::onMessage);
    // Acknowledgement and refusal go through the same method, and an empty reason means that the
    // broker took the message. The later tests of refusal.isEmpty() rely on that.
    connect(&m_mqtt, &MqttClient::acknowledged, this, [this](quint64 number) { onAnswered(number, {}); });
    connect(&m_mqtt, &MqttClient::publishFailed, this,
            [this](quint64 number, const QString&, const QString& why) { onAnswered(number, why); });
}

void BrokerProbe::run(const CheckReport& report)
{
    m_report = report;
    QString error;
    // When start() fails there is nothing to wait for, so the loop is not entered and the error
    // becomes the login failure. Otherwise exec() blocks here until finish() calls quit().
    if (m_mqtt.start(&error)) {
        m_deadline.start(kLoginTimeoutMs);
        m_loop.exec();
    } else {
        m_loginFailure = error;
    }
    // Without a confirmation of the subscriptions no probes were sent, so the reports on
    // subscriptions and publications would have nothing to judge and are left out.
    reportLogin();
    if (m_connected && !m_synced)
        m_report({false, QStringLiteral("subscribe"),
                  QStringLiteral("the broker did not confirm the gateway's subscriptions within %1 s: %2")
                      .arg(kLoginTimeoutMs / 1000)
                      .arg(BrokerLink::subscriptions(m_topics).join(QStringLiteral(", "))),
                  QStringLiteral("look at the broker's log for this client (zarnd-%1-check)")
                      .arg(m_topics.site())});
    else if (m_connected) {
        reportSubscriptions();
        reportPublications();
    }
    m_mqtt.finish(1000);
}

void BrokerProbe::finish()
{
    // Timers, events and answers all end the wait here. Stopping both timers keeps the one that
    // has not fired from calling in again later.
    m_deadline.stop();
    m_grace.stop();
    m_loop.quit();
}

void BrokerProbe::onEvent(MqttClient::Event event, const QString& detail)
{
    switch (event) {
    case MqttClient::Event::Connected:
        // Being logged in does not end the wait. The deadline runs on until Synced, so the login
        // and the subscriptions share one span of 10 s.
        m_connected = true;
        return;
    case MqttClient::Event::Refused:
        // reportLogin() tells a refusal from other failures by how this text begins, so the
        // opening words here and the test there must change together.
        m_loginFailure = QStringLiteral("the broker refused the login: %1").arg(detail);
        finish();
        return;
    case MqttClient::Event::Lost:
        // Before the login: the broker cannot be reached (refused, no such
        // host, a TLS handshake that failed). After it: what has not come
        // yet will not.
        m_lostWhy = detail;
        finish();
        return;
    case MqttClient::Event::SubscriptionRefused:
        // A refused filter does not end the probe, since the other filters can still be tried.
        // reportSubscriptions() looks this one up by its text.
        m_refusedFilters.insert(detail);
        return;
    case MqttClient::Event::Synced:
        // exchange() sets the flag and returns its old value, so a second Synced does not send a
        // second set of probes.
        if (!std::exchange(m_synced, true))
            publishProbes();
        return;
    default:
        return;
    }
}

// A probe on every topic the gateway publishes, and on every topic under its
// subscriptions, for each served sign.
void BrokerProbe::publishProbes()
{
    QStringList topics;
    // Sign IDs run from 0 to 99. A message cannot be published on a topic with a wildcard, so the
    // "+" of the force filter gives way to the ID.
    for (int id = 0; id < 100; ++id)
        if (m_topics.servedIds().test(size_t(id)))
            topics << m_topics.commandTopic(id)
                   << QString(m_topics.forceFilter()).replace(QLatin1Char('+'), QString::number(id))
                   << m_topics.resultTopic(id) << m_topics.stateTopic(id) << m_topics.scheduleTopic(id);
    // These five belong to the site and not to one sign, so there are probes to send even when no
    // sign is served.
    topics << m_topics.priceSetCommandTopic() << m_topics.priceSetForceTopic() << m_topics.resultTopic(SignCommand::kPriceSetId)
           << m_topics.priceSetScheduleTopic() << m_topics.statusTopic();
    // Quality of service 1 makes the broker acknowledge each message, which onAnswered() depends
    // on, and without the retain flag it keeps no probe for later subscribers. The returned number
    // is the key by which an answer finds its probe.
    for (const QString& topic : topics)
        m_probes[m_mqtt.publish(topic, m_payload, 1, false)] = Probe{topic};
    // Restarts the timer of the login, so the answers get a full 10 s of their own.
    m_deadline.start(kLoginTimeoutMs);
}

void BrokerProbe::onAnswered(quint64 number, const QString& why)
{
    const auto probe = m_probes.find(number);
    if (probe == m_probes.end())
        return;
    probe->second.answered = true;
    probe->second.refusal = why;
    if (!allAnswered())
        return;
    // With every probe answered, only returning messages are left to wait for. If the expected
    // ones are back the probe ends at once; if not, they get 2 s more, and a grace period already
    // running is not extended.
    m_deadline.stop();
    if (allCameBack())
        finish();
    else if (!m_grace.isActive())
        m_grace.start(kReturnGraceMs);
}

void BrokerProbe::onMessage(const QString& topic, const QByteArray& payload, bool retained)
{
    if (retained || payload != m_payload)
        return; // what the broker holds for the gateway, or another's probe
    // Goes by topic, because a delivered message does not carry the number it was published under.
    for (auto& [number, probe] : m_probes)
        if (probe.topic == topic)
            probe.cameBack = true;
    // A probe can come back before the last acknowledgement arrives, so both conditions are tested
    // here as well as in onAnswered().
    if (allAnswered() && allCameBack())
        finish();
}

bool BrokerProbe::allAnswered() const
{
    // A refused probe counts as answered too, since onAnswered() sets the flag either way.
    return std::all_of(m_probes.begin(), m_probes.end(),
                       [](const auto& entry) { return entry.second.answered; });
}

// Every probe the broker took on a topic under one of the subscriptions has come back.
bool BrokerProbe::allCameBack() const
{
    const QStringList filters = BrokerLink::subscriptions(m_topics);
    return std::all_of(m_probes.begin(), m_probes.end(), [&](const auto& entry) {
        const Probe& probe = entry.second;
        const bool underOne = std::any_of(filters.begin(), filters.end(), [&](const QString& filter) {
            return matches(filter, probe.topic);
        });
        // Waits only for probes that can return: one that no filter covers, or that the broker
        // refused, counts as done. Otherwise a single refused topic would use up the whole grace
        // period.
        return !underOne || !probe.refusal.isEmpty() || probe.cameBack;
    });
}

// What to grant, in the words of the ACL the package ships (balo.acl).
QString BrokerProbe::aclFix(const QString& access, const QString& filter) const
{
    const QString user = m_user.isEmpty() ? QStringLiteral("(anonymous)") : m_user;
    QString pattern = filter;
    // Turns the site's filter into the general pattern, for example balo/x/sign/+/state into
    // balo/%u/sign/+/state. In a mosquitto ACL, %u stands for the user name.
    pattern.replace(QStringLiteral("balo/%1/").arg(m_topics.site()), QStringLiteral("balo/%u/"));
    return QStringLiteral(
               "let user %1 %2 %3 in the broker's ACL (the package's balo.acl has \"pattern %2 %4\", "
               "for a user named after the site, %5), then reload the broker")
        .arg(user, access, filter, pattern, m_topics.site());
}

void BrokerProbe::reportLogin()
{
    const QString who =
        m_user.isEmpty() ? QStringLiteral("anonymously") : QStringLiteral("as %1").arg(m_user);
    if (m_connected) {
        m_report(
            {true, QStringLiteral("broker"), QStringLiteral("%1 takes the login %2").arg(m_broker, who), {}});
        return;
    }
    // The causes are tried from the most exact to the least: a refused login, a client that could
    // not start, a lost connection, and last plain silence until the deadline.
    CheckLine line{false, QStringLiteral("broker"), {}, {}};
    if (!m_loginFailure.isEmpty() && m_loginFailure.startsWith(QLatin1String("the broker refused"))) {
        line.said = QStringLiteral("%1 %2: %3").arg(m_broker, who, m_loginFailure);
        line.fix = QStringLiteral("give the user and password the broker has for this site (--username, the "
                                  "password file; at a mosquitto: mosquitto_passwd)");
    } else if (!m_loginFailure.isEmpty()) {
        line.said = QStringLiteral("%1: %2").arg(m_broker, m_loginFailure);
        line.fix = QStringLiteral("mend --broker or --cafile");
    } else {
        line.said =
            m_lostWhy.isEmpty()
                ? QStringLiteral("%1 did not answer within %2 s").arg(m_broker).arg(kLoginTimeoutMs / 1000)
                : QStringLiteral("%1 cannot be reached: %2").arg(m_broker, m_lostWhy);
        line.fix =
            QStringLiteral("check --broker, that the broker runs, and that this PC may reach its port");
    }
    m_report(line);
}

void BrokerProbe::reportSubscriptions()
{
    // Shows whether this user can read anything at all. It decides the verdict for a filter under
    // which the broker took no probe.
    const bool anyCameBack = std::any_of(m_probes.begin(), m_probes.end(),
                                         [](const auto& entry) { return entry.second.cameBack; });
    for (const QString& filter : BrokerLink::subscriptions(m_topics)) {
        const QString what = QStringLiteral("subscribe %1").arg(filter);
        if (m_refusedFilters.contains(filter)) {
            m_report(
                {false, what, QStringLiteral("the broker refused the subscription"), aclFix("read", filter)});
            continue;
        }
        QStringList missing;
        int tried = 0;
        // Counts the matching probes the broker did not refuse, unanswered ones included. With
        // three matching probes, one refused and one returned, tried is 2 and missing holds one
        // topic, so the filter fails.
        for (const auto& [number, probe] : m_probes) {
            if (!matches(filter, probe.topic) || !probe.refusal.isEmpty())
                continue;
            ++tried;
            if (!probe.cameBack)
                missing << probe.topic;
        }
        if (!missing.isEmpty())
            m_report(
                {false, what,
                 QStringLiteral("a probe published on %1 did not come back: the ACL does not let this user "
                                "read it, so the gateway would not see what arrives there")
                     .arg(missing.join(QStringLiteral(", "))),
                 aclFix("read", filter)});
        else if (tried > 0)
            m_report({true, what, QStringLiteral("a probe published there came back"), {}});
        else if (anyCameBack)
            m_report(
                {true,
                 what,
                 QStringLiteral("granted; this user may not publish there, so no probe of its own can come "
                                "back, and it reads the site's other topics"),
                 {}});
        else
            m_report(
                {false, what,
                 QStringLiteral("granted, but nothing shows that this user may read it: it may not publish "
                                "there, and no probe came back anywhere"),
                 aclFix("read", filter)});
    }
}

// One line per kind of topic the gateway publishes: each sign's result, state
// and schedule, the price sets' result and schedule, and the site's status.
void BrokerProbe::reportPublications()
{
    const QStringList kinds = {QStringLiteral("result"), QStringLiteral("state"), QStringLiteral("schedule")};
    const auto report = [&](const QString& filter, const std::function<bool(const QString&)>& wanted) {
        const QString what = QStringLiteral("publish ") + filter;
        QStringList refused;
        QString why;
        int count = 0;
        for (const auto& [number, probe] : m_probes) {
            if (!wanted(probe.topic))
                continue;
            ++count;
            // A probe still unanswered when the loop ended counts as a failure with a reason of
            // its own. When several topics fail all are named, but why keeps only the last one's
            // reason.
            if (!probe.answered) {
                refused << probe.topic;
                why = QStringLiteral("no answer from the broker");
            } else if (!probe.refusal.isEmpty()) {
                refused << probe.topic;
                why = probe.refusal;
            }
        }
        if (refused.isEmpty())
            m_report({true,
                      what,
                      count == 1
                          ? QStringLiteral("the broker takes a probe there")
                          : QStringLiteral("the broker takes a probe on each of its %1 topics").arg(count),
                      {}});
        else
            m_report({false, what, QStringLiteral("%1 (%2)").arg(refused.join(QStringLiteral(", ")), why),
                      aclFix("write", filter)});
    };
    const QString signs = QStringLiteral("balo/%1/sign/").arg(m_topics.site());
    // For the kind "state" this gathers the topics that begin with balo/SITE/sign/ and end in
    // /state, and sums them up in one line.
    for (const QString& kind : kinds)
        report(signs + QStringLiteral("+/") + kind, [&](const QString& topic) {
            return topic.startsWith(signs) && topic.endsWith(QLatin1Char('/') + kind);
        });
    // These topics are compared whole, so each gets a line of its own.
    for (const QString& topic : {m_topics.resultTopic(SignCommand::kPriceSetId),
                                 m_topics.priceSetScheduleTopic(), m_topics.statusTopic()})
        report(topic, [&](const QString& probe) { return probe == topic; });
}

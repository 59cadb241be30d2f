#pragma once

#include "mqttclient.h"
#include "signcommand.h"
#include "sitecheck.h"

#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <map>
#include <set>

// The broker's part of zarnd --check: logs in as the gateway does (with a
// client id of its own and a clean session, so the gateway's session is left
// alone), subscribes to the gateway's topic filters, publishes a probe on each
// topic the gateway publishes and on each it subscribes to, and sees which the
// broker refuses (PUBACK reason codes) and which come back. Mosquitto grants
// any subscription and then delivers only what the ACL lets the user read, so
// only a probe coming back shows that a subscription works.
class BrokerProbe : public QObject {
    Q_OBJECT
public:
    static constexpr int kLoginTimeoutMs = 10000;
    // After the broker has answered every probe, what is still to come back
    // has this long: the broker sends a message on after its acknowledgement.
    static constexpr int kReturnGraceMs = 2000;

    BrokerProbe(const MqttClient::Options& mqtt, const CommandParser& topics, QString user);

    // Runs the event loop until the probe is done; reports its lines.
    void run(const CheckReport& report);

private:
    struct Probe {
        QString topic;
        bool answered = false;
        QString refusal; // the broker's, when it refused the publish
        bool cameBack = false;
    };

    void finish();
    void onEvent(MqttClient::Event event, const QString& detail);
    void publishProbes();
    void onMessage(const QString& topic, const QByteArray& payload, bool retained);
    void onAnswered(quint64 number, const QString& why);
    bool allAnswered() const;
    bool allCameBack() const;
    void reportLogin();
    void reportSubscriptions();
    void reportPublications();
    QString aclFix(const QString& access, const QString& filter) const;

    MqttClient m_mqtt;
    const CommandParser& m_topics;
    QString m_user;
    QString m_broker;
    CheckReport m_report;
    QByteArray m_payload;
    std::map<quint64, Probe> m_probes; // by the client's message number
    std::set<QString> m_refusedFilters;
    QString m_loginFailure; // the broker's refusal, or why it cannot be reached
    QString m_lostWhy;      // the last connection that failed
    bool m_connected = false;
    bool m_synced = false;
    QEventLoop m_loop;
    QTimer m_deadline; // the login, then the broker's answers to the probes
    QTimer m_grace;
};

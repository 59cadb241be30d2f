#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A mosquitto broker of the test's own on a free 127.0.0.1 port: it writes its
// configuration file into a temporary folder, starts /usr/sbin/mosquitto, and
// waits until the port takes connections. Persistence is on, so a restart keeps
// the sessions and the messages queued for them, as a production broker does.
class MosquittoBroker {
public:
    struct Config {
        // user -> password; empty: anonymous clients are let in.
        QList<QPair<QString, QString>> users;
        // The broker's ACL file, as mosquitto reads it; empty: none.
        QByteArray acl;
        // A second listener with TLS, its certificate (for 127.0.0.1 and
        // localhost) signed by a CA of the test's own (caFile()).
        bool tls = false;
        // How many QoS 1 messages the broker queues per client beyond those in
        // flight; 0: mosquitto's own default (1000).
        int maxQueuedMessages = 10000;
    };

    MosquittoBroker();
    explicit MosquittoBroker(const Config& config);
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    bool isRunning() const;
    quint16 port() const { return m_port; }
    QString url() const { return QStringLiteral("mqtt://127.0.0.1:%1").arg(m_port); }
    // The TLS listener (Config::tls) and the CA that signed its certificate.
    QString tlsUrl() const { return QStringLiteral("mqtts://127.0.0.1:%1").arg(m_tlsPort); }
    QString caFile() const { return m_dir.filePath("ca.pem"); }

    // Stops the broker cleanly (it saves its sessions) and starts it again on the
    // same port; returns once it takes connections.
    bool restart();
    // The same, but what it kept is thrown away first (sessions, queued and
    // retained messages), as a broker without persistence comes back.
    bool restartForgetting();
    bool stop();
    bool start();
    // What the broker wrote to its log so far.
    QByteArray log() const;

    // The ACL that the README gives and the package ships (zarnd/app/balo.acl).
    static QByteArray shippedAcl();

    // mosquitto_pub / mosquitto_sub against this broker, with a user when given.
    bool publish(const QString& topic, const QByteArray& payload, const QStringList& extra = {}) const;
    QStringList clientArguments() const;

    QString dir() const { return m_dir.path(); }

private:
    bool waitUntilListening(int timeoutMs) const;
    void writeConfig(const Config& config);
    bool makeCertificates() const;

    QTemporaryDir m_dir;
    quint16 m_port = 0;
    quint16 m_tlsPort = 0;
    QProcess m_process;
};

// A subscriber that collects the messages of one topic filter through
// mosquitto_sub (-v, one "topic payload" per line), in a process of its own, so
// what the test sees is what any client of the broker sees.
class TopicWatcher {
public:
    // retainedOnly: only what the broker holds retained now, then it ends.
    TopicWatcher(const MosquittoBroker& broker, const QString& filter, const QStringList& extra = {});
    ~TopicWatcher();

    // Waits until the subscription stands (the watcher has connected).
    bool waitReady(int timeoutMs = 10000);
    // Messages so far, each as (topic, payload), in arrival order.
    QList<QPair<QString, QByteArray>> messages();
    // Payloads that arrived on topic so far.
    QList<QByteArray> payloadsOn(const QString& topic);

private:
    QProcess m_process;
    QByteArray m_buffer;
    QList<QPair<QString, QByteArray>> m_messages;
};

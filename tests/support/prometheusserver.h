#pragma once

// A real Prometheus (Debian's prometheus package) on a free loopback port, in
// a folder of its own, scraping the targets a test gives every second and
// evaluating a rules file as often; its alerts are read from its HTTP API.

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

class PrometheusServer {
public:
    struct Target {
        QString job;
        QString address; // "127.0.0.1:9464"
        QString site;    // its "site" label, as the README's scrape config gives it
    };

    // rules: the alert rules; each "for:" is cut to forSeconds, so that a test
    // sees in seconds what takes minutes in the field (promtool's tests keep
    // the real durations).
    PrometheusServer(const QList<Target>& targets, const QString& rules, int forSeconds = 1)
    {
        QFile shipped(rules);
        shipped.open(QIODevice::ReadOnly);
        QString quick = QString::fromUtf8(shipped.readAll());
        quick.replace(QRegularExpression(QStringLiteral("for: [0-9]+[smh]")),
                      QStringLiteral("for: %1s").arg(forSeconds));
        writeFile("rules.yml", quick.toUtf8());
        QByteArray config = "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                            "rule_files: [rules.yml]\nscrape_configs:\n";
        for (const Target& target : targets)
            config += "  - job_name: " + target.job.toUtf8() + "\n    static_configs:\n      - targets: ['"
                      + target.address.toUtf8() + "']\n        labels: {site: " + target.site.toUtf8()
                      + "}\n";
        writeFile("prometheus.yml", config);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setStandardOutputFile(m_dir.filePath("prometheus.log"));
        m_process.setWorkingDirectory(m_dir.path());
        // Another test may take the port between our look and Prometheus's bind.
        for (int attempt = 0; attempt < 5 && !m_ready; ++attempt) {
            m_port = freePort();
            m_process.start("prometheus", {"--config.file=" + m_dir.filePath("prometheus.yml"),
                                           "--storage.tsdb.path=" + m_dir.filePath("data"),
                                           QStringLiteral("--web.listen-address=127.0.0.1:%1").arg(m_port),
                                           "--log.level=warn"});
            m_ready = m_process.waitForStarted(10000)
                      && QTest::qWaitFor(
                          [&] {
                              return m_process.state() != QProcess::Running
                                     || get("/-/ready").startsWith("HTTP/1.1 200");
                          },
                          30000)
                      && m_process.state() == QProcess::Running;
            if (!m_ready) {
                m_process.kill();
                m_process.waitForFinished(5000);
            }
        }
    }
    ~PrometheusServer()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    bool isReady() const { return m_ready; }
    QByteArray log() const
    {
        QFile file(m_dir.filePath("prometheus.log"));
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }

    // The alerts now, pending and firing, as /api/v1/alerts gives them.
    QJsonArray alerts()
    {
        const QByteArray answer = get("/api/v1/alerts");
        const QByteArray body = answer.mid(answer.indexOf("\r\n\r\n") + 4);
        return QJsonDocument::fromJson(body).object()["data"].toObject()["alerts"].toArray();
    }
    // The firing alert of that name, or an empty object.
    QJsonObject firing(const QString& name)
    {
        for (const QJsonValue& alert : alerts())
            if (alert["labels"]["alertname"] == name && alert["state"] == "firing")
                return alert.toObject();
        return {};
    }

private:
    static quint16 freePort()
    {
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, 0);
        return server.serverPort();
    }
    void writeFile(const QString& name, const QByteArray& bytes)
    {
        QFile file(m_dir.filePath(name));
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
    }
    // One GET; the whole answer (Prometheus closes after it: "Connection: close").
    QByteArray get(const QByteArray& path)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, m_port);
        if (!socket.waitForConnected(2000))
            return {};
        socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        QByteArray answer;
        QDeadlineTimer deadline(5000);
        while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
            socket.waitForReadyRead(50);
            answer += socket.readAll();
        }
        return answer + socket.readAll();
    }

    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
    bool m_ready = false;
};

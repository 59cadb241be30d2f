#pragma once

// The zarnd program between a real mosquitto and a pseudo-terminal that plays
// the sign: shared by the gateway tests and the benchmark.

#include "mosquittobroker.h"
#include "pty.h"
#include "filebytes.h"
#include "tempconfig.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

class GatewayProcess {
public:
    // environment: NAME=VALUE entries added to the test's own.
    GatewayProcess(const QStringList& arguments, const QString& stateHome, const QStringList& extraEnvironment = {})
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_STATE_HOME", stateHome);
        for (const QString& entry : extraEnvironment)
            environment.insert(entry.section('=', 0, 0), entry.section('=', 1));
        environment.remove("STATE_DIRECTORY"); // as when started by hand, outside a unit
        m_process.setProcessEnvironment(environment);
        m_process.start(qEnvironmentVariable("BALO_BIN_DIR") + "/zarnd", arguments);
        m_process.waitForStarted(10000);
    }
    ~GatewayProcess() { stop(); }

    QProcess& process() { return m_process; }
    // Everything the gateway logged so far.
    QByteArray log()
    {
        m_log += m_process.readAllStandardError();
        return m_log;
    }
    bool stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return true;
        m_process.terminate();
        if (m_process.waitForFinished(15000))
            return true;
        m_process.kill();
        m_process.waitForFinished(5000);
        return false;
    }
    // The process has stopped itself (SIGSTOP), as zarnd's ZARND_TEST_STOP_AT makes it.
    bool waitUntilStopped(int timeoutMs = 15000)
    {
        const QString stat = QStringLiteral("/proc/%1/stat").arg(m_process.processId());
        return QTest::qWaitFor(
            [&] {
                QFile file(stat);
                return file.open(QIODevice::ReadOnly) && file.readAll().split(' ').value(2) == "T";
            },
            timeoutMs);
    }
    void kill9()
    {
        ::kill(pid_t(m_process.processId()), SIGKILL);
        m_process.waitForFinished(5000);
    }

private:
    QProcess m_process;
    QByteArray m_log;
};

// One site: a broker, the sign line on COM1 of a settings directory of its own,
// a watcher on balo/s1/#, and the gateway when started.
class GatewayRig {
public:
    static constexpr const char* kSite = "s1";

    explicit GatewayRig(const MosquittoBroker::Config& brokerConfig = {},
                        const QStringList& watcherExtra = {})
        : config_(brokerConfig), broker(brokerConfig),
          watcher(broker, "balo/s1/#", watcherExtra + brokerUser(brokerConfig))
    {
        sign = std::make_unique<PtyPeer>();
        sign->linkAs(config.baloDir() + "/COM1");
    }

    // Without a --watch of the test's own, no read-backs: the test plays the
    // sign, and a request it does not expect would come between its messages.
    QStringList gatewayArguments(const QStringList& extra = {}) const
    {
        const QStringList watch = extra.contains("--watch") ? QStringList() : QStringList{"--watch", "0"};
        return QStringList{"--broker", broker.url(), "--site", kSite,         "--port",
                           "1",        "--speed",    "9600",   "--state-dir", stateDir()}
               + watch + extra;
    }
    // The gateway's journal, kept over its restarts within one test.
    QString stateDir() const { return state.path() + "/zarnd"; }
    bool startGateway(const QStringList& extra = {}, const QStringList& environment = {})
    {
        gateway = std::make_unique<GatewayProcess>(gatewayArguments(extra), state.path(), environment);
        return waitForStatus("online");
    }
    // The status's first word ("online signs=1,2" is online).
    bool waitForStatus(const QByteArray& status, int timeoutMs = 15000)
    {
        return QTest::qWaitFor(
            [&] {
                const QList<QByteArray> said = watcher.payloadsOn("balo/s1/status");
                return !said.isEmpty() && said.last().split(' ').first() == status;
            },
            timeoutMs);
    }

    bool command(int signId, const QByteArray& payload)
    {
        return broker.publish(QStringLiteral("balo/s1/sign/%1/cmd").arg(signId), payload,
                              brokerUser(config_));
    }
    // A forced command ("force":true), on the topic of its own.
    bool forcedCommand(int signId, const QByteArray& payload)
    {
        return broker.publish(QStringLiteral("balo/s1/sign/%1/force").arg(signId), payload,
                              brokerUser(config_));
    }

    // The next whole message on the line (up to and with "{E}"); empty when none
    // comes in time.
    QByteArray nextMessage(int timeoutMs = 10000)
    {
        [[maybe_unused]] const bool complete = QTest::qWaitFor(
            [&] {
                pending += sign->readAvailable();
                return pending.contains("{E}");
            },
            timeoutMs);
        const qsizetype end = pending.indexOf("{E}");
        if (end < 0)
            return {};
        const QByteArray message = pending.left(end + 3);
        pending.remove(0, end + 3);
        return message;
    }

    QList<QJsonObject> results(int signId)
    {
        QList<QJsonObject> objects;
        for (const QByteArray& payload :
             watcher.payloadsOn(QStringLiteral("balo/s1/sign/%1/result").arg(signId)))
            objects.append(QJsonDocument::fromJson(payload).object());
        return objects;
    }
    bool waitForResults(int signId, int count, int timeoutMs = 15000)
    {
        return QTest::qWaitFor([&] { return results(signId).size() >= count; }, timeoutMs);
    }
    QJsonObject lastState(int signId)
    {
        const QList<QByteArray> states =
            watcher.payloadsOn(QStringLiteral("balo/s1/sign/%1/state").arg(signId));
        return states.isEmpty() ? QJsonObject() : QJsonDocument::fromJson(states.last()).object();
    }

    static QStringList brokerUser(const MosquittoBroker::Config& config)
    {
        if (config.users.isEmpty())
            return {};
        return {"-u", config.users.first().first, "-P", config.users.first().second};
    }

    TempConfig config;
    QTemporaryDir state;
    MosquittoBroker::Config config_;
    MosquittoBroker broker;
    TopicWatcher watcher;
    std::unique_ptr<PtyPeer> sign;
    std::unique_ptr<GatewayProcess> gateway;
    QByteArray pending;
};

// The sign's 97-character answer to "{US}": a first character, then per line an
// eight-character value and an eight-character format.
inline QByteArray systemDataReply(const QStringList& values, const QStringList& formats)
{
    QByteArray reply = "#";
    for (int line = 0; line < 6; ++line)
        reply += values.value(line).toLatin1().leftJustified(8, ' ', true)
                 + formats.value(line).toLatin1().leftJustified(8, ' ', true);
    return reply;
}

// A guard file with text in dir, for zarnd --guards; empty when it could not be written.
inline QString writeGuards(const QTemporaryDir& dir, const QByteArray& text)
{
    const QString path = dir.path() + "/guards.conf";
    return writeBytes(path, text) ? path : QString();
}

#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

// zarnctl run as a process, the event loop turning meanwhile (so a test can
// play the sign at the far end of the line), with its exit status and output.
class ZarnctlProcess {
public:
    // input: its standard input, then closed; environment: NAME=VALUE settings
    // on top of the test's own; errorDevice: standard error goes there (a
    // terminal) instead of a pipe.
    explicit ZarnctlProcess(const QStringList& arguments, const QByteArray& input = {},
                            const QStringList& environment = {}, const QString& errorDevice = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString& setting : environment)
            env.insert(setting.section('=', 0, 0), setting.section('=', 1));
        m_process.setProcessEnvironment(env);
        if (!errorDevice.isEmpty())
            m_process.setStandardErrorFile(errorDevice, QIODevice::Append);
        m_process.start(qEnvironmentVariable("BALO_BIN_DIR") + "/zarnctl", arguments);
        m_process.waitForStarted();
        m_process.write(input);
        m_process.closeWriteChannel();
    }
    ~ZarnctlProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    // Exit status once it ended, -1 if it hangs or crashed.
    int exitCode(int timeoutMs = 30000)
    {
        if (!QTest::qWaitFor([this] { return m_process.state() == QProcess::NotRunning; }, timeoutMs))
            return -1;
        m_out = m_process.readAllStandardOutput();
        m_err = m_process.readAllStandardError();
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }
    QByteArray out() const { return m_out; }
    QByteArray err() const { return m_err; }

private:
    QProcess m_process;
    QByteArray m_out;
    QByteArray m_err;
};

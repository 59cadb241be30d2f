#pragma once

#include <QProcess>
#include <QTest>

// zarnctl run as a process, the event loop turning meanwhile (so a test can
// play the sign at the far end of the line), with its exit status and output.
class ZarnctlProcess {
public:
    explicit ZarnctlProcess(const QStringList& arguments, const QByteArray& input = {})
    {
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

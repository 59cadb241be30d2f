#pragma once

#include <QFileInfo>
#include <QProcess>
#include <QTest>

// The VirtualSign program in a process of its own, on the offscreen platform,
// linked as COM<n> in the settings directory that XDG_CONFIG_HOME names now.
class VirtualSignProcess {
public:
    explicit VirtualSignProcess(const QStringList& arguments)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        m_process.setProcessEnvironment(environment);
        m_process.start(qEnvironmentVariable("BALO_BIN_DIR") + "/VirtualSign", arguments);
    }
    ~VirtualSignProcess()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
    }

    // Everything the sign logged on standard output so far, a line per message.
    QByteArray log()
    {
        m_log += m_process.readAllStandardOutput();
        return m_log;
    }
    bool waitForLog(const QByteArray& text, int timeoutMs = 10000)
    {
        return QTest::qWaitFor([&] { return log().contains(text); }, timeoutMs);
    }

    // Waits until the sign has linked its pseudo-terminal at linkPath.
    static bool waitForLink(const QString& linkPath, int timeoutMs = 20000)
    {
        return QTest::qWaitFor([&] { return QFileInfo(linkPath).isSymLink() && QFileInfo::exists(linkPath); },
                               timeoutMs);
    }

private:
    QProcess m_process;
    QByteArray m_log;
};

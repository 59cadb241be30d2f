#pragma once

#include <QDir>
#include <QTemporaryDir>

// A settings directory of the test's own: XDG_CONFIG_HOME points into a fresh
// temporary folder, so ZARN.INI and the COMn links land in <dir>/balo.
class TempConfig {
public:
    TempConfig()
    {
        m_wasSet = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
        m_old = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", m_dir.path().toLocal8Bit());
        QDir(m_dir.path()).mkpath("balo");
    }
    // An unset variable goes back to unset: set to "" it would send the next
    // console in this process to the real ~/.config/balo of whoever runs the tests.
    ~TempConfig()
    {
        if (m_wasSet)
            qputenv("XDG_CONFIG_HOME", m_old);
        else
            qunsetenv("XDG_CONFIG_HOME");
    }

    QString baloDir() const { return m_dir.path() + "/balo"; }
    QString iniPath() const { return baloDir() + "/ZARN.INI"; }

private:
    QTemporaryDir m_dir;
    QByteArray m_old;
    bool m_wasSet = false;
};

#pragma once

#include <QDir>
#include <QTemporaryDir>

// A settings directory of the test's own: XDG_CONFIG_HOME points into a fresh
// temporary folder, so ZARN.INI and the COMn links land in <dir>/balo. The
// audit log goes there too (XDG_STATE_HOME), never into the user's own.
class TempConfig {
public:
    TempConfig()
    {
        m_old = qgetenv("XDG_CONFIG_HOME");
        m_oldState = qgetenv("XDG_STATE_HOME");
        qputenv("XDG_CONFIG_HOME", m_dir.path().toLocal8Bit());
        qputenv("XDG_STATE_HOME", (m_dir.path() + "/state").toLocal8Bit());
        QDir(m_dir.path()).mkpath("balo");
    }
    ~TempConfig()
    {
        qputenv("XDG_CONFIG_HOME", m_old);
        qputenv("XDG_STATE_HOME", m_oldState);
    }

    QString baloDir() const { return m_dir.path() + "/balo"; }
    QString iniPath() const { return baloDir() + "/ZARN.INI"; }
    QString auditLogPath() const { return m_dir.path() + "/state/balo/zarn.log"; }

private:
    QTemporaryDir m_dir;
    QByteArray m_old;
    QByteArray m_oldState;
};

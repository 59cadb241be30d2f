#pragma once

#include <QDir>
#include <QTemporaryDir>

// A settings directory of the test's own: XDG_CONFIG_HOME points into a fresh
// temporary folder, so ZARN.INI and the COMn links land in <dir>/balo.
class TempConfig {
public:
    TempConfig()
    {
        m_old = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", m_dir.path().toLocal8Bit());
        QDir(m_dir.path()).mkpath("balo");
    }
    ~TempConfig() { qputenv("XDG_CONFIG_HOME", m_old); }

    QString baloDir() const { return m_dir.path() + "/balo"; }
    QString iniPath() const { return baloDir() + "/ZARN.INI"; }

private:
    QTemporaryDir m_dir;
    QByteArray m_old;
};

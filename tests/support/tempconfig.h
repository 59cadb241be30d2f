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
        m_config.set(m_dir.path());
        m_state.set(m_dir.path() + "/state");
        QDir(m_dir.path()).mkpath("balo");
    }

    QString baloDir() const { return m_dir.path() + "/balo"; }
    QString iniPath() const { return baloDir() + "/ZARN.INI"; }
    QString auditLogPath() const { return m_dir.path() + "/state/balo/zarn.log"; }

private:
    // An unset variable goes back to unset: set to "" it would send the next
    // console in this process to the real folders of whoever runs the tests.
    class Variable {
    public:
        explicit Variable(const char* name)
            : m_name(name), m_wasSet(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name))
        { }
        ~Variable()
        {
            if (m_wasSet)
                qputenv(m_name, m_old);
            else
                qunsetenv(m_name);
        }
        void set(const QString& value) { qputenv(m_name, value.toLocal8Bit()); }

    private:
        const char* m_name;
        bool m_wasSet;
        QByteArray m_old;
    };

    QTemporaryDir m_dir;
    Variable m_config{"XDG_CONFIG_HOME"};
    Variable m_state{"XDG_STATE_HOME"};
};

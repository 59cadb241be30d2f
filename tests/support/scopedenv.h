#pragma once

#include <QByteArray>
#include <QtGlobal>

// Sets or unsets an environment variable for a scope, then puts back what was
// there: the old value, or no variable at all where there was none (an empty
// value is not the same as an unset one).
class ScopedEnv {
public:
    explicit ScopedEnv(const char* name)
        : m_name(name), m_wasSet(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name))
    { }
    ScopedEnv(const char* name, const QByteArray& value) : ScopedEnv(name) { set(value); }
    ~ScopedEnv()
    {
        if (m_wasSet)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // An empty value unsets the variable.
    void set(const QByteArray& value)
    {
        if (value.isEmpty())
            qunsetenv(m_name);
        else
            qputenv(m_name, value);
    }

private:
    const char* m_name;
    bool m_wasSet;
    QByteArray m_old;
};

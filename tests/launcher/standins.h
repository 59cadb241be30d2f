#pragma once

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>

// A temporary folder of stand-in programs: each is a small shell script that
// appends its name, and any arguments it got, as a line to a shared log file.
class StandIns {
public:
    StandIns() { QDir(m_root.path()).mkpath(QStringLiteral("bin")); }

    QString root() const { return m_root.path(); }
    QString binDir() const { return m_root.path() + QStringLiteral("/bin"); }
    QString logPath() const { return m_root.path() + QStringLiteral("/started.log"); }

    // A stand-in that logs `logName`, as file `fileName` in dir (binDir() by default).
    QString add(const QString& fileName, const QString& logName, QString dir = {},
                bool executable = true) const
    {
        if (dir.isEmpty())
            dir = binDir();
        QDir().mkpath(dir);
        const QString path = dir + u'/' + fileName;
        QFile script(path);
        if (!script.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return {};
        QTextStream(&script) << "#!/bin/sh\necho " << logName << " \"$@\" >> '" << logPath() << "'\n";
        QFileDevice::Permissions permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
        if (executable)
            permissions |= QFileDevice::ExeOwner;
        script.setPermissions(permissions);
        return path;
    }
    QString add(const QString& name) const { return add(name, name); }

    // One entry per start, in the order in which the stand-ins wrote them.
    QStringList log() const
    {
        QFile file(logPath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromLocal8Bit(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }
    void clearLog() const { QFile::remove(logPath()); }

private:
    QTemporaryDir m_root;
};

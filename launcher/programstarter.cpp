#include "programstarter.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>

namespace {

// The exact name in any of dirs, then the lower-case name; empty when neither.
QString findIn(const QStringList& dirs, const QString& name)
{
    if (dirs.isEmpty())
        return {}; // findExecutable would fall back to PATH and the working directory
    for (const QString& candidate : {name, name.toLower()}) {
        const QString path = QStandardPaths::findExecutable(candidate, dirs);
        if (!path.isEmpty())
            return path;
    }
    return {};
}

} // namespace

ProgramStarter::ProgramStarter(QString ownDir, QStringList pathDirs)
    : m_ownDir(std::move(ownDir)), m_pathDirs(std::move(pathDirs))
{ }

ProgramStarter ProgramStarter::forThisProgram()
{
    return ProgramStarter(QCoreApplication::applicationDirPath(), pathDirsOf(qEnvironmentVariable("PATH")));
}

QStringList ProgramStarter::pathDirsOf(const QString& pathVariable)
{
    // The current directory is deliberately never searched, not even through an
    // empty or relative PATH entry: whatever lies in the folder one happens to
    // stand in must not run under the name of one of our trusted programs.
    QStringList dirs;
    for (const QString& entry : pathVariable.split(QDir::listSeparator(), Qt::SkipEmptyParts)) {
        if (QDir::isAbsolutePath(entry))
            dirs << entry;
    }
    return dirs;
}

QString ProgramStarter::locate(const QString& name) const
{
    // The programs beside the launcher belong with it: a program of the same
    // name elsewhere on PATH, in either spelling, must not stand in for them.
    const QStringList ownDirs = QDir::isAbsolutePath(m_ownDir) ? QStringList{m_ownDir} : QStringList();
    const QString own = findIn(ownDirs, name);
    return own.isEmpty() ? findIn(m_pathDirs, name) : own;
}

bool ProgramStarter::start(const QString& name) const
{
    const QString path = locate(name);
    // Straight to the program, never through a shell: startDetached also lets
    // the process go, so it leaves no zombie and outlives the launcher.
    return !path.isEmpty() && QProcess::startDetached(path, {});
}

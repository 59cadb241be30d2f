#include "programstarter.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>

ProgramStarter::ProgramStarter(QStringList searchDirs) : m_searchDirs(std::move(searchDirs)) {}

ProgramStarter ProgramStarter::forThisProgram()
{
    return ProgramStarter(searchDirsOf(QCoreApplication::applicationDirPath(),
                                       qEnvironmentVariable("PATH")));
}

QStringList ProgramStarter::searchDirsOf(const QString& ownDir, const QString& pathVariable)
{
    // The current directory is deliberately never searched, not even through an
    // empty or relative PATH entry: whatever lies in the folder one happens to
    // stand in must not run under the name of one of our trusted programs.
    QStringList dirs;
    const QStringList pathEntries = pathVariable.split(QDir::listSeparator(), Qt::SkipEmptyParts);
    for (const QString& entry : QStringList{ownDir} + pathEntries) {
        if (QDir::isAbsolutePath(entry))
            dirs << entry;
    }
    return dirs;
}

QString ProgramStarter::locate(const QString& name) const
{
    if (m_searchDirs.isEmpty())
        return {}; // findExecutable would fall back to PATH and the working directory
    for (const QString& candidate : {name, name.toLower()}) {
        const QString path = QStandardPaths::findExecutable(candidate, m_searchDirs);
        if (!path.isEmpty())
            return path;
    }
    return {};
}

bool ProgramStarter::start(const QString& name) const
{
    const QString path = locate(name);
    // Straight to the program, never through a shell: startDetached also lets
    // the process go, so it leaves no zombie and outlives the launcher.
    return !path.isEmpty() && QProcess::startDetached(path, {});
}

#include "windirs.h"

#include <QDir>
#include <QFileInfo>

namespace {

// An unset, empty or relative XDG_CONFIG_HOME means the default ~/.config, as
// the XDG base directory rules say.
QString configHome()
{
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return xdg;
    return QDir::homePath() + QStringLiteral("/.config");
}

} // namespace

namespace WinDirs {

QString windowsDirectory()
{
    const QString directory = configHome() + QStringLiteral("/balo");
    // A folder we cannot create shows up later as a settings file we cannot write;
    // the path is still the right answer.
    QDir().mkpath(directory);
    return directory;
}

QString comPortDevice(qint64 comNumber)
{
    if (comNumber < 1)
        return {};
    const QString link = windowsDirectory() + QStringLiteral("/COM%1").arg(comNumber);
    // A dangling link is still the user's choice: opening it reports the missing device.
    const QFileInfo info(link);
    if (info.exists() || info.isSymLink())
        return link;
    return QStringLiteral("/dev/ttyS%1").arg(comNumber - 1);
}

QString currentDirectory()
{
    return QDir::currentPath();
}

} // namespace WinDirs

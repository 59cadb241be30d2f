/*
 * Redirects a command to the files, line and identity of a gateway before it runs.
 * useGatewaySite() reads the gateway's site, points the XDG variables at its directories and fills
 * in options the command line left open. Changing to the owner of the state directory is the last
 * step, so the site is read with the rights zarnctl was started with.
 */
#include "sitecommand.h"

#include "gatewaysite.h"
#include "linerun.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Does nothing unless run as root on a directory that exists and belongs to another user.
std::optional<int> becomeOwnerOf(const QString& dir, const Output& output)
{
    struct stat info { };
    if (::geteuid() != 0 || ::stat(QFile::encodeName(dir).constData(), &info) != 0 || info.st_uid == 0)
        return std::nullopt;
    const passwd* user = ::getpwuid(info.st_uid);
    if (!user)
        return usageError(output,
                          QStringLiteral("%1 belongs to user %2, which has no entry in the user database")
                              .arg(dir)
                              .arg(info.st_uid));
    const QString name = QString::fromLocal8Bit(user->pw_name);
    // The order matters: once setuid() has given up root, the groups can no longer be changed.
    if (::initgroups(user->pw_name, user->pw_gid) != 0 || ::setgid(user->pw_gid) != 0
        || ::setuid(user->pw_uid) != 0)
        return usageError(output, QStringLiteral("cannot run as %1, the owner of %2: %3")
                                      .arg(name, dir, QString::fromLocal8Bit(std::strerror(errno))));
    output.note(QStringLiteral("running as %1, the owner of %2").arg(name, dir));
    return std::nullopt;
}

} // namespace

std::optional<int> useGatewaySite(CommandLine& line, const Output& output)
{
    if (line.save)
        return usageError(output,
                          QStringLiteral("--save and --site exclude each other: a gateway's ZARN.INI is "
                                         "read, never written"));
    QString error;
    line.gateway = GatewaySite::read(line.site, &error);
    if (!line.gateway)
        return usageError(output, error);
    const GatewaySite& site = *line.gateway;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(site.configHome()));
    qputenv("XDG_STATE_HOME", QFile::encodeName(site.stateHome()));
    // The line is taken as a whole: a --port or --device on the command line keeps out the
    // gateway's port, device and RS-485 setting alike.
    if (!line.port && line.device.isEmpty() && (site.port || !site.device.isEmpty())) {
        line.port = site.port;
        line.device = site.device;
        line.lineFromGateway = true;
        line.rs485 = line.rs485 || site.rs485;
    }
    if (!line.speed)
        line.speed = site.speed;
    // The number comes only together with the gateway's dialing; a --dial on the command line
    // keeps its own.
    if (!line.dial && site.dial) {
        line.dial = true;
        line.dialNumber = site.dialNumber;
    }
    // The formats in use, for the signs the gateway serves.
    const bool showFormats = line.command == u"formats" && line.arguments.isEmpty();
    // idsGiven stays false, so later code can still tell that the user named no IDs.
    if (showFormats && !line.idsGiven && site.servedIds) {
        line.ids.clear();
        for (int id = 0; id < Protocol::kSignIdCount; ++id)
            if ((*site.servedIds)[size_t(id)])
                line.ids << id;
    }
    return becomeOwnerOf(site.stateDir, output);
}

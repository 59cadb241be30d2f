/*
 * Works out which settings and which line a run uses, and opens that line. chooseLine() turns
 * options and settings into a LineChoice, from which SignLine sets up its port; SignLine::open()
 * then takes the line lock and the device, retrying while the line is busy if a wait was allowed.
 * The busy checks open the device briefly without keeping it, and leave network ports out, because
 * a local opening tells nothing about those.
 */
#include "site.h"

#include "exception.h"
#include "linelock.h"
#include "netport.h"
#include "utility.h"
#include "windirs.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// A busy line is looked at again after these pauses, the first short, as most
// jobs that hold a line take well under a second.
constexpr int kFirstPauseMs = 50;
// With the doubling in open(), the pauses run 50, 100, 200, 400, 800 and then 1000 ms.
constexpr int kLongestPauseMs = 1000;

int openQuietly(const QString& device)
{
    // O_NONBLOCK keeps the opening from waiting for a carrier, and O_NOCTTY keeps the device from
    // becoming the controlling terminal of zarnctl.
    return ::open(QFile::encodeName(device).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// A serial driver that knows no UART at this address reports the type unknown;
// a terminal without the request (a pseudo-terminal, a USB adapter's driver
// that lacks it) is taken as a port.
bool hasUart(int fd)
{
    serial_struct info{};
    if (::ioctl(fd, TIOCGSERIAL, &info) != 0)
        return true;
    return info.type != PORT_UNKNOWN;
}

} // namespace

void readSiteSettings(SiteSettings& site)
{
    // The directory is set first, as path() is worked out from these settings. fileExists comes
    // before the reading, which may throw, so it holds even then.
    site.settings.WindowsDirectory = WinDirs::windowsDirectory();
    site.fileExists = QFileInfo::exists(site.path());
    ReadSettings(site.settings);
}

VerifyDefault verifyDefault(const SiteSettings& site)
{
    QString value;
    QString where;
    // The variable counts as soon as it is set: set but empty, it turns verifying off and VERIFY
    // in ZARN.INI is not looked at.
    if (qEnvironmentVariableIsSet("ZARNCTL_VERIFY")) {
        value = qEnvironmentVariable("ZARNCTL_VERIFY").trimmed();
        where = QStringLiteral("ZARNCTL_VERIFY");
    } else if (site.fileExists) {
        value = Utility::ReadIniString(QStringLiteral("zarnctl"), QStringLiteral("VERIFY"), QString(),
                                       site.path())
                    .trimmed();
        where = QStringLiteral("VERIFY in the [zarnctl] section of %1").arg(site.path());
    }
    VerifyDefault verify;
    if (value == u"1")
        verify.on = true;
    else if (!value.isEmpty() && value != u"0")
        verify.refusal = QStringLiteral("%1: \"%2\" is not 0 or 1").arg(where, value);
    return verify;
}

QString comRule(qint64 com)
{
    const QString dir = WinDirs::windowsDirectory();
    const QString name = QStringLiteral("COM%1").arg(com);
    const QString device = WinDirs::comPortDevice(com);
    const QFileInfo info(device);
    if (device.isEmpty())
        return QStringLiteral("%1 names no port").arg(name);
    // Tested before the plain link, so that a link to a network port is described by its URL.
    const QString url = networkPortBehind(device);
    if (!url.isEmpty())
        return QStringLiteral("%1 is the link %1 in %2 (to the network port %3)").arg(name, dir, url);
    if (info.isSymLink())
        return QStringLiteral("%1 is the link %1 in %2 (to %3)").arg(name, dir, info.symLinkTarget());
    if (device.startsWith(dir))
        return QStringLiteral("%1 is the file %2").arg(name, device);
    return QStringLiteral("%1 is %2, as there is no link %1 in %3").arg(name, device, dir);
}

LineChoice chooseLine(const CommandLine& line, const SiteSettings& site)
{
    LineChoice choice;
    // A device given by path wins over a port number. com stays empty then, and SignLine tells the
    // two cases apart by it.
    if (!line.device.isEmpty()) {
        choice.portName = line.device;
        choice.device = absolutePortName(line.device);
        choice.reason =
            line.lineFromGateway
                ? QStringLiteral("%1, from --device in %2").arg(choice.device, line.gateway->confFile)
                : QStringLiteral("%1, given by --device").arg(choice.device);
        return choice;
    }
    // PORT in ZARN.INI counts from 0 and --port from 1, so PORT=0 means COM1. The widening comes
    // before the addition, so the largest int does not overflow.
    const qint64 com = line.port ? qint64(*line.port) : qint64(site.settings.PortIndex) + 1;
    choice.com = com;
    choice.portName = QStringLiteral("COM%1").arg(com);
    choice.device = WinDirs::comPortDevice(com);
    QString from;
    // Asked before line.port, which is also set when the number comes from the gateway's options.
    if (line.lineFromGateway)
        from = QStringLiteral("from --port in %1").arg(line.gateway->confFile);
    else if (line.port)
        from = QStringLiteral("given by --port");
    else if (site.fileExists)
        from = QStringLiteral("from PORT=%1 in %2").arg(site.settings.PortIndex).arg(site.path());
    else
        from = QStringLiteral("the default port");
    choice.reason = QStringLiteral("%1, %2; %3").arg(choice.portName, from, comRule(com));
    return choice;
}

QString serialPortProblem(const QString& device)
{
    // Only a connection can tell: the job's own says why, if it fails.
    if (!networkPortBehind(device).isEmpty())
        return {};
    if (!QFileInfo::exists(device))
        return QStringLiteral("no such device");
    const int fd = openQuietly(device);
    // EBUSY shows that the device is there and in use, so it is no problem here; other errors are
    // returned in the system's words.
    if (fd < 0)
        return errno == EBUSY ? QString() : QString::fromLocal8Bit(std::strerror(errno));
    const bool serial = ::isatty(fd) && hasUart(fd);
    ::close(fd);
    return serial ? QString() : QStringLiteral("not a serial port");
}

bool deviceIsBusy(const QString& device)
{
    if (!networkPortBehind(device).isEmpty())
        return false;
    const int fd = openQuietly(device);
    if (fd < 0)
        return errno == EBUSY;
    ::close(fd);
    return false;
}

bool lineIsBusy(const QString& device)
{
    if (!networkPortBehind(device).isEmpty())
        return false;
    LineLock lock;
    // A lock refused without an error text is held by another program. With an error text the lock
    // says nothing about use, so the device itself is asked.
    if (!lock.tryAcquire(device) && lock.error().isEmpty())
        return true;
    return deviceIsBusy(device);
}

SignLine::SignLine(const LineChoice& choice, qint32 baud) : m_device(choice.device)
{
    if (choice.com) {
        m_port.setComNumber(*choice.com);
    } else {
        m_port.setDevicePath(choice.device);
        m_signPort.setPortName(choice.portName);
    }
    m_port.setBaud(baud);
}

// Tries at least once, and checks the time only after a failed try. With a wait of 200 ms the
// tries come at about 0, 50, 150 and 200 ms, the last pause being cut to the 50 ms left; then the
// error names the 0.2 s waited.
void SignLine::open(std::optional<int> waitMs)
{
    const QDeadlineTimer deadline(waitMs.value_or(0));
    int pauseMs = kFirstPauseMs;
    for (;;) {
        try {
            // The lock comes before the device, so a program that respects the lock is not
            // disturbed by an opening. The busy test below relies on this order.
            m_signPort.claim();
            m_port.setOpen(true);
            return;
        } catch (const EPortError& error) {
            // The lock may be ours already, when the device itself refused us. A
            // network server busy with another client closes our connection at once.
            const bool busy = m_port.isNetwork()       ? m_port.turnedAway()
                              : m_signPort.holdsLine() ? deviceIsBusy(m_device)
                                                       : lineIsBusy(m_device);
            // Waiting helps only against a busy line. Other causes, such as a missing device, are
            // passed on at once, as is a first failure when no wait was asked for.
            if (!waitMs || !busy)
                throw;
            if (deadline.hasExpired())
                throw EPortError(QStringLiteral("%1, still after waiting %2 s")
                                     .arg(QString::fromUtf8(error.what()))
                                     .arg(*waitMs / 1000.0));
        }
        QThread::msleep(ulong(std::clamp<qint64>(deadline.remainingTime(), 0, pauseMs)));
        pauseMs = std::min(pauseMs * 2, kLongestPauseMs);
    }
}

// The file name is cut from the path, so DIR/ZARN.INI gives DIR/guards.conf.
QString guardsPath(const SiteSettings& site)
{
    return QFileInfo(site.path()).absolutePath() + QStringLiteral("/guards.conf");
}

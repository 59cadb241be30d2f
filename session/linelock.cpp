#include "linelock.h"

#include "textescape.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// A COMn link and its device, or two links to one device, are one line.
QString resolvedDevice(const QString& devicePath)
{
    const QString target = QFileInfo(devicePath).canonicalFilePath();
    return target.isEmpty() ? devicePath : target;
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// One line of /proc/locks: "1: FLOCK  ADVISORY  WRITE 4242 00:1b:3 0 EOF", the
// file's device as major:minor in hexadecimal, then its inode. Waiters ("1: ->
// FLOCK ...") hold nothing.
std::optional<qint64> flockHolderPid(const QByteArray& line, const struct stat& file)
{
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() < 6 || fields[1] != "FLOCK")
        return std::nullopt;
    const QList<QByteArray> place = fields[5].split(':');
    if (place.size() != 3)
        return std::nullopt;
    bool majorOk = false;
    bool minorOk = false;
    bool inodeOk = false;
    const uint fileMajor = place[0].toUInt(&majorOk, 16);
    const uint fileMinor = place[1].toUInt(&minorOk, 16);
    const qulonglong inode = place[2].toULongLong(&inodeOk);
    if (!majorOk || !minorOk || !inodeOk || fileMajor != major(file.st_dev) || fileMinor != minor(file.st_dev)
        || inode != file.st_ino)
        return std::nullopt;
    bool pidOk = false;
    const qint64 pid = fields[4].toLongLong(&pidOk);
    // A holder outside this process's view of the system is listed without a usable pid.
    return pidOk && pid > 0 ? std::optional<qint64>(pid) : std::nullopt;
}

// The program's name as it set it itself, so escaped before anyone prints it.
QString programName(qint64 pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return {};
    QByteArray name = comm.readAll();
    if (name.endsWith('\n'))
        name.chop(1);
    return TextEscape::text(QString::fromUtf8(name));
}

} // namespace

LineLock::~LineLock()
{
    release();
}

bool LineLock::tryAcquire(const QString& devicePath)
{
    const QString device = resolvedDevice(devicePath);
    if (isHeld() && device == m_device)
        return true;
    release();
    m_error.clear();
    // Read-only is enough for a lock; no controlling terminal, no wait for a carrier.
    const int fd =
        ::open(QFile::encodeName(device).constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // A terminal another program opened exclusively takes no second opening:
        // the line is busy, not broken.
        if (errno != EBUSY)
            m_error = QStringLiteral("cannot open %1 to lock the line: %2").arg(device, systemError(errno));
        return false;
    }
    return lock(fd, device);
}

bool LineLock::tryAcquire(const QString& devicePath, int openDescriptor)
{
    const QString device = resolvedDevice(devicePath);
    if (isHeld() && device == m_device)
        return true;
    release();
    m_error.clear();
    const int fd = ::fcntl(openDescriptor, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        m_error = QStringLiteral("cannot lock the line %1: %2").arg(device, systemError(errno));
        return false;
    }
    return lock(fd, device);
}

bool LineLock::lock(int fd, const QString& device)
{
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error != EWOULDBLOCK)
            m_error = QStringLiteral("cannot lock the line %1: %2").arg(device, systemError(error));
        return false;
    }
    m_fd = fd;
    m_device = device;
    return true;
}

void LineLock::release()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_device.clear();
}

std::optional<LineHolder> LineLock::holder(const QString& devicePath)
{
    struct stat file { };
    if (::stat(QFile::encodeName(devicePath).constData(), &file) != 0)
        return std::nullopt;
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Read whole: a proc file has no size to read up to.
    for (const QByteArray& line : locks.readAll().split('\n')) {
        if (const std::optional<qint64> pid = flockHolderPid(line, file))
            return LineHolder{*pid, programName(*pid)};
    }
    return std::nullopt;
}

QString LineLock::busyText(const QString& devicePath)
{
    return busyText(holder(devicePath));
}

QString LineLock::busyText(const std::optional<LineHolder>& holder)
{
    if (!holder)
        return QStringLiteral("busy (another program holds the line)");
    if (holder->program.isEmpty())
        return QStringLiteral("busy (pid %1 holds the line)").arg(holder->pid);
    return QStringLiteral("busy (%1 pid %2 holds the line)").arg(holder->program).arg(holder->pid);
}

#include "linelock.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString lockDirectory()
{
    static const QString dir =
        ::access("/run/lock", W_OK) == 0 ? QStringLiteral("/run/lock") : QStringLiteral("/tmp");
    return dir;
}

// A COMn link and its device, or two links to one device, must meet at one lock.
QString resolvedDevice(const QString& devicePath)
{
    const QString target = QFileInfo(devicePath).canonicalFilePath();
    return target.isEmpty() ? devicePath : target;
}

} // namespace

LineLock::~LineLock()
{
    release();
}

QString LineLock::lockFilePath(const QString& devicePath)
{
    QString name = resolvedDevice(devicePath);
    name.replace(u'/', u'_');
    return lockDirectory() + QStringLiteral("/balo-line") + name + QStringLiteral(".lock");
}

bool LineLock::tryAcquire(const QString& devicePath)
{
    const QString device = resolvedDevice(devicePath);
    if (isHeld() && device == m_device)
        return true;
    release();
    m_error.clear();
    const QByteArray path = QFile::encodeName(lockFilePath(device));
    // Readable and writable for everyone, so that another user's program can
    // take the lock once this one is gone.
    const mode_t oldMask = ::umask(0);
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ::umask(oldMask);
    if (fd < 0) {
        m_error = QStringLiteral("cannot make the line lock %1: %2")
                      .arg(QFile::decodeName(path), QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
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

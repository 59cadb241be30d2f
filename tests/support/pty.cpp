/*
 * Opens a pseudo-terminal pair, sets it to raw mode and gives the slave a private name that
 * linkAs() can point to. The master does not block: the reading and writing methods poll it and
 * let the Qt event loop turn while they wait, so a program under test in the same process can keep
 * working.
 */
#include "pty.h"

#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

PtyPeer::PtyPeer()
{
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0)
        qFatal("PtyPeer: no pseudo-terminal");
    m_slavePath = QString::fromLocal8Bit(ptsname(m_master));
    // Holding the slave open keeps the master readable while the program under
    // test closes and reopens its side.
    m_slaveKeepAlive = ::open(m_slavePath.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Programs the test starts must not inherit either end: a copy of the master
    // in a child would keep the device alive after the peer has gone.
    fcntl(m_master, F_SETFD, FD_CLOEXEC);
    // In its default mode a terminal echoes input and translates line ends, which would send the
    // test's own bytes back to it.
    termios raw{};
    tcgetattr(m_slaveKeepAlive, &raw);
    cfmakeraw(&raw);
    tcsetattr(m_slaveKeepAlive, TCSANOW, &raw);

    // mkdtemp replaces the X characters in place, so dir then holds the real path. If it fails,
    // m_ownName stays empty and the check below ends the test.
    QByteArray dir = QDir::tempPath().toLocal8Bit() + "/ptypeer.XXXXXX";
    if (mkdtemp(dir.data()))
        m_ownName = QString::fromLocal8Bit(dir) + "/tty";
    if (m_ownName.isEmpty() || QFile::link(m_slavePath, m_ownName) == false)
        qFatal("PtyPeer: no private name for the device");
}

PtyPeer::~PtyPeer()
{
    // The name goes before the descriptors close, so links made by linkAs() lead nowhere by the
    // time the device number can be given out again.
    QFile::remove(m_ownName);
    QDir().rmdir(QFileInfo(m_ownName).path());
    if (m_slaveKeepAlive >= 0)
        ::close(m_slaveKeepAlive);
    if (m_master >= 0)
        ::close(m_master);
}

bool PtyPeer::linkAs(const QString& linkPath) const
{
    // symlink() fails if the name exists, so an old link is removed first.
    QFile::remove(linkPath);
    return ::symlink(m_ownName.toLocal8Bit().constData(), linkPath.toLocal8Bit().constData()) == 0;
}

termios PtyPeer::lineSettings() const
{
    // The settings belong to the device, not to one descriptor, so this one shows what the program
    // set through its own.
    termios settings{};
    tcgetattr(m_slaveKeepAlive, &settings);
    return settings;
}

speed_t PtyPeer::lineSpeed() const
{
    const termios settings = lineSettings();
    // Compare the result with a constant such as B9600, not with a plain number.
    return cfgetospeed(&settings);
}

void PtyPeer::write(const QByteArray& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        // A write may take just part of the bytes, or none while the terminal's buffer is full;
        // the loop then waits and goes on from done.
        ssize_t n = ::write(m_master, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0)
            done += n;
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            return;
        else
            QTest::qWait(1);
    }
}

QByteArray PtyPeer::readAvailable()
{
    QByteArray out;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(m_master, buffer, sizeof buffer);
        if (n <= 0)
            break;
        out.append(buffer, n);
    }
    return out;
}

// May return more than count, since each read takes whatever is there, and less when the time runs
// out.
QByteArray PtyPeer::readExactly(int count, int timeoutMs)
{
    QByteArray out;
    QElapsedTimer clock;
    clock.start();
    while (out.size() < count && clock.elapsed() < timeoutMs) {
        out += readAvailable();
        if (out.size() < count)
            QTest::qWait(2);
    }
    return out;
}

QByteArray PtyPeer::readFor(int ms)
{
    QByteArray out;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        out += readAvailable();
        QTest::qWait(2);
    }
    // The last read picks up bytes that came during the final wait.
    return out + readAvailable();
}

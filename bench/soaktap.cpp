/*
 * Relays bytes both ways between a pseudo-terminal, offered to the console through a link, and the
 * sign's device, and keeps a copy of each direction. The constructor sets up the pseudo-terminal;
 * connectSign opens the device and starts the thread that runs the relay loop. That thread appends
 * to the copies while callers measure or take them, so m_mutex guards both.
 */
#include "soaktap.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Without raw mode the terminal driver could echo bytes, translate line ends or hold input back
// until a line is complete.
void makeRaw(int fd)
{
    termios raw{};
    if (tcgetattr(fd, &raw) == 0) {
        cfmakeraw(&raw);
        tcsetattr(fd, TCSANOW, &raw);
    }
}

// Both descriptors are non-blocking, so a write may be partial or find the buffer full: if 60 of
// 102 bytes go out, the loop goes on with the other 42.
bool writeAll(int fd, const char* bytes, ssize_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size_t(size));
        if (n > 0) {
            bytes += n;
            size -= n;
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        } else {
            ::usleep(500);
        }
    }
    return true;
}

} // namespace

LineTap::LineTap()
{
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0)
        qFatal("LineTap: no pseudo-terminal");
    m_slavePath = QString::fromLocal8Bit(ptsname(m_master));
    // Held open so that the console may close and reopen its side without the
    // master seeing a hang-up.
    m_slaveKeepAlive = ::open(QFile::encodeName(m_slavePath).constData(), O_RDWR | O_NOCTTY);
    makeRaw(m_slaveKeepAlive);
}

LineTap::~LineTap()
{
    // The thread must have ended before the descriptors it uses are closed; the 20 ms poll timeout
    // lets it notice the flag on a silent line.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    for (int fd : {m_sign, m_slaveKeepAlive, m_master})
        if (fd >= 0)
            ::close(fd);
}

bool LineTap::connectSign(const QString& signDevice)
{
    m_sign = ::open(QFile::encodeName(signDevice).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (m_sign < 0)
        return false;
    makeRaw(m_sign);
    // Call this once only: assigning to a std::thread that is still joinable terminates the
    // program.
    m_thread = std::thread([this] { run(); });
    return true;
}

bool LineTap::linkConsoleAs(const QString& linkPath) const
{
    // QFile::link does not replace an existing name.
    QFile::remove(linkPath);
    return QFile::link(m_slavePath, linkPath);
}

void LineTap::run()
{
    pollfd fds[2] = {{m_master, POLLIN, 0}, {m_sign, POLLIN, 0}};
    while (!m_stop) {
        if (::poll(fds, 2, 20) <= 0)
            continue;
        const bool consoleSpoke = fds[0].revents & POLLIN && pass(m_master, m_sign, m_toSign);
        const bool signSpoke = fds[1].revents & POLLIN && pass(m_sign, m_master, m_toConsole);
        // A hang-up without data would make poll return at once, again and again.
        if (!consoleSpoke && !signSpoke)
            ::usleep(2000);
    }
}

bool LineTap::pass(int from, int to, QByteArray& copy)
{
    char buffer[4096];
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n <= 0)
        return false;
    {
        // Recorded before being forwarded, so whoever sees the receiver react already finds the
        // bytes in the copy.
        std::lock_guard lock(m_mutex);
        copy.append(buffer, n);
    }
    return writeAll(to, buffer, n);
}

qsizetype LineTap::toSignSize() const
{
    std::lock_guard lock(m_mutex);
    return m_toSign.size();
}

qsizetype LineTap::toConsoleSize() const
{
    std::lock_guard lock(m_mutex);
    return m_toConsole.size();
}

QByteArray LineTap::takeToSign()
{
    std::lock_guard lock(m_mutex);
    // Taking and emptying under one lock leaves each byte to exactly one take.
    return std::exchange(m_toSign, {});
}

QByteArray LineTap::takeToConsole()
{
    std::lock_guard lock(m_mutex);
    return std::exchange(m_toConsole, {});
}

#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QList>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// systemd's end of the notify socket (sd_notify(3)): a datagram socket that a
// test names in NOTIFY_SOCKET, and every message that arrives on it, with the
// time it came. It reads on a thread of its own, so it hears (or hears
// nothing) while the test's own event loop is blocked.
class NotifySocket {
public:
    using Clock = std::chrono::steady_clock;
    struct Message {
        Clock::time_point at;
        QByteArray text;
    };

    NotifySocket()
    {
        m_path = m_dir.filePath(QStringLiteral("notify")).toLocal8Bit();
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        qstrncpy(address.sun_path, m_path.constData(), sizeof address.sun_path);
        m_bound = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
                  && ::pipe(m_stop) == 0;
        if (m_bound)
            m_reader = std::thread([this] { readAll(); });
    }
    ~NotifySocket()
    {
        if (m_reader.joinable()) {
            (void)!::write(m_stop[1], "x", 1);
            m_reader.join();
        }
        for (int fd : {m_fd, m_stop[0], m_stop[1]})
            if (fd >= 0)
                ::close(fd);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool isBound() const { return m_bound; }
    QByteArray path() const { return m_path; }

    QList<Message> messages() const
    {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }
    // The messages that hold this assignment ("READY=1", "WATCHDOG=1").
    QList<Message> with(const QByteArray& field) const
    {
        QList<Message> found;
        for (const Message& message : messages())
            if (message.text.split('\n').contains(field))
                found << message;
        return found;
    }
    // Runs the caller's event loop until a message holds field; false on time-out.
    bool waitFor(const QByteArray& field, int count = 1, int timeoutMs = 10000) const
    {
        QDeadlineTimer deadline(timeoutMs);
        while (with(field).size() < count) {
            if (deadline.hasExpired())
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(5);
        }
        return true;
    }

private:
    void readAll()
    {
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        while (::poll(fds, 2, -1) >= 0 && !(fds[1].revents & POLLIN)) {
            if (!(fds[0].revents & POLLIN))
                continue;
            char buffer[4096];
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (got < 0)
                continue;
            std::lock_guard lock(m_mutex);
            m_messages.append({Clock::now(), QByteArray(buffer, int(got))});
        }
    }

    QTemporaryDir m_dir;
    QByteArray m_path;
    int m_fd = -1;
    int m_stop[2] = {-1, -1};
    bool m_bound = false;
    std::thread m_reader;
    mutable std::mutex m_mutex;
    QList<Message> m_messages;
};

#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <mutex>
#include <thread>

// A tap in the serial line between the console and the sign: a pseudo-terminal
// that the console opens as its COMn, and the sign's own device opened as the
// far end. A thread of its own passes every byte through at once, whatever the
// console's thread is doing, and keeps a copy of each direction for the checks.
class LineTap {
public:
    LineTap();
    ~LineTap();
    LineTap(const LineTap&) = delete;
    LineTap& operator=(const LineTap&) = delete;

    // Opens the sign's device (its COMn link) and starts passing bytes.
    bool connectSign(const QString& signDevice);
    // Makes linkPath (the console's COMn) a symlink to the tap's device.
    bool linkConsoleAs(const QString& linkPath) const;

    qsizetype toSignSize() const;
    qsizetype toConsoleSize() const;
    // What passed in that direction since the last call.
    QByteArray takeToSign();
    QByteArray takeToConsole();

private:
    void run();
    bool pass(int from, int to, QByteArray& copy);

    int m_master = -1;
    int m_slaveKeepAlive = -1;
    int m_sign = -1;
    QString m_slavePath;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    QByteArray m_toSign;
    QByteArray m_toConsole;
};

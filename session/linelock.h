#pragma once

#include <QString>

// One line, one writer: an advisory lock (flock) that ZARN, zarnctl and zarnd
// take for a serial device while they hold it. The lock file is
// /run/lock/balo-line<resolved device path with "/" as "_">.lock (in /tmp when
// /run/lock cannot be written), the same for every user and every environment,
// so ZARN on the desktop and zarnctl under cron meet there, and a COMn link and
// the device it points to take the same lock. The kernel
// drops the lock with the process, so a crash leaves no stale lock behind.
// QSerialPort's exclusive open alone is not enough: it does not hold against root.
class LineLock {
public:
    LineLock() = default;
    ~LineLock();
    LineLock(const LineLock&) = delete;
    LineLock& operator=(const LineLock&) = delete;

    // True when this object now holds the lock for device (again true when it
    // already did); false when another process holds it, or the lock file cannot
    // be made (then error() says why). Taking a different device gives back the old one.
    bool tryAcquire(const QString& devicePath);
    void release();
    bool isHeld() const { return m_fd >= 0; }
    QString device() const { return m_device; }
    QString error() const { return m_error; }

    static QString lockFilePath(const QString& devicePath);

private:
    int m_fd = -1;
    QString m_device;
    QString m_error;
};

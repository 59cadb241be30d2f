#pragma once

#include <QString>
#include <QtGlobal>
#include <optional>

// Who holds a line, as far as the system can tell.
struct LineHolder {
    qint64 pid = 0;  // the process that took the lock
    QString program; // its name (/proc/<pid>/comm, escaped); empty when it cannot be read
};

// One line, one writer: an advisory lock (flock) that ZARN, zarnctl and zarnd
// take on the serial device itself while they hold it. No lock file is made, so
// there is nothing another user could plant in a shared folder, point elsewhere
// with a link, or hold: only a process that may open the device can take its
// lock, and such a process may use the line anyway. A COMn link and the device
// it points to are one inode, so they take the same lock; the kernel drops the
// lock with the last descriptor, so a crash leaves no stale lock behind.
// QSerialPort's exclusive open alone is not enough: it does not hold against root.
//
// The lock is taken through a descriptor of the device: one of the lock's own
// (opened for reading, without becoming the controlling terminal, not waiting
// for a carrier), or the open port's own when the port is open already, since an
// exclusively opened terminal cannot be opened a second time.
class LineLock {
public:
    LineLock() = default;
    ~LineLock();
    LineLock(const LineLock&) = delete;
    LineLock& operator=(const LineLock&) = delete;

    // True when this object now holds the lock for the device (again true when
    // it already did). False when another process, or another LineLock, holds it
    // (error() empty: see holder() and busyText()), or when the device cannot be
    // opened for the lock (error() says why). Taking a different device gives
    // back the old one.
    bool tryAcquire(const QString& devicePath);
    // The same through openDescriptor, a descriptor of the device that is open
    // already (the serial port's own); the lock keeps a duplicate of it, so the
    // device stays open until release().
    bool tryAcquire(const QString& devicePath, int openDescriptor);
    void release();
    bool isHeld() const { return m_fd >= 0; }
    // The device path with links resolved, while held.
    QString device() const { return m_device; }
    QString error() const { return m_error; }

    // The process holding the lock of the device now, when the system lists it
    // (/proc/locks); none when the line is free, or busy without a lock of ours
    // (another program opened the device exclusively).
    static std::optional<LineHolder> holder(const QString& devicePath);
    // The one wording of a busy line: "busy (zarnd pid 4242 holds the line)",
    // "busy (pid 4242 holds the line)" when the program cannot be read, or
    // "busy (another program holds the line)" when the holder is not known.
    static QString busyText(const QString& devicePath);
    static QString busyText(const std::optional<LineHolder>& holder);

private:
    bool lock(int fd, const QString& device);

    int m_fd = -1;
    QString m_device;
    QString m_error;
};

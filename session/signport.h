#pragma once

#include "linelock.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class ComPort;

// The line as the sign session sees it: a write of a whole message and the bytes
// that come back. Implemented over ComPort for the programs, and by tests.
class SignPort : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Writes the whole message and returns once it has left the port (the
    // port's drain step), so that a pause that follows is quiet on the wire.
    // Bytes that arrived before the write, or while the message was leaving,
    // are handed on through received() before it returns: a reader can tell
    // them from the answer, which comes later. Raises (EPortError or
    // another std::exception) with the cause when the line cannot take it.
    virtual void write(const QByteArray& message) = 0;
    // The line's speed, for the time bytes take on the wire.
    virtual qint32 bitsPerSecond() const = 0;
    // "COM1" .. "COM4", or the device path (or URL) when the line was named by it.
    virtual QString portName() const = 0;
    // The device, or a network port's URL.
    virtual QString devicePath() const = 0;

    // A job's steps (the lock, the write, the audit log) share one look at the
    // device path between these two; a line whose device can move (a COMn link)
    // follows its links once per job rather than at every step.
    virtual void beginJob() { }
    virtual void endJob() { }

signals:
    // Bytes read from the line, in order.
    void received(const QByteArray& bytes);
    // The line ended by itself (a network server hung up, a device vanished):
    // nothing more will come on it until the next write opens it again. cause
    // names the port.
    void broken(const QString& cause);
};

// ComPort as a SignPort. Every write first makes sure this program holds the
// line's lock (see LineLock), so two programs never interleave on one line; the
// lock is taken as soon as the port opens and given back when it closes. A
// port on a network server has no device to lock: there the server keeps its
// port to one connection at a time, and holding the line is being connected.
class ComPortSignPort : public SignPort {
    Q_OBJECT
public:
    // ReadsLine: the adapter takes every received character off the port (with
    // getChar) and hands it on as received(). LeavesReading: someone else reads
    // the port (the main window's data-available handler), received() stays quiet.
    enum class Reading { ReadsLine, LeavesReading };

    ComPortSignPort(ComPort& port, Reading reading, QObject* parent = nullptr);
    ~ComPortSignPort() override;

    void write(const QByteArray& message) override;
    qint32 bitsPerSecond() const override;
    // "COMn" unless a name was set (a device given by path is named by its path).
    QString portName() const override;
    void setPortName(const QString& name) { m_portName = name; }
    // The device a COMn link leads to, as the audit log names it.
    QString devicePath() const override;
    void beginJob() override;
    void endJob() override;

    // Takes the line's lock for the port's device now; raises EPortError
    // ("COM1 (/dev/ttyUSB0): busy (zarnd pid 4242 holds the line)", see
    // LineLock::busyText) when another program holds it, or with the port's own
    // cause when the device does not open.
    void claim();
    bool holdsLine() const;

private:
    bool takeLock();
    QString label() const;
    void onOpenChanged(bool open);
    void onTriggerAvail(quint16 count);
    void handOnWaiting();

    ComPort& m_port;
    Reading m_reading;
    LineLock m_lock;
    QString m_portName;
};

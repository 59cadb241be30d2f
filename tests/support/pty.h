#pragma once

#include <QByteArray>
#include <QString>

#include <termios.h>

// A pseudo-terminal that plays the far end of a serial line in tests. The slave
// side is the device the program under test opens (directly or through a COMn
// link); the test reads and writes the master side.
class PtyPeer {
public:
    PtyPeer();
    ~PtyPeer();
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    QString devicePath() const { return m_slavePath; }
    // Makes linkPath a symlink to the device (e.g. <config>/balo/COM1). The link
    // goes through a name of this peer's own, which vanishes with the peer, as a
    // pulled-out adapter's device node does: the pseudo-terminal's own number may
    // be handed to another process at once, and a link to it would then reach that.
    bool linkAs(const QString& linkPath) const;

    // The terminal's settings as the program under test left them: speed, framing,
    // flow control. (A pseudo-terminal always reports 8 data bits and no parity.)
    termios lineSettings() const;
    speed_t lineSpeed() const;

    void write(const QByteArray& bytes);
    // What has arrived so far, without waiting.
    QByteArray readAvailable();
    // Keeps the Qt event loop running until count bytes have arrived in all (or the
    // time is up) and returns what arrived.
    QByteArray readExactly(int count, int timeoutMs = 5000);
    // Keeps the event loop running for the given time and returns what arrived.
    QByteArray readFor(int ms);

private:
    int m_master = -1;
    int m_slaveKeepAlive = -1;
    QString m_slavePath;
    QString m_ownName; // <private dir>/tty -> the slave device
};

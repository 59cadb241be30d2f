#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <optional>

class NetPort;
class QSerialPort;

// The serial port component: COMn at a given speed, 8 data bits, no parity, one
// stop bit, no flow control, DTR and RTS on where the device has them.
//
// The port may be on a network server instead (see NetPort): a --device given
// as rfc2217://HOST:PORT or tcp://HOST:PORT, or a COMn link that says so
// (ln -s rfc2217://10.1.2.3:4001 COM2). It then connects at open, sets the
// server's line (rfc2217), and its errors name the URL.
//
// Errors are raised as EPortError with a message that names the COM port, the
// device path and the cause (missing, busy, not a serial device, permission
// denied with its remedy, refused). The data-available event is emitted on
// the thread that owns the object (the user-interface thread); an exception that
// escapes a slot connected to it is dropped, as the console expects.
// Why a port did not open.
enum class PortFault { Missing, Busy, NotSerial, PermissionDenied, Refused };

// Who may read and write a device: its owner, its group and its mode.
struct DeviceAccess {
    QString owner;
    QString group;
    uint groupId = 0;
    uint mode = 0; // the permission bits, e.g. 0660
};

// The device behind path (links followed); nothing when it cannot be read.
std::optional<DeviceAccess> deviceAccessOf(const QString& path);

// What a user the device refused can do about it. Joining the device's group
// is suggested only when that group may read and write the device (and is not
// root's own): "The device belongs to the group dialout. Join it with ...".
// Otherwise it says who may use it: "The device belongs to root (group root,
// mode 0600): only root may use it." A device that cannot be examined gets no
// group suggested either.
QString permissionHint(const std::optional<DeviceAccess>& access);

// The cause as the user reads it. detail is PermissionDenied's hint
// (permissionHint) or Refused's explanation from the driver.
QString portFaultText(PortFault fault, const QString& detail = {});

// How long count characters take on a line of bitsPerSecond: ten bits each
// (start bit, eight data bits, stop bit), rounded up to whole milliseconds.
qint64 lineTimeMs(qint64 count, qint32 bitsPerSecond);

class ComPort : public QObject {
    Q_OBJECT
public:
    explicit ComPort(QObject* parent = nullptr);
    ~ComPort() override;

    // Any number is taken; one that names no device (0, negative, or past every
    // COMn a settings file can hold) makes opening fail as a missing device does.
    qint64 comNumber() const;
    // A new number on an open port closes it and opens the new one.
    void setComNumber(qint64 number);
    // A device named by its path takes the place of the COMn lookup (for
    // programs given --device); empty goes back to COMn. Applies at the next open.
    void setDevicePath(const QString& path);

    qint32 baud() const;
    // Applies at once to an open port.
    void setBaud(qint32 bitsPerSecond);

    bool isOpen() const;
    void setOpen(bool open);
    // Opens the port when it is closed, and first closes it when its device has
    // gone (hung up, or the COMn link now leads elsewhere): the next user of a
    // pulled-out adapter gets the adapter that is there now, or the reason why not.
    void ensureOpen();

    // On: putString opens a closed port first.
    bool autoOpen() const;
    void setAutoOpen(bool on);

    // RS-485 on a 2-wire line: the kernel's RS-485 mode (TIOCSRS485), in which
    // the driver switches the transmitter on for each send, is turned on at
    // every open (at once when open). Off: the device's mode is left as it is.
    void setRs485(bool on);
    bool rs485() const { return m_rs485; }
    // After an open with RS-485 asked for: empty when the kernel's mode is on,
    // otherwise why not ("COM1 (/dev/pts/3): the driver has no RS-485 mode
    // (...)"), which is no reason to refuse the port: many adapters switch by
    // themselves.
    QString rs485Problem() const { return m_rs485Problem; }

    // Hands the whole text to the device and drains it: returns once its last
    // byte has left the port, so that a pause that follows is silence on the wire.
    void putString(const QByteArray& text);
    // The drain step: returns once everything handed to the device has left the
    // port. For a device: Qt's buffer is handed to the driver, then the driver's
    // queue (TIOCOUTQ) and the UART's own (tcdrain) are waited for. Raises when
    // the line has not taken it within its time on the wire plus a margin; what
    // was not sent then is dropped, never sent later. Bytes that arrive
    // meanwhile are read (charReady) and announced afterwards, from the event
    // loop. A network port drains as near to this as its protocol lets it
    // (NetPort::drain).
    void drain();
    // Takes in, without waiting, what the device holds already: triggerAvail
    // and dataReceived run before this returns.
    void receiveWaiting();
    // After putString: how many of the characters waiting (charReady) came in
    // before its text had left the port, as far as the port can tell; they come
    // first. The others may be the answer to it. (A network port's server
    // acknowledges late, so there only what came before the drain counts.)
    int heardBeforeSent() const { return m_heardBeforeSent; }
    // The next received character; raises when none is waiting.
    char getChar();
    // How many received characters are waiting.
    int charReady() const;

    // The device path that comNumber() resolves to now.
    QString devicePath() const;
    // devicePath() with every link followed (the device node itself); the path
    // as it stands when it leads nowhere.
    QString deviceTarget() const;
    // Following the COMn link and the links behind it takes a dozen system
    // calls, and a job's steps ask for it many times (the lock, the check that
    // the device is still there, the audit log): pinned, devicePath() and
    // deviceTarget() answer from one resolution until unpinDevice(). Pinning
    // a pinned port keeps the resolution it has.
    void pinDevice();
    void unpinDevice();
    // The port is on a network server: devicePath() is a URL, or a link to one.
    bool isNetwork() const;
    // The last open of a network port failed because the server closed the
    // connection at once: busy with another client.
    bool turnedAway() const;
    // The open device's file descriptor (for a lock on the line), -1 when closed.
    int descriptor() const;

signals:
    // Received characters are waiting; count of them.
    void triggerAvail(quint16 count);
    // The port was opened or closed (also when the device vanished).
    void openChanged(bool open);
    // Each chunk as it arrives, before triggerAvail. A listener that only watches
    // the line (the modem) reads it here and leaves getChar to the port's owner.
    void dataReceived(const QByteArray& chunk);
    // putString has handed its text to the device.
    void written();
    // The open port closed by itself: its device vanished, or its network
    // server hung up. cause in a few words; openChanged(false) follows.
    void lost(const QString& cause);

private:
    void openDevice();
    void closeDevice();
    void dropUnsent();
    void openNetwork(const QString& url);
    void putNetwork(const QByteArray& text);
    void onReadyRead();
    void take(const QByteArray& chunk);
    void onNetworkEnded(const QString& cause);
    void announceLost(const QString& cause);
    void onErrorOccurred();
    void announce(const QByteArray& chunk);
    void applyBaud();
    void waitUntilSent();
    void drainDevice();
    void drainNetwork();
    int waitUntilTransmitted();
    void readArrivals();
    void applyRs485();
    [[noreturn]] void fail(const QString& what) const;
    QString portLabel() const;
    QString openFailureReason() const;
    bool deviceGone() const;
    QString resolvedTarget() const;

    QSerialPort* m_port = nullptr;
    NetPort* m_net = nullptr;
    QByteArray m_received;
    bool m_writing = false;
    qint64 m_comNumber = 1;
    QString m_fixedDevice;
    QString m_openedTarget; // the device node (or the URL) the open port was reached at
    struct PinnedDevice {
        QString path;
        QString target;
    };
    std::optional<PinnedDevice> m_pinned;
    qint32 m_baud = 9600;
    bool m_autoOpen = true;
    bool m_rs485 = false;
    QString m_rs485Problem;
    int m_heardBeforeSent = 0;
};

#pragma once

#include "telnetcodec.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class QTcpSocket;

// A serial port on a network server, named by a URL:
//   rfc2217://HOST:PORT  Telnet with the COM-PORT option: this end sets the
//                        server's line (speed, 8N1, no flow control).
//   tcp://HOST:PORT      a raw socket: the line is as the server set it.
struct NetAddress {
    enum class Kind { Rfc2217, Raw };
    Kind kind = Kind::Raw;
    QString host;
    quint16 port = 0;

    // "rfc2217://10.1.2.3:4001", "tcp://[::1]:4001".
    QString url() const;
};

// True when text names a network port (it starts with a scheme and "://"), not a device.
bool isNetworkPortName(const QString& text);
// The address a URL names; nothing, with the reason in error, when it is not one
// of ours ("no port number (1 to 65535) after the host").
std::optional<NetAddress> parseNetAddress(const QString& text, QString* error = nullptr);
// A port as a program was given it on its command line: a URL as it stands, a
// device's path made absolute.
QString absolutePortName(const QString& name);
// The URL that a port's path stands for: the path itself when it is one, or what
// the link at path says when that is one (ln -s rfc2217://10.1.2.3:4001 COM2);
// empty for a device.
QString networkPortBehind(const QString& path);

// The client end of a network serial port, on the thread's event loop.
//
// Received data is announced by received() as it arrives. open(), setBaud() and
// drain() wait, as a device's open and drain do; meanwhile data is still read
// and announced. Every operation that can fail returns the cause in a few
// words ("connection refused"), empty when it worked; the caller names the port.
class NetPort : public QObject {
    Q_OBJECT
public:
    static constexpr int kConnectTimeoutMs = 5000;
    // How long a Telnet server may take to answer the option and each setting.
    static constexpr int kAnswerTimeoutMs = 3000;
    // A raw server that turns a second user away does so at once, with a word
    // and a close; this long after connecting that is heard before any write.
    static constexpr int kRawSettleMs = 100;
    // Past the line time of what is being sent, the server has stopped taking data.
    static constexpr int kDrainMarginMs = 2000;

    explicit NetPort(QObject* parent = nullptr);
    ~NetPort() override;

    // Connects and, for rfc2217, sets the line to baud, 8N1, and waits until the
    // server has confirmed it.
    QString open(const NetAddress& address, quint32 baud);
    // Ends the connection; anything not yet taken by the server is dropped.
    void close();
    // Connected, and not ended by the server since.
    bool isOpen() const;
    // Looks at the connection now, reading what has come, and says whether it
    // has ended; the cause is then lostCause().
    bool hasEnded();
    QString lostCause() const { return m_lostCause; }
    // The last open() failed because the server ended the connection it had
    // just taken: how a server that is busy with another client says so.
    bool turnedAway() const { return m_turnedAway; }
    const NetAddress& address() const { return m_address; }

    // rfc2217: sets the server's speed now and waits for its confirmation. Raw:
    // only the speed the line's time is counted at.
    QString setBaud(quint32 baud);
    quint32 baud() const { return m_baud; }

    // Hands data to the connection; returns at once.
    QString write(const QByteArray& data);
    // Waits until the last byte written has left the server's serial port, as
    // near as the network lets us know: the server has acknowledged every byte
    // (the socket's send queue is empty), and the bytes' time on the line at its
    // speed has passed since. A server that stops taking data, or a connection
    // that ends on the way, fails it, saying how much the server had taken;
    // the connection is then closed, so that no rest can reach the line later.
    QString drain();

signals:
    void received(const QByteArray& data);
    // The server ended the connection (or it broke), with the cause.
    void ended(const QString& cause);

private:
    void onReadyRead();
    void onSocketEnded();
    void end(const QString& cause);
    QString connectFailure() const;
    QString negotiate(quint32 baud);
    QString confirmLine(quint32 baud);
    // Empty when the server has confirmed baud; otherwise what it did instead.
    QString speedProblem(quint32 baud) const;
    // Reads and answers the server until done() holds, the connection ends or ms pass.
    bool waitFor(const std::function<bool()>& done, int ms);
    void pause(int ms);
    qint64 unacknowledgedBytes() const;
    void sendRaw(const QByteArray& bytes);
    QString endedText() const;

    QTcpSocket* m_socket;
    NetAddress m_address;
    TelnetCodec m_codec;
    quint32 m_baud = 9600;
    bool m_open = false;
    QString m_lostCause;
    bool m_turnedAway = false;
    QByteArray m_lastWords;  // what the server said lately, shown when it hangs up
    qint64 m_pendingBytes = 0; // data handed over since the last drain
    qint64 m_pendingWire = 0;  // the same as it goes out (0xFF doubled)
};

/*
 * Drives a serial line behind a TCP connection, either as a raw byte stream or through a Telnet
 * codec that strips and answers the protocol. open() connects, then confirms the line or listens
 * briefly; write() queues data and adds to the pending counts, which drain() takes over and waits
 * out. Waits for answers and for time to pass run through waitFor(), which keeps reading the
 * socket, so data, codec replies and a hang-up are handled meanwhile. end() clears m_open and
 * records m_lostCause, so the waiting methods check m_open before they report a time-out.
 */
#include "netport.h"

#include "comport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QUrl>

#include <limits>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The server's last words before it hangs up, as many as are shown.
constexpr int kLastWords = 80;
// The system gives no signal when acknowledgements empty its send queue, so drain() looks again
// after this pause.
constexpr int kDrainPollMs = 1;

QString schemesText()
{
    return QStringLiteral("rfc2217://HOST:PORT (Telnet with RFC 2217) or tcp://HOST:PORT (a raw socket)");
}

// Where the link at path leads, as written in it (a URL is no file to resolve).
QString linkText(const QString& path)
{
    // readlink() adds no terminating zero, so its count sets the length; it fails on a path that
    // is no link, which gives an empty string.
    char target[4096];
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
    return n > 0 ? QFile::decodeName(QByteArray(target, n)) : QString();
}

// What the server said, printable and short, for the user to read in an error.
QString spokenText(const QByteArray& bytes)
{
    QString text;
    // Control and non-ASCII bytes become spaces, which simplified() merges and trims: "Port\r\nin
    // use\r\n" reads "Port in use".
    for (char c : bytes)
        text += c >= 0x20 && c < 0x7f ? QChar::fromLatin1(c) : QChar(u' ');
    return text.simplified();
}

// The time bytes take on the line, as the device port counts it.
int lineTimeMs(qint64 bytes, quint32 baud)
{
    // The "::" picks the global function; without it this one would call itself. A speed beyond
    // the qint32 range is held at the maximum so that it cannot turn negative.
    return int(::lineTimeMs(bytes, qint32(qMin<quint32>(baud, std::numeric_limits<qint32>::max()))));
}

// The values are bytes the server reported, so they may be out of range: parity 3 gives "even
// parity", parity 6 is past the table and gives "?", and stopBits 3 is shown as 1.5.
QString framingText(quint8 dataBits, quint8 parity, quint8 stopBits)
{
    static const char* const parities[] = {"?", "no parity", "odd parity", "even parity", "mark parity",
                                           "space parity"};
    const char* parityText = parity < std::size(parities) ? parities[parity] : "?";
    return QStringLiteral("%1 data bits, %2, %3 stop bits")
        .arg(dataBits)
        .arg(QLatin1String(parityText))
        .arg(stopBits == 3 ? QStringLiteral("1.5") : QString::number(stopBits));
}

} // namespace

QString NetAddress::url() const
{
    const QString scheme = kind == Kind::Rfc2217 ? QStringLiteral("rfc2217") : QStringLiteral("tcp");
    // QUrl::host() gives an IPv6 address without brackets; they are put back so that its colons
    // cannot be confused with the one before the port.
    const QString shownHost = host.contains(u':') ? QStringLiteral("[%1]").arg(host) : host;
    return QStringLiteral("%1://%2:%3").arg(scheme, shownHost).arg(port);
}

bool isNetworkPortName(const QString& text)
{
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    return scheme.match(text).hasMatch();
}

std::optional<NetAddress> parseNetAddress(const QString& text, QString* error)
{
    const auto refuse = [&](const QString& why) -> std::optional<NetAddress> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    const QUrl url(text, QUrl::StrictMode);
    NetAddress address;
    const QString scheme = url.scheme().toLower();
    if (scheme == u"rfc2217")
        address.kind = NetAddress::Kind::Rfc2217;
    else if (scheme == u"tcp")
        address.kind = NetAddress::Kind::Raw;
    else
        return refuse(QStringLiteral("not a kind of port this program knows; use %1").arg(schemesText()));
    if (!url.isValid() || url.host().isEmpty())
        return refuse(QStringLiteral("no host; use %1").arg(schemesText()));
    if (!url.userInfo().isEmpty() || (!url.path().isEmpty() && url.path() != u"/") || url.hasQuery()
        || url.hasFragment())
        return refuse(QStringLiteral("only a host and a port may follow %1://").arg(scheme));
    // QUrl::port() gives -1 when the URL names none, so this catches a missing port as well as
    // port 0.
    if (url.port() < 1)
        return refuse(QStringLiteral("no port number (1 to 65535) after the host"));
    address.host = url.host();
    address.port = quint16(url.port());
    return address;
}

QString absolutePortName(const QString& name)
{
    // absoluteFilePath() would take a URL for a relative path and put the current directory in
    // front of it.
    return isNetworkPortName(name) ? name : QFileInfo(name).absoluteFilePath();
}

QString networkPortBehind(const QString& path)
{
    if (isNetworkPortName(path))
        return path;
    // Just one step is read: a link to another link that holds a URL gives an empty result,
    // because the first target is a path.
    const QString target = linkText(path);
    return isNetworkPortName(target) ? target : QString();
}

// ---------------------------------------------------------------- NetPort

NetPort::NetPort(QObject* parent) : QObject(parent), m_socket(new QTcpSocket(this))
{
    connect(m_socket, &QTcpSocket::readyRead, this, &NetPort::onReadyRead);
    // Qt can report one loss through both disconnected and errorOccurred; both lead to end(),
    // which acts on the first alone.
    connect(m_socket, &QTcpSocket::disconnected, this, &NetPort::onSocketEnded);
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        // Our own waits that run out report a time-out; the connection is fine.
        if (error != QAbstractSocket::SocketTimeoutError)
            onSocketEnded();
    });
}

NetPort::~NetPort()
{
    // Cleared first so that a disconnect set off by abort() emits no ended() from an object being
    // destroyed.
    m_open = false;
    m_socket->abort();
}

QString NetPort::open(const NetAddress& address, quint32 baud)
{
    close();
    m_address = address;
    m_baud = baud;
    // Option states and a half-read command belong to one connection, so each new one starts with
    // a fresh codec.
    m_codec = TelnetCodec();
    m_lostCause.clear();
    m_lastWords.clear();
    m_turnedAway = false;
    m_socket->connectToHost(address.host, address.port);
    if (!m_socket->waitForConnected(kConnectTimeoutMs)) {
        // The cause is read before abort(), while the socket still holds the error of the failed
        // attempt.
        const QString why = connectFailure();
        m_socket->abort();
        return why;
    }
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // This must precede the waits below: with m_open false, waitFor() gives up at once and end()
    // ignores a server that hangs up.
    m_open = true;
    QString why;
    if (address.kind == NetAddress::Kind::Rfc2217)
        why = negotiate(baud);
    else
        pause(kRawSettleMs);
    // A server that serves one connection at a time turns the next away so.
    m_turnedAway = !m_open;
    // The flag is taken before the close() below, which clears m_open after any failure; otherwise
    // a wrong speed would look like a busy server.
    if (m_turnedAway)
        why = QStringLiteral("%1 at once (is another program connected to it?)").arg(m_lostCause);
    if (!why.isEmpty())
        close();
    return why;
}

QString NetPort::connectFailure() const
{
    switch (m_socket->error()) {
    case QAbstractSocket::ConnectionRefusedError:
        return QStringLiteral("connection refused (no server listens there)");
    case QAbstractSocket::HostNotFoundError:
        return QStringLiteral("host not found");
    case QAbstractSocket::SocketTimeoutError:
        return QStringLiteral("no answer to the connection within %1 s").arg(kConnectTimeoutMs / 1000);
    default:
        return QStringLiteral("cannot connect: %1").arg(m_socket->errorString());
    }
}

QString NetPort::negotiate(quint32 baud)
{
    sendRaw(m_codec.greeting());
    const bool answered =
        waitFor([this] { return m_codec.comPortAccepted() || m_codec.comPortRefused(); }, kAnswerTimeoutMs);
    // A lost connection also leaves answered false, so it is checked first to report the real
    // cause.
    if (!m_open)
        return m_lostCause;
    if (!answered)
        return QStringLiteral("the server took the connection but said nothing for %1 s (is it a Telnet "
                              "server with RFC 2217? A raw port is tcp://)")
            .arg(kAnswerTimeoutMs / 1000);
    if (m_codec.comPortRefused())
        return QStringLiteral("the server does not offer RFC 2217's COM-PORT option, so it cannot set "
                              "the line (a raw port is tcp://, at the server's speed)");
    // Old values go before the commands leave, so confirmLine() cannot take an earlier report for
    // the answer to these.
    m_codec.clearServerLine();
    sendRaw(TelnetCodec::lineCommands({baud}));
    return confirmLine(baud);
}

// The server answers each setting with the value it took; a line that is not
// what the sign needs is no line to write on.
QString NetPort::confirmLine(quint32 baud)
{
    // This has to refer to the codec's own record, because the wait below watches its fields fill
    // in.
    const TelnetCodec::ServerLine& line = m_codec.serverLine();
    const bool answered =
        waitFor([&] { return line.baud && line.dataBits && line.parity && line.stopBits; }, kAnswerTimeoutMs);
    if (!m_open)
        return m_lostCause;
    // Speed is judged before the time-out, so a server that took another speed is reported for
    // that, even if it never confirmed the framing.
    const QString speed = speedProblem(baud);
    if (!speed.isEmpty())
        return speed;
    if (!answered)
        return QStringLiteral("the server did not confirm the framing within %1 s").arg(kAnswerTimeoutMs / 1000);
    if (*line.dataBits != 8 || *line.parity != quint8(TelnetCodec::Parity::None) || *line.stopBits != 1)
        return QStringLiteral("the server set the line to %1, not 8 data bits, no parity, 1 stop bit")
            .arg(framingText(*line.dataBits, *line.parity, *line.stopBits));
    return {};
}

QString NetPort::speedProblem(quint32 baud) const
{
    const std::optional<quint32> set = m_codec.serverLine().baud;
    if (!set)
        return QStringLiteral("the server did not confirm the speed within %1 s").arg(kAnswerTimeoutMs / 1000);
    if (*set != baud)
        return QStringLiteral("the server set the line to %1 bit/s, not %2 (a speed it does not offer?)")
            .arg(*set)
            .arg(baud);
    return {};
}

void NetPort::close()
{
    // With m_open cleared before abort(), a close from this end emits no ended() and keeps an
    // earlier m_lostCause.
    m_open = false;
    m_pendingBytes = 0;
    m_pendingWire = 0;
    m_socket->abort();
}

bool NetPort::isOpen() const
{
    return m_open;
}

bool NetPort::hasEnded()
{
    // A wait of zero picks up what has already arrived, a hang-up included, without blocking.
    if (m_open && m_socket->state() == QAbstractSocket::ConnectedState)
        m_socket->waitForReadyRead(0);
    if (m_open && m_socket->state() != QAbstractSocket::ConnectedState)
        onSocketEnded();
    return !m_open;
}

QString NetPort::setBaud(quint32 baud)
{
    m_baud = baud;
    if (!m_open || m_address.kind != NetAddress::Kind::Rfc2217)
        return {};
    m_codec.clearServerLine();
    sendRaw(TelnetCodec::baudCommand(baud));
    // The result can be ignored: speedProblem() finds the speed still unset after a time-out.
    waitFor([this] { return m_codec.serverLine().baud.has_value(); }, kAnswerTimeoutMs);
    return m_open ? speedProblem(baud) : m_lostCause;
}

QString NetPort::write(const QByteArray& data)
{
    if (!m_open)
        return m_lostCause.isEmpty() ? QStringLiteral("not connected") : m_lostCause;
    // While the server holds data back, wait as long as this data needs on the line plus the
    // margin; a resume within that time lets the write go on.
    if (m_codec.suspended()
        && !waitFor([this] { return !m_codec.suspended(); }, lineTimeMs(data.size(), m_baud) + kDrainMarginMs))
        return m_open ? QStringLiteral("the server has held back our data (flow control) too long") : m_lostCause;
    const QByteArray wire = m_address.kind == NetAddress::Kind::Rfc2217 ? TelnetCodec::escape(data) : data;
    // From here on, a hang-up quotes just what the server says after this write began.
    m_lastWords.clear();
    if (m_socket->write(wire) != wire.size())
        return QStringLiteral("write failed: %1").arg(m_socket->errorString());
    // Both sizes are needed: ten bytes with two 0xFF among them count as 10 for the line time but,
    // escaped, as 12 for the socket.
    m_pendingBytes += data.size();
    m_pendingWire += wire.size();
    return {};
}

QString NetPort::drain()
{
    // Both counts are zeroed on taking them, so a later drain does not wait for these bytes again,
    // even if this one fails.
    const qint64 bytes = std::exchange(m_pendingBytes, 0);
    const qint64 wire = std::exchange(m_pendingWire, 0);
    const int lineMs = lineTimeMs(bytes, m_baud);
    const int limitMs = lineMs + kDrainMarginMs;
    QElapsedTimer elapsed;
    elapsed.start();
    // Qt's buffer, then the system's send queue: gone from both means the
    // server's system has acknowledged every byte.
    qint64 notTaken = wire;
    while (m_open && elapsed.elapsed() < limitMs) {
        if (m_socket->bytesToWrite() > 0)
            m_socket->waitForBytesWritten(int(qMax<qint64>(limitMs - elapsed.elapsed(), 1)));
        notTaken = m_socket->bytesToWrite() + unacknowledgedBytes();
        if (notTaken == 0)
            break;
        // The pause also reads the server and notices a hang-up, which clears m_open and ends the
        // loop.
        pause(kDrainPollMs);
    }
    // Counted in bytes as sent: with wire 12 and notTaken 5 it says "7 of 12 bytes".
    const auto taken = [&] { return QStringLiteral("%1 of %2 bytes").arg(wire - notTaken).arg(wire); };
    if (!m_open)
        return QStringLiteral("%1, after it had taken %2: the sign may have got part of the message")
            .arg(m_lostCause, taken());
    if (notTaken > 0) {
        // end() comes before abort() so that this cause is recorded and the disconnect that
        // follows cannot replace it.
        end(QStringLiteral("the server took only %1 in %2 s; the connection is closed, so the rest never "
                           "reaches the sign, which may have got part of the message")
                .arg(taken())
                .arg(limitMs / 1000.0));
        m_socket->abort();
        return m_lostCause;
    }
    // The server writes to its port as the bytes come; the last of them has
    // left it no later than the message's line time after it arrived.
    pause(lineMs);
    if (!m_open)
        return QStringLiteral("%1 before all of the message can have left its line: the sign may have got "
                              "part of it")
            .arg(m_lostCause);
    return {};
}

bool NetPort::waitFor(const std::function<bool()>& done, int ms)
{
    QElapsedTimer elapsed;
    elapsed.start();
    // done() is tested before the connection, so an answer that came together with the hang-up
    // still counts.
    while (!done()) {
        if (m_open && m_socket->state() != QAbstractSocket::ConnectedState)
            onSocketEnded();
        if (!m_open)
            return false;
        const qint64 left = ms - elapsed.elapsed();
        if (left <= 0)
            return false;
        // This returns on any arrival, not just the awaited one, hence the loop with the time
        // left. onReadyRead() runs inside the call and updates what done() looks at.
        m_socket->waitForReadyRead(int(left));
    }
    return true;
}

void NetPort::pause(int ms)
{
    // The condition never holds, so this lasts the full time unless the connection ends first.
    waitFor([] { return false; }, ms);
}

qint64 NetPort::unacknowledgedBytes() const
{
    // For TCP the count covers bytes not yet sent as well as those sent but unacknowledged. If the
    // query fails, drain() goes by Qt's buffer alone.
    int queued = 0;
    if (::ioctl(int(m_socket->socketDescriptor()), SIOCOUTQ, &queued) != 0)
        return 0;
    return queued;
}

void NetPort::sendRaw(const QByteArray& bytes)
{
    if (!bytes.isEmpty())
        m_socket->write(bytes);
}

void NetPort::onReadyRead()
{
    const QByteArray bytes = m_socket->readAll();
    if (bytes.isEmpty())
        return;
    QByteArray data = bytes;
    if (m_address.kind == NetAddress::Kind::Rfc2217) {
        data = m_codec.feed(bytes);
        // Replies go out even when the read held no data, since the server may be waiting for them
        // before it continues.
        sendRaw(m_codec.takeReplies());
    }
    if (data.isEmpty())
        return;
    m_lastWords = (m_lastWords + data).right(kLastWords);
    emit received(data);
}

void NetPort::onSocketEnded()
{
    end(endedText());
}

void NetPort::end(const QString& cause)
{
    if (!m_open)
        return;
    // State and cause are set before the signal, so a handler already sees the port closed and can
    // read lostCause().
    m_open = false;
    m_lostCause = cause;
    emit ended(cause);
}

QString NetPort::endedText() const
{
    QString text = m_socket->error() == QAbstractSocket::RemoteHostClosedError
                       ? QStringLiteral("the server closed the connection")
                       : QStringLiteral("the connection broke (%1)").arg(m_socket->errorString());
    // With "busy\r\n" as the last words, the text becomes: the server closed the connection,
    // saying "busy".
    const QString said = spokenText(m_lastWords);
    if (!said.isEmpty())
        text += QStringLiteral(", saying \"%1\"").arg(said);
    return text;
}

/*
 * Serves the text returned by a callback over HTTP/1.x at one path, /metrics, with at most one
 * reply per connection. An ADDRESS:PORT text is checked first, and listening starts from the
 * result. Control then follows the socket's signals: accepting a connection sets its deadline,
 * reading waits for a whole request head, answering picks the status, and replying writes and
 * closes. The count of open connections rises on accept and falls on the disconnected signal,
 * which also frees the socket.
 */
#include "metricsendpoint.h"

#include "metricsregistry.h"

#include <QTcpSocket>
#include <QTimer>

// On failure returns nothing and writes the reason through error, which must not be null.
std::optional<MetricsAddress> MetricsAddress::parse(const QString& value, bool allowRemote, QString* error)
{
    // The last colon splits off the port, so "[::1]:9464" gives host "[::1]" and port 9464; the
    // brackets come off next. Without a colon the index is -1, refused below.
    const qsizetype colon = value.lastIndexOf(QLatin1Char(':'));
    QString host = value.left(colon);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    // QHostAddress reads only numeric addresses and looks up no names, so this one is mapped by
    // hand.
    if (host == QLatin1String("localhost"))
        host = QStringLiteral("127.0.0.1");
    bool portOk = false;
    const QString portText = value.mid(colon + 1);
    const uint port = portText.toUInt(&portOk);
    const QHostAddress address(host);
    if (colon <= 0 || !portOk || port > 65535 || portText.startsWith(QLatin1Char('+')) || address.isNull()) {
        *error = QStringLiteral("--metrics \"%1\" is not ADDRESS:PORT, such as 127.0.0.1:9464").arg(value);
        return std::nullopt;
    }
    if (!allowRemote && !address.isLoopback()) {
        *error = QStringLiteral("--metrics %1 is reachable from other machines; give a loopback address "
                                "(127.0.0.1, ::1), or add --metrics-allow-remote")
                     .arg(value);
        return std::nullopt;
    }
    return MetricsAddress{address, quint16(port)};
}

MetricsEndpoint::MetricsEndpoint(std::function<QByteArray()> source, QObject* parent)
    : QObject(parent), m_source(std::move(source))
{
    connect(&m_server, &QTcpServer::newConnection, this, &MetricsEndpoint::accept);
}

bool MetricsEndpoint::listen(const MetricsAddress& where, QString* error)
{
    if (m_server.listen(where.address, where.port))
        return true;
    *error = QStringLiteral("cannot serve metrics on %1:%2: %3")
                 .arg(where.address.toString())
                 .arg(where.port)
                 .arg(m_server.errorString());
    return false;
}

QString MetricsEndpoint::url() const
{
    // Address and port come from the listening server, so a requested port 0 shows as the port the
    // system chose. An IPv6 address needs brackets to keep its colons apart from the port's.
    const QHostAddress address = m_server.serverAddress();
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QStringLiteral("[%1]").arg(address.toString())
                             : address.toString();
    return QStringLiteral("http://%1:%2/metrics").arg(host).arg(m_server.serverPort());
}

void MetricsEndpoint::accept()
{
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        if (m_open >= kMaxConnections) {
            // This socket was never counted and has no disconnected handler, so it is freed here
            // and m_open stays as it is.
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++m_open;
        // As the socket's child, the timer goes when the socket does.
        auto* deadline = new QTimer(socket);
        deadline->setSingleShot(true);
        connect(deadline, &QTimer::timeout, socket, &QTcpSocket::abort);
        deadline->start(m_headTimeoutMs);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            --m_open;
            socket->deleteLater();
        });
        read(socket); // what came with the connection
    }
}

void MetricsEndpoint::read(QTcpSocket* socket)
{
    // Peeking leaves a partial head in the buffer, so the next readyRead sees it again from its
    // start. The 4 extra bytes make room for the blank line after a head of kMaxHeadBytes.
    const QByteArray seen = socket->peek(kMaxHeadBytes + 4);
    const qsizetype end = seen.indexOf("\r\n\r\n");
    if (end < 0) {
        if (seen.size() > kMaxHeadBytes)
            reply(socket, 431, "Request Header Fields Too Large", "text/plain; charset=utf-8",
                  "the request head is too long\n");
        return;
    }
    // Later bytes, such as a body or a second request, must not start another answer.
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    socket->read(end + 4);
    answer(socket, seen.left(end));
}

// Only the request line matters: "GET /metrics HTTP/1.1". A query string is
// ignored, as Prometheus's own exporters do.
void MetricsEndpoint::answer(QTcpSocket* socket, const QByteArray& head)
{
    const qsizetype lineEnd = head.indexOf("\r\n");
    const QList<QByteArray> parts = (lineEnd < 0 ? head : head.left(lineEnd)).split(' ');
    // Splitting on single spaces means a doubled space yields a fourth part and a 400.
    if (parts.size() != 3 || !parts[2].startsWith("HTTP/1.") || !parts[1].startsWith('/'))
        return reply(socket, 400, "Bad Request", "text/plain; charset=utf-8", "not an HTTP/1.x request\n");
    const QByteArray path = parts[1].split('?').first();
    if (path != "/metrics")
        return reply(socket, 404, "Not Found", "text/plain; charset=utf-8", "only /metrics is served here\n");
    const bool get = parts[0] == "GET";
    if (!get && parts[0] != "HEAD")
        return reply(socket, 405, "Method Not Allowed", "text/plain; charset=utf-8",
                     "/metrics takes GET or HEAD\n", true, "Allow: GET, HEAD\r\n");
    // HEAD runs the source as well, so its Content-Length is that of a body really produced.
    reply(socket, 200, "OK", MetricsRegistry::kContentType, m_source(), get);
}

void MetricsEndpoint::reply(QTcpSocket* socket, int status, const QByteArray& reason, const QByteArray& type,
                            const QByteArray& body, bool withBody, const QByteArray& extraHeaders)
{
    // The connection's deadline keeps running: a peer that never reads its
    // answer is cut off as one that never sends its request.
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    // extraHeaders must end each header with its own CR LF, because the blank line closing the
    // head follows directly.
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\nContent-Type: " + type
                     + "\r\nContent-Length: " + QByteArray::number(body.size())
                     + "\r\nCache-Control: no-store\r\nConnection: close\r\n" + extraHeaders + "\r\n";
    if (withBody)
        out += body;
    socket->write(out);
    // Closes only after the pending bytes are written, whereas abort would drop them.
    socket->disconnectFromHost();
}

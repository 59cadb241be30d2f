/*
 * Accepts connections, plain or TLS, and holds each back until its first request head has arrived,
 * only peeking so that the bytes stay unread for Qt HTTP Server. A head that is too long or
 * unreadable, or an upgrade that the given check turns down, is answered here and the connection
 * closed. Other sockets join the pending connections, and later requests on them are not looked at
 * again. One timer limits the whole wait, TLS handshake included.
 */
#include "httpgate.h"

#include <QSslSocket>
#include <QTimer>

namespace {

const char* const kHeadEnd = "\r\n\r\n";

} // namespace

HttpGate::HttpGate(std::optional<QSslConfiguration> tls, UpgradeCheck check, QObject* parent)
    : QTcpServer(parent), m_tls(std::move(tls)), m_check(std::move(check))
{ }

void HttpGate::incomingConnection(qintptr handle)
{
    QTcpSocket* socket = nullptr;
    if (m_tls) {
        auto* secure = new QSslSocket(this);
        secure->setSslConfiguration(*m_tls);
        socket = secure;
    } else {
        socket = new QTcpSocket(this);
    }
    if (!socket->setSocketDescriptor(handle)) {
        delete socket;
        return;
    }
    auto* deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, socket, &QTcpSocket::abort);
    deadline->start(kHeadTimeoutMs);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { inspect(socket); });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    if (auto* secure = qobject_cast<QSslSocket*>(socket))
        secure->startServerEncryption();
}

void HttpGate::inspect(QTcpSocket* socket)
{
    // The 4 extra bytes leave room for the blank line after a head of exactly kMaxHeadBytes.
    const QByteArray seen = socket->peek(HttpPolicy::kMaxHeadBytes + 4);
    const qsizetype end = seen.indexOf(kHeadEnd);
    if (end < 0) {
        if (seen.size() > HttpPolicy::kMaxHeadBytes)
            refuse(socket, HttpReply::error(431, QStringLiteral("the request head is over 16 KiB")));
        return;
    }
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    const std::optional<HttpPolicy::RequestHead> head = HttpPolicy::parseHead(seen.left(end));
    if (!head) {
        refuse(socket, HttpReply::error(400, QStringLiteral("not an HTTP/1.x request")));
        return;
    }
    if (head->isWebSocketUpgrade()) {
        if (const std::optional<HttpReply> refusal = m_check(*head)) {
            refuse(socket, *refusal);
            return;
        }
    }
    passOn(socket);
}

void HttpGate::refuse(QTcpSocket* socket, const HttpReply& reply)
{
    HttpReply closing = reply;
    closing.headers.emplaceBack("Connection", "close");
    closing.writeTo(socket, m_tls.has_value());
    socket->disconnectFromHost();
}

void HttpGate::passOn(QTcpSocket* socket)
{
    // Left running, the timer would abort a connection already in use.
    for (QTimer* deadline : socket->findChildren<QTimer*>(Qt::FindDirectChildrenOnly))
        delete deadline;
    // The socket's new owner decides when to delete it, so the gate's own deleteLater is taken
    // off.
    disconnect(socket, &QTcpSocket::disconnected, socket, nullptr);
    // Qt HTTP Server takes it from here; its head is still unread, so it is
    // told that there is something to read.
    addPendingConnection(socket);
    emit socket->readyRead();
}

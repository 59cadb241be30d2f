/*
 * Takes each new TCP connection, checks it against the connection limits, and puts a
 * ConnectionGuard on its socket before the HTTP server gets it. incomingConnection() asks
 * makeRoom() first, and a connection without room goes to turnAway() instead. m_guards is the
 * shared state behind the limits; it holds weak pointers, so a guard may be destroyed elsewhere
 * and its entry is dropped at the next count.
 */
#include "httpgate.h"

#include "httpreply.h"

#include <QSslSocket>
#include <QTimer>

HttpGate::HttpGate(std::optional<QSslConfiguration> tls, const HttpPolicy::ConnectionLimits& limits,
                   QStringList trustedProxies, RequestFramer::HeadCheck check, QObject* parent)
    : QTcpServer(parent), m_tls(std::move(tls)), m_limits(limits), m_trustedProxies(std::move(trustedProxies)),
      m_check(std::move(check))
{ }

qsizetype HttpGate::connectionCount()
{
    // A QPointer turns null once its guard is destroyed, so counting also prunes the list.
    m_guards.removeIf([](const QPointer<ConnectionGuard>& guard) { return guard.isNull(); });
    return m_guards.size();
}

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
    const QString address = socket->peerAddress().toString();
    if (!makeRoom(address))
        return turnAway(socket, QStringLiteral("too many connections; try again later"));
    auto* guard = new ConnectionGuard(socket, m_limits, m_check, m_tls.has_value());
    m_guards.append(guard);
    if (auto* secure = qobject_cast<QSslSocket*>(socket))
        secure->startServerEncryption();
    // Qt HTTP Server takes the socket now and puts its own slots on it, after
    // the guard's first one.
    addPendingConnection(socket);
    guard->followServer();
}

bool HttpGate::makeRoom(const QString& address)
{
    // Called for its pruning: the counts below must not include guards that are gone, and the loop
    // below uses each pointer unchecked.
    connectionCount();
    if (!m_trustedProxies.contains(address)) {
        // The newcomer has no guard yet, so with maxPerAddress 2 the third connection is the one
        // refused.
        const auto fromThere = std::count_if(m_guards.begin(), m_guards.end(),
                                             [&](const auto& guard) { return guard->address() == address; });
        if (fromThere >= m_limits.maxPerAddress)
            return false;
    }
    if (m_guards.size() < m_limits.maxTotal)
        return true;
    ConnectionGuard* longestIdle = nullptr;
    // Only idle connections are candidates; when none is idle the newcomer is refused.
    for (const QPointer<ConnectionGuard>& guard : m_guards)
        if (guard->idle() && (!longestIdle || guard->quietMs() > longestIdle->quietMs()))
            longestIdle = guard;
    if (!longestIdle)
        return false;
    // Taken off the list here, so the place is free at once, whenever the guard itself goes away.
    m_guards.removeAll(longestIdle);
    longestIdle->close();
    return true;
}

void HttpGate::turnAway(QTcpSocket* socket, const QString& why)
{
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // Under TLS no handshake has taken place, so the client could not read a plain 503; the
    // connection is just dropped.
    if (!m_tls) {
        HttpReply reply = HttpReply::error(503, why);
        reply.headers.emplaceBack("Connection", "close");
        reply.writeTo(socket, false);
        socket->disconnectFromHost();
        // disconnectFromHost() waits for the reply to be written; this bounds the wait. With the
        // socket as context, the timer does nothing once the socket is deleted.
        QTimer::singleShot(ConnectionGuard::kClosingMs, socket, &QTcpSocket::abort);
    } else {
        socket->abort();
        socket->deleteLater();
    }
}

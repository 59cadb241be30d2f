#pragma once

#include "connectionguard.h"
#include "httppolicy.h"
#include "requestframer.h"

#include <QList>
#include <QPointer>
#include <QSslConfiguration>
#include <QTcpServer>

#include <optional>

// The listening socket in front of Qt HTTP Server. Every connection gets a
// ConnectionGuard (after its TLS handshake under HTTPS the same guard goes on
// reading the plain text), which checks each request's head with the board's
// HeadCheck before the server reads it. It bounds the connections: from one
// address (a trusted proxy's excepted), and in all, where a newcomer closes
// the connection that has been idle longest rather than be turned away.
class HttpGate : public QTcpServer {
    Q_OBJECT
public:
    HttpGate(std::optional<QSslConfiguration> tls, const HttpPolicy::ConnectionLimits& limits,
             QStringList trustedProxies, RequestFramer::HeadCheck check, QObject* parent = nullptr);

    qsizetype connectionCount();

protected:
    void incomingConnection(qintptr handle) override;

private:
    // Whether there is room for one more connection from address; may close
    // the longest idle one to make it.
    bool makeRoom(const QString& address);
    void turnAway(QTcpSocket* socket, const QString& why);

    std::optional<QSslConfiguration> m_tls;
    HttpPolicy::ConnectionLimits m_limits;
    QStringList m_trustedProxies;
    RequestFramer::HeadCheck m_check;
    QList<QPointer<ConnectionGuard>> m_guards;
};

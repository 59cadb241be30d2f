#pragma once

#include "httppolicy.h"
#include "httpreply.h"

#include <QSslConfiguration>
#include <QTcpServer>

#include <functional>
#include <optional>

// The listening socket in front of Qt HTTP Server. It holds each new
// connection (after its TLS handshake under HTTPS) until the head of its first
// request is in, so that a WebSocket upgrade is checked before the handshake is
// answered: a refused upgrade gets its HTTP refusal and the connection is
// closed; every other connection is passed on unchanged. A head that does not
// come within kHeadTimeoutMs, or is over 16 KiB, ends the connection.
class HttpGate : public QTcpServer {
    Q_OBJECT
public:
    static constexpr int kHeadTimeoutMs = 10000;

    // The refusal for an upgrade, or nullopt to let it through.
    using UpgradeCheck = std::function<std::optional<HttpReply>(const HttpPolicy::RequestHead&)>;

    HttpGate(std::optional<QSslConfiguration> tls, UpgradeCheck check, QObject* parent = nullptr);

protected:
    void incomingConnection(qintptr handle) override;

private:
    void inspect(QTcpSocket* socket);
    void refuse(QTcpSocket* socket, const HttpReply& reply);
    void passOn(QTcpSocket* socket);

    std::optional<QSslConfiguration> m_tls;
    UpgradeCheck m_check;
};

#pragma once

#include "httppolicy.h"
#include "requestframer.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class QTcpSocket;

// Stands in front of Qt HTTP Server on one connection for as long as it
// speaks HTTP. It reads every byte before the server does (its slot is the
// first on the socket's readyRead), follows the requests with a
// RequestFramer, and refuses a request that breaks a limit before the server
// reads any of it: the server's unread bytes are dropped, the refusal is
// written and the connection closed. It also ends a connection that is
// silent too long between requests, or too slow with a head or a body. A
// WebSocket upgrade that passes ends its watch: the page's socket has limits
// of its own.
//
// The socket's read buffer is bounded, so what the server holds of one request
// stays within a head and the largest body.
class ConnectionGuard : public QObject {
    Q_OBJECT
public:
    static constexpr int kClosingMs = 2000;

    ConnectionGuard(QTcpSocket* socket, const HttpPolicy::ConnectionLimits& limits,
                    RequestFramer::HeadCheck check, bool https);

    // Called right after the server has taken the socket, so that this slot
    // comes after the server's.
    void followServer();
    const QString& address() const { return m_address; }
    // Between requests, with nothing under way: it can be closed for a newcomer.
    bool idle() const;
    qint64 quietMs() const { return m_quiet.elapsed(); }
    void close();

private:
    void beforeServerReads();
    void afterServerRead();
    void refuse(const RequestFramer::Refusal& refusal);
    void closeGently();
    void rearm();
    void timedOut();

    QTcpSocket* m_socket;
    HttpPolicy::ConnectionLimits m_limits;
    RequestFramer m_framer;
    bool m_https;
    QString m_address;
    QTimer m_timer;
    QElapsedTimer m_quiet; // since the last byte either way
    qint64 m_unread = 0;   // bytes the framer has seen that the server has not read yet
    bool m_closing = false;
    RequestFramer::Phase m_armedPhase = RequestFramer::Phase::Idle;
    int m_armedRequests = -1;
};

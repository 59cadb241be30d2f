/*
 * Checks the bytes of one HTTP connection before the server takes them. The constructor connects
 * beforeServerReads, the server then connects its own slot, and followServer must come after that,
 * because Qt runs slots in the order they were connected. On each readyRead new bytes are peeked
 * and fed to the framer, the server reads, and afterServerRead notes in m_unread what it left. One
 * timer serves all the deadlines: rearm sets it by the framer's phase, and timedOut decides what
 * its end means.
 */
#include "connectionguard.h"

#include "commandplanner.h"
#include "httpreply.h"

#include <QSslSocket>
#include <QTcpSocket>

namespace {

// One whole request: Qt HTTP Server keeps a request's bytes in the socket's
// buffer until it has read all of it.
constexpr qint64 kReadBufferBytes = HttpPolicy::kMaxHeadBytes + CommandPlanner::kMaxBodyBytes + 64 * 1024;

} // namespace

ConnectionGuard::ConnectionGuard(QTcpSocket* socket, const HttpPolicy::ConnectionLimits& limits,
                                 RequestFramer::HeadCheck check, bool https)
    : QObject(socket), m_socket(socket), m_limits(limits), m_framer(std::move(check)), m_https(https),
      m_address(socket->peerAddress().toString())
{
    m_socket->setReadBufferSize(kReadBufferBytes);
    m_quiet.start();
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &ConnectionGuard::timedOut);
    connect(m_socket, &QIODevice::readyRead, this, &ConnectionGuard::beforeServerReads);
    // Bytes going out push back the idle deadline, so a slow download is not cut off. Before the
    // first request they must not, or the head's time would be extended.
    connect(m_socket, &QIODevice::bytesWritten, this, [this] {
        m_quiet.restart();
        if (!m_closing && m_framer.phase() == RequestFramer::Phase::Idle && m_framer.requests() > 0)
            m_timer.start(m_limits.idleTimeoutMs);
    });
    rearm();
}

void ConnectionGuard::followServer()
{
    connect(m_socket, &QIODevice::readyRead, this, &ConnectionGuard::afterServerRead);
}

bool ConnectionGuard::idle() const
{
    return !m_closing && m_framer.phase() == RequestFramer::Phase::Idle && m_unread == 0;
}

void ConnectionGuard::close()
{
    m_timer.stop();
    m_socket->abort();
}

void ConnectionGuard::beforeServerReads()
{
    const qint64 available = m_socket->bytesAvailable();
    if (m_closing || available <= m_unread)
        return;
    m_quiet.restart();
    // peek leaves the bytes for the server. With m_unread at 300 and 500 available, only the last
    // 200 are new to the framer.
    const QByteArray fresh = m_socket->peek(available).mid(m_unread);
    m_unread = available;
    if (const std::optional<RequestFramer::Refusal> refusal = m_framer.feed(fresh))
        return refuse(*refusal);
    rearm();
}

void ConnectionGuard::afterServerRead()
{
    m_unread = m_framer.phase() == RequestFramer::Phase::Refused ? 0 : m_socket->bytesAvailable();
}

void ConnectionGuard::refuse(const RequestFramer::Refusal& refusal)
{
    // Nothing of this request reaches the server: what it has read of it and
    // what it has not are dropped together.
    if (m_socket->isTransactionStarted())
        m_socket->rollbackTransaction();
    m_socket->skip(m_socket->bytesAvailable());
    m_unread = 0;
    const auto* secure = qobject_cast<QSslSocket*>(m_socket);
    // Before the TLS handshake is done no reply can be sent that the client could read, so the
    // connection is just closed.
    if (!secure || secure->isEncrypted()) {
        HttpReply reply = HttpReply::error(refusal.status, refusal.why);
        reply.headers.emplaceBack("Connection", "close");
        reply.writeTo(m_socket, m_https);
    }
    closeGently();
}

void ConnectionGuard::closeGently()
{
    // Set first: it keeps the bytesWritten slot from replacing the short closing deadline with the
    // idle one. If the connection is still open after 2 s, timedOut aborts it.
    m_closing = true;
    m_socket->disconnectFromHost();
    m_timer.start(kClosingMs);
}

void ConnectionGuard::rearm()
{
    using Phase = RequestFramer::Phase;
    const Phase phase = m_framer.phase();
    // Head and Body restart the timer only on a new phase or request, so a client that trickles
    // bytes gains no time. m_armedRequests starts at -1, which makes the first call count as
    // moved.
    const bool moved = phase != m_armedPhase || m_framer.requests() != m_armedRequests;
    m_armedPhase = phase;
    m_armedRequests = m_framer.requests();
    switch (phase) {
    case Phase::Idle:
        // The first request must begin within the head's time (a TLS
        // handshake included); later ones within the idle time of the last.
        m_timer.start(m_framer.requests() == 0 ? m_limits.headTimeoutMs : m_limits.idleTimeoutMs);
        break;
    case Phase::Head:
        if (moved)
            m_timer.start(m_limits.headTimeoutMs);
        break;
    case Phase::Body:
        if (moved)
            m_timer.start(m_limits.bodyTimeoutMs);
        break;
    case Phase::Upgraded:
        m_timer.stop();
        break;
    case Phase::Refused:
        break;
    }
}

// A slow head or body gets a 408, and a connection idle after a request is closed gently; one that
// never completed a request and went silent is aborted without a reply.
void ConnectionGuard::timedOut()
{
    using Phase = RequestFramer::Phase;
    if (m_closing)
        return m_socket->abort(); // what was left to write did not go
    switch (m_framer.phase()) {
    case Phase::Head:
    case Phase::Body:
        return refuse({408, QStringLiteral("the request came too slowly")});
    case Phase::Idle:
        if (m_framer.requests() > 0)
            return closeGently();
        [[fallthrough]];
    case Phase::Refused:
    case Phase::Upgraded:
        m_socket->abort();
        return;
    }
}

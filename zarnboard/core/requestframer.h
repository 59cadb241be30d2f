#pragma once

#include "httppolicy.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <functional>
#include <optional>

// Follows the requests on one HTTP/1.x connection as their bytes arrive, the
// way Qt HTTP Server will read them after it: where each head ends and how
// long each body is. It sees every request of the connection, so the limits
// hold before the server keeps anything: a head over kMaxHeadBytes is refused
// with 431, a body whose Content-Length is over the bound for its request with
// 413, and what the two readers could take differently (a second
// Content-Length, a Transfer-Encoding, a folded or malformed header) with 400
// or 411. It keeps only the head being read, never a body.
class RequestFramer {
public:
    enum class Phase {
        Idle,     // between requests
        Head,     // a head has begun
        Body,     // a head is in; its body is arriving
        Upgraded, // a WebSocket upgrade was let through: no more HTTP
        Refused,  // a refusal was given; nothing more is read
    };
    struct Refusal {
        int status = 400;
        QString why;
    };
    // Asked for every complete head (number: 1 for the connection's first
    // request): a refusal, or nullopt to let it through.
    using HeadCheck = std::function<std::optional<Refusal>(const HttpPolicy::RequestHead&, int number)>;

    explicit RequestFramer(HeadCheck check) : m_check(std::move(check)) { }

    // The connection's next bytes; a refusal ends the connection.
    std::optional<Refusal> feed(QByteArrayView bytes);
    Phase phase() const { return m_phase; }
    int requests() const { return m_requests; }

private:
    std::optional<Refusal> takeHead(QByteArrayView bytes, qsizetype* used);
    std::optional<Refusal> headComplete(const QByteArray& head);
    std::optional<Refusal> refuse(int status, const QString& why);

    HeadCheck m_check;
    Phase m_phase = Phase::Idle;
    QByteArray m_head;
    qint64 m_bodyLeft = 0;
    int m_requests = 0;
};

/*
 * Walks a connection's bytes through the phases Idle, Head and Body, in pieces of any size, and
 * stops reading at an upgrade or a refusal. feed() drives the loop, takeHead() gathers bytes until
 * a head is whole, and headComplete() checks it and sets the phase for what follows. The position
 * is remembered between calls, so the bytes must be fed once and in order.
 */
#include "requestframer.h"

namespace {

// Qt HTTP Server passes over these between requests.
bool skippedBetweenRequests(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v';
}

// The end of a head as Qt HTTP Server finds it: a line feed, an optional
// carriage return, a line feed. Returns the index just past it, or -1.
qsizetype headEnd(const QByteArray& bytes, qsizetype from)
{
    for (qsizetype i = qMax<qsizetype>(from, 0); i < bytes.size(); ++i) {
        if (bytes[i] != '\n')
            continue;
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n')
            return i + 2;
        if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n')
            return i + 3;
    }
    return -1;
}

bool allDigits(const QByteArray& text)
{
    // A number of up to 18 digits fits a qint64, so the later toLongLong() cannot overflow.
    return !text.isEmpty() && text.size() <= 18
           && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

std::optional<RequestFramer::Refusal> RequestFramer::refuse(int status, const QString& why)
{
    m_phase = Phase::Refused;
    m_head.clear();
    return Refusal{status, why};
}

std::optional<RequestFramer::Refusal> RequestFramer::feed(QByteArrayView bytes)
{
    qsizetype at = 0;
    while (at < bytes.size()) {
        switch (m_phase) {
        case Phase::Upgraded:
        case Phase::Refused:
            return std::nullopt;
        case Phase::Idle:
            if (skippedBetweenRequests(bytes[at])) {
                ++at;
                continue;
            }
            // The byte is not consumed here: the next turn of the loop hands it to takeHead() as
            // the head's first.
            m_phase = Phase::Head;
            continue;
        case Phase::Head: {
            qsizetype used = 0;
            if (std::optional<Refusal> refusal = takeHead(bytes.sliced(at), &used))
                return refusal;
            at += used;
            continue;
        }
        case Phase::Body: {
            // One buffer may hold the end of this body and the start of the next request, so only
            // the body's own share is taken.
            const qint64 taken = qMin<qint64>(m_bodyLeft, bytes.size() - at);
            m_bodyLeft -= taken;
            at += taken;
            if (m_bodyLeft == 0)
                m_phase = Phase::Idle;
            continue;
        }
        }
    }
    return std::nullopt;
}

std::optional<RequestFramer::Refusal> RequestFramer::takeHead(QByteArrayView bytes, qsizetype* used)
{
    const qsizetype before = m_head.size();
    // Never more than one byte past the bound is kept.
    const qsizetype room = HttpPolicy::kMaxHeadBytes + 1 - before;
    m_head.append(bytes.first(qMin(bytes.size(), room)));
    // Starts two bytes back, as the end may be split between calls: with a line feed and a
    // carriage return kept and the last line feed arriving now, the search must begin at the first
    // line feed. Older bytes need no second look, so a found end lies past before.
    const qsizetype end = headEnd(m_head, before - 2);
    if (end < 0) {
        if (m_head.size() > HttpPolicy::kMaxHeadBytes)
            return refuse(431, QStringLiteral("the request head is over %1 KiB")
                                   .arg(HttpPolicy::kMaxHeadBytes / 1024));
        *used = bytes.size();
        return std::nullopt;
    }
    *used = end - before;
    const QByteArray head = m_head.left(end);
    m_head.clear();
    return headComplete(head);
}

std::optional<RequestFramer::Refusal> RequestFramer::headComplete(const QByteArray& head)
{
    ++m_requests;
    const std::optional<HttpPolicy::RequestHead> parsed = HttpPolicy::parseHead(head.trimmed());
    if (!parsed)
        return refuse(400, QStringLiteral("not an HTTP/1.x request"));
    // Fetched with all(), because header() would hide a second Content-Length.
    const HttpPolicy::Headers lengths = parsed->all("Content-Length");
    if (!parsed->all("Transfer-Encoding").isEmpty())
        return refuse(411, QStringLiteral("send a body with a Content-Length, not a Transfer-Encoding"));
    if (lengths.size() > 1 || (lengths.size() == 1 && !allDigits(lengths[0].second)))
        return refuse(400, QStringLiteral("one Content-Length, in digits"));
    const qint64 length = lengths.isEmpty() ? 0 : lengths[0].second.toLongLong();
    const qsizetype bound = HttpPolicy::maxBodyBytes(*parsed);
    if (length > bound)
        return refuse(413, QStringLiteral("the body is over %1 KiB").arg(bound / 1024));
    if (parsed->isWebSocketUpgrade() && (m_requests > 1 || length > 0))
        return refuse(400, QStringLiteral("a WebSocket upgrade is the first request of its connection, "
                                          "without a body"));
    // Asked last, so the check sees only heads whose framing was accepted. Its refusal goes
    // through refuse() to set the phase like the others.
    if (std::optional<Refusal> refusal = m_check(*parsed, m_requests))
        return refuse(refusal->status, refusal->why);
    if (parsed->isWebSocketUpgrade()) {
        m_phase = Phase::Upgraded;
        return std::nullopt;
    }
    // Without a body the phase goes straight back to Idle, so phase() does not report a body that
    // will not arrive.
    m_bodyLeft = length;
    m_phase = length > 0 ? Phase::Body : Phase::Idle;
    return std::nullopt;
}

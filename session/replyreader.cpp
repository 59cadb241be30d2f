/*
 * Gathers what arrives after a request into one buffer and decides from it, anew after take() or
 * requestLeft(), whether to wait, refuse or cut out the sign's reply. Both calls are needed: until
 * requestLeft() has been called no reply is completed, since nothing yet tells early bytes from an
 * answer. Complete and Refused are final, and bytes that come later are dropped.
 */
#include "replyreader.h"

#include "textescape.h"

namespace {

constexpr int kFieldWidth = 8;

bool isFormatCharacter(char c)
{
    return c == '8' || c == '9' || c == '1' || c == '.' || c == ' ';
}

QString quoted(QByteArrayView bytes)
{
    return u'"' + TextEscape::bytes(bytes) + u'"';
}

} // namespace

ReplyReader::ReplyReader(QByteArray request, bool lineEchoes)
    : m_request(std::move(request)), m_lineEchoes(lineEchoes)
{ }

void ReplyReader::take(QByteArrayView bytes)
{
    if (m_state != State::Reading)
        return;
    m_arrived += bytes;
    evaluate();
}

void ReplyReader::requestLeft()
{
    if (m_beforeLeft)
        return;
    m_beforeLeft = m_arrived.size();
    evaluate();
}

bool ReplyReader::heardOnlyEcho() const
{
    return m_lineEchoes && echo() == Echo::Echoed && m_arrived.size() == m_request.size();
}

QString ReplyReader::formatRefusal(const QByteArray& reply)
{
    for (int line = 0; line < kLineCount; ++line) {
        const QByteArray format = reply.mid(1 + (2 * line + 1) * kFieldWidth, kFieldWidth);
        if (std::all_of(format.begin(), format.end(), isFormatCharacter))
            continue;
        return QStringLiteral("not a sign's system data: the format of line %1 is %2, and a format holds "
                              "only 8, 9, 1, \".\" and blanks (came: %3)")
            .arg(line + 1)
            .arg(quoted(format), quoted(reply));
    }
    return {};
}

QString ReplyReader::echoRefusal()
{
    return QStringLiteral("this is our own request, echoed: an RS-485 adapter in 2-wire mode? try --rs485");
}

// An echo is the request itself, whole, at the very start; while what came
// is still the start of the request it may become one.
ReplyReader::Echo ReplyReader::echo() const
{
    if (m_arrived.startsWith(m_request))
        return Echo::Echoed;
    return m_request.startsWith(m_arrived) ? Echo::Undecided : Echo::NotEchoed;
}

void ReplyReader::evaluate()
{
    if (m_state != State::Reading)
        return;
    const Echo seen = echo();
    if (seen == Echo::Echoed && !m_lineEchoes)
        return refuse(echoRefusal() + QStringLiteral(" (came: %1)").arg(quoted(m_request)));
    if (seen == Echo::Undecided || !m_beforeLeft)
        return;
    // The reply starts after both the echo and the early bytes. With a request of 10 bytes and 4
    // arrived before it left, start is 10; with 12 arrived, it is 12.
    const qsizetype start = seen == Echo::Echoed ? qMax(m_request.size(), *m_beforeLeft) : *m_beforeLeft;
    if (m_arrived.size() - start < Protocol::kReplyLength)
        return;
    const QByteArray reply = m_arrived.mid(start, Protocol::kReplyLength);
    if (const QString why = formatRefusal(reply); !why.isEmpty())
        return refuse(why);
    m_reply = reply;
    m_state = State::Complete;
}

void ReplyReader::refuse(QString why)
{
    m_refusal = std::move(why);
    m_state = State::Refused;
}

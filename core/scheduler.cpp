#include "scheduler.h"

namespace {

constexpr quint8 kRaised = 1;
constexpr quint8 kLowered = 0;

int positionOf(SignJob job)
{
    return static_cast<int>(job);
}

} // namespace

void JobScheduler::reset()
{
    m_pendingJobs.fill(kLowered);
    m_jobCursor = 0;
    endReplyWait();
}

void JobScheduler::raise(SignJob job)
{
    m_pendingJobs[positionOf(job) - 1] = kRaised;
}

bool JobScheduler::isPending(SignJob job) const
{
    return m_pendingJobs[positionOf(job) - 1] != kLowered;
}

bool JobScheduler::anyPending() const
{
    for (quint8 flag : m_pendingJobs) {
        if (flag != kLowered)
            return true;
    }
    return false;
}

// While a reply is awaited no job may run, so the cursor stays where it is; the
// main window also skips the call then, this only guards against a caller that
// forgets.
std::optional<SignJob> JobScheduler::advance()
{
    if (m_awaitingReply)
        return std::nullopt;
    m_jobCursor = m_jobCursor >= kPositions ? 1 : m_jobCursor + 1;
    const bool runsJob = m_jobCursor <= positionOf(SignJob::sjStartSelfTest);
    if (!runsJob || m_pendingJobs[m_jobCursor - 1] == kLowered)
        return std::nullopt;
    return static_cast<SignJob>(m_jobCursor);
}

void JobScheduler::finish()
{
    m_replyBuffer.clear();
    if (m_jobCursor >= 1 && m_jobCursor <= kPositions)
        m_pendingJobs[m_jobCursor - 1] = kLowered;
}

void JobScheduler::beginReplyWait(const QByteArray& echo)
{
    m_awaitingReply = true;
    m_echo = echo;
}

void JobScheduler::endReplyWait()
{
    m_awaitingReply = false;
    m_replyBuffer.clear();
    m_echo.clear();
}

bool JobScheduler::receive(char c)
{
    if (!m_awaitingReply) {
        m_replyBuffer.clear();
        return false;
    }
    m_replyBuffer += c;
    if (!m_echo.isEmpty()) {
        if (m_echo.startsWith(m_replyBuffer)) {
            if (m_replyBuffer.size() == m_echo.size()) {
                m_replyBuffer.clear();
                m_echo.clear();
            }
            return false;
        }
        m_echo.clear(); // not our request: from here every character counts, as always
    }
    return m_replyBuffer.size() == Protocol::kReplyLength;
}

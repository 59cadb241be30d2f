// The steps the console's main window takes one at a time inside its job tick:
// the message after the blocking pause, and the records of a request's reply
// or time-out, which the window itself collects.

#include "signsession.h"

#include "signport.h"

#include <QThread>

namespace {

// The console's job as the audit log sees it: no price set, nobody named.
JobRequest consoleJob(int signId, SignJob job)
{
    JobRequest request;
    request.job = job;
    request.signId = signId;
    return request;
}

} // namespace

void SignSession::writeBlocking(int signId, SignJob job, const QByteArray& message)
{
    // The sign needs a quiet gap before each message; the console does nothing else meanwhile.
    QThread::msleep(m_sendPauseMs);
    m_port.beginJob();
    try {
        m_port.write(message);
    } catch (const std::exception& error) {
        m_pendingRecord.reset();
        record(consoleJob(signId, job), job, message,
               QStringLiteral("failed: ") + QString::fromUtf8(error.what()));
        m_port.endJob();
        throw;
    }
    if (job == SignJob::sjUploadSystemData)
        m_pendingRecord = PendingRecord{signId, job, message};
    else
        record(consoleJob(signId, job), job, message, QStringLiteral("written"));
    m_port.endJob();
}

void SignSession::noteReply(const QByteArray&)
{
    if (const auto pending = std::exchange(m_pendingRecord, std::nullopt))
        record(consoleJob(pending->signId, pending->job), pending->job, pending->message,
               QStringLiteral("reply received"));
}

void SignSession::noteTimeout()
{
    if (const auto pending = std::exchange(m_pendingRecord, std::nullopt))
        record(consoleJob(pending->signId, pending->job), pending->job, pending->message,
               QStringLiteral("timed out"));
}

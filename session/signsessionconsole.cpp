// The steps the console's main window takes one at a time inside its job tick:
// the message after the blocking pause, and the records of a request's reply
// or time-out, which the window itself collects.

#include "signsession.h"

#include "signport.h"

#include <QThread>

void SignSession::writeBlocking(int signId, SignJob job, const QByteArray& message)
{
    // The sign needs a quiet gap before each message; the console does nothing else meanwhile.
    QThread::msleep(m_sendPauseMs);
    try {
        m_port.write(message);
    } catch (const std::exception& error) {
        m_pendingRecord.reset();
        record(signId, job, message, {}, QStringLiteral("failed: ") + QString::fromUtf8(error.what()));
        throw;
    }
    if (job == SignJob::sjUploadSystemData)
        m_pendingRecord = PendingRecord{signId, job, message};
    else
        record(signId, job, message, {}, QStringLiteral("written"));
}

void SignSession::noteReply(const QByteArray&)
{
    if (const auto pending = std::exchange(m_pendingRecord, std::nullopt))
        record(pending->signId, pending->job, pending->message, {}, QStringLiteral("reply received"));
}

void SignSession::noteTimeout()
{
    if (const auto pending = std::exchange(m_pendingRecord, std::nullopt))
        record(pending->signId, pending->job, pending->message, {}, QStringLiteral("timed out"));
}

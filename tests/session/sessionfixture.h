#pragma once

// The sign session without a window: the real serial layer on a pseudo-terminal
// whose far end the test plays, and a clock the test moves by hand, so the 300 ms
// pause and the 8 s reply wait take no time.

#include "auditlog.h"
#include "comport.h"
#include "manualclock.h"
#include "pty.h"
#include "signport.h"
#include "signsession.h"
#include "tempconfig.h"

#include <QTest>

Q_DECLARE_METATYPE(JobRequest)

inline const QByteArray kHeader02 = "@@@@@@@@@@{D02,M=TVQ}";
inline const QByteArray kHeader03 = "@@@@@@@@@@{D03,M=TVQ}";
inline const QByteArray kHeader05 = "@@@@@@@@@@{D05,M=TVQ}";

// The sign's 97-character answer: one leading character, then value and format per line.
inline QByteArray reply(const QStringList& values, const QStringList& formats)
{
    QByteArray bytes = "#";
    for (int n = 0; n < kLineCount; ++n)
        bytes += values[n].toLatin1().leftJustified(8, ' ', true)
                 + formats[n].toLatin1().leftJustified(8, ' ', true);
    return bytes;
}

inline const QStringList kSignValues = {"  12.5  ", "   1.299", "    .   ", "1       ", "        ", "  99    "};
inline const QStringList kSignFormats = {"8888.88 ", "88.888  ", "8888.88 ", "8       ", "        ", "8888    "};

inline JobRequest request(SignJob job, int signId = 5)
{
    JobRequest r;
    r.job = job;
    r.signId = signId;
    return r;
}

struct SessionFixture {
    TempConfig config;
    PtyPeer sign;
    ManualClock clock;
    ComPort port;
    ComPortSignPort signPort{port, ComPortSignPort::Reading::ReadsLine};
    AuditLog audit{config.auditLogPath()};
    SignSession session{signPort, QStringLiteral("zarnctl")};
    QList<JobOutcome> outcomes;
    qsizetype received = 0;

    SessionFixture()
    {
        sign.linkAs(config.baloDir() + "/COM1");
        session.setClock(clock);
        session.setAuditLog(&audit);
        QObject::connect(&session, &SignSession::finished, [this](const JobOutcome& o) { outcomes << o; });
        QObject::connect(&signPort, &SignPort::received,
                         [this](const QByteArray& b) { received += b.size(); });
    }

    // Until the session has been handed count bytes from the sign in all.
    bool waitReceived(qsizetype count)
    {
        return QTest::qWaitFor([this, count] { return received >= count; });
    }

    // Moves past the pause and returns the message the sign got.
    QByteArray pauseAndRead(int bytes)
    {
        clock.advance(SignSession::kSendPauseMs);
        return sign.readExactly(bytes);
    }

    // Starts a fetch of sign 05 that stores the formats it reads; the message
    // the sign got.
    QByteArray startSavingFetch()
    {
        JobRequest fetch = request(SignJob::sjUploadSystemData);
        fetch.saveFormats = true;
        session.start(fetch);
        return pauseAndRead(28);
    }

    JobOutcome outcome()
    {
        if (!QTest::qWaitFor([this] { return !outcomes.isEmpty(); }))
            return {};
        return outcomes.takeFirst();
    }

    QList<AuditEntry> auditEntries() const { return AuditLog::read(config.auditLogPath()); }
};

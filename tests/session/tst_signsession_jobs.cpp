// The sign session's jobs: each job's message after the pause and its audit
// line, a forced send logged as forced, inputs refused with the line silent,
// one job at a time, a device that vanished or a line another writer holds,
// run() that blocks, and an outcome as JSON.

#include "linelock.h"
#include "sessionfixture.h"

#include <QFile>
#include <QJsonArray>

#include <unistd.h>

// Drives the sign session through its jobs and checks three results against each other: the bytes
// the sign's end receives, the outcome reported and the lines in the audit log. Except for the
// JSON check, which builds an outcome by hand, the tests make a fresh SessionFixture, so no
// session, clock or log carries over between them or between data rows. A job is started, the
// fixture's clock is moved past the send pause by hand, and then the sign's end and the outcome
// are read. The blocking run() is the exception and uses the system clock.
class TestSignSessionJobs : public QObject {
    Q_OBJECT
private slots:
    // Rows pair a job with the commands expected between header and "{E}"; the test body adds
    // those two itself, so a row holds only what differs.
    void writesEachJobAfterThePause_data()
    {
        QTest::addColumn<JobRequest>("job");
        QTest::addColumn<QByteArray>("commands");

        JobRequest send = request(SignJob::sjSendValues);
        // Short texts are padded on the right to 8 characters with their leading blanks kept, so "
        // 12.5 " (7) gains one blank and an empty value becomes 8. The 11 characters of
        // "12345678901" go out uncut.
        send.values = {"  12.5 ", "1", "", "12345678901", "    .  ", "x"};
        QTest::newRow("send")
            << send
            << QByteArray(
                   "{N1,  12.5  }{N2,1       }{N3,        }{N4,12345678901}{N5,    .   }{N6,x       }");
        JobRequest dimAuto = request(SignJob::sjSendDimming);
        // In automatic mode the two middle numbers are sent and the last is left out, giving
        // "A,1,4"; in the fixed row below only the last appears, giving "M,5".
        dimAuto.dimming = {false, 1, 4, 1};
        QTest::newRow("dim auto") << dimAuto << QByteArray("{S DM=A,1,4}");
        JobRequest dimFixed = request(SignJob::sjSendDimming);
        dimFixed.dimming = {true, 1, 1, 5};
        QTest::newRow("dim fixed") << dimFixed << QByteArray("{S DM=M,5}");
        JobRequest formats = request(SignJob::sjDownloadFormats);
        // Formats follow the same rule as values: "8888.88" is padded to 8 characters, while the
        // nine of "888888888" stay whole.
        formats.formats = {"8888.88", "88.88", "", "888888888", "9.1", "8"};
        QTest::newRow("formats")
            << formats
            << QByteArray("{F1,8888.88 }{F2,88.88   }{F3,        }{F4,888888888}{F5,9.1     }{F6,8       }");
        QTest::newRow("selftest") << request(SignJob::sjStartSelfTest) << QByteArray("{QT}");
    }
    void writesEachJobAfterThePause()
    {
        QFETCH(JobRequest, job);
        QFETCH(QByteArray, commands);
        SessionFixture f;
        const QByteArray expected = kHeader05 + commands + "{E}";
        f.session.start(job);
        // Stopping 1 ms short and then adding that 1 ms pins the pause to its exact length; a
        // single full advance would also pass with a shorter pause.
        f.clock.advance(SignSession::kSendPauseMs - 1);
        QVERIFY(f.sign.readFor(20).isEmpty()); // nothing before the pause is over
        f.clock.advance(1);
        QCOMPARE(f.sign.readExactly(expected.size()), expected);
        const JobOutcome outcome = f.outcome();
        QVERIFY2(outcome.ok, qPrintable(outcome.error));
        QCOMPARE(outcome.message, expected);
        QCOMPARE(outcome.id, 5);
        const QList<AuditEntry> log = f.auditEntries();
        QCOMPARE(log.size(), 1);
        QCOMPARE(log[0].message, expected);
        QCOMPARE(log[0].outcome, QString("written"));
        QCOMPARE(log[0].program, QString("zarnctl"));
        QCOMPARE(log[0].port, QString("COM1"));
        QCOMPARE(log[0].device, f.sign.devicePath());
        QCOMPARE(log[0].job, jobName(job.job));
    }

    // A send the planner let past a price guard says so in the audit log.
    void aForcedSendIsLoggedAsForced()
    {
        SessionFixture f;
        JobRequest send = request(SignJob::sjSendValues);
        send.values = {"   9.99", "", "", "", "", ""};
        send.forcedGuards =
            QStringList{"line 1: 9.99 is above the maximum 5 (guard line1.max in [*/5], g line 3)"};
        f.session.start(send);
        // 102 is the whole message: 21 characters of header, six commands of 13 ("{N1,", 8
        // characters, "}") and 3 for "{E}".
        QCOMPARE(f.pauseAndRead(102).size(), 102);
        QVERIFY(f.outcome().ok);
        const QList<AuditEntry> log = f.auditEntries();
        QCOMPARE(log.size(), 1);
        // The guard's text must reach the log word for word, so the entry tells which limit was
        // passed over.
        QCOMPARE(log[0].outcome, "written (forced: " + send.forcedGuards.first() + ")");
    }

    // Each row breaks one rule. Braces delimit commands, so "2{E}" inside a value would end the
    // message early; level 6 is one above the 5 accepted as fixed dimming; 100 does not fit the
    // header's two-digit ID.
    void refusedInputsLeaveTheLineSilent_data()
    {
        QTest::addColumn<JobRequest>("job");
        JobRequest brace = request(SignJob::sjSendValues);
        brace.values = {"1", "2{E}", "3", "4", "5", "6"};
        QTest::newRow("brace in a value") << brace;
        JobRequest formatBrace = request(SignJob::sjDownloadFormats);
        formatBrace.formats = {"88}", "", "", "", "", ""};
        QTest::newRow("brace in a format") << formatBrace;
        JobRequest level = request(SignJob::sjSendDimming);
        level.dimming = {true, 1, 1, 6};
        QTest::newRow("level 6") << level;
        QTest::newRow("Sign ID 100") << request(SignJob::sjStartSelfTest, 100);
    }
    void refusedInputsLeaveTheLineSilent()
    {
        QFETCH(JobRequest, job);
        SessionFixture f;
        f.session.start(job);
        QVERIFY(f.outcomes.isEmpty()); // reported from the event loop, never inside start()
        const JobOutcome outcome = f.outcome();
        QVERIFY(!outcome.ok);
        QVERIFY(outcome.refused);
        QVERIFY(!outcome.error.isEmpty());
        // The pause is run out even after the refusal, to show that no send was left pending.
        f.clock.advance(SignSession::kSendPauseMs);
        QVERIFY(f.sign.readFor(20).isEmpty());
        // A refused input adds no audit line, unlike a job that fails on the device, which is
        // logged as "failed: ".
        QVERIFY(f.auditEntries().isEmpty());
    }

    void oneJobAtATime()
    {
        SessionFixture f;
        f.session.start(request(SignJob::sjStartSelfTest));
        // The first job is still in its pause because the clock has not moved. ID 6 tells the
        // second job's outcome from the first's, which has ID 5.
        f.session.start(request(SignJob::sjStartSelfTest, 6));
        const JobOutcome second = f.outcome();
        QVERIFY(second.refused);
        QCOMPARE(second.id, 6);
        // The refusal must not disturb the waiting job: its message still goes out whole, under
        // header 05.
        QCOMPARE(f.pauseAndRead(28), kHeader05 + "{QT}{E}");
        QVERIFY(f.outcome().ok);
    }

    void aVanishedDeviceFailsEveryJobWithItsCause()
    {
        SessionFixture f;
        f.port.setOpen(true);
        // The old link has to go first, since QFile::link() does not replace an existing file. The
        // new one points nowhere, so the name COM1 remains but the device behind it is gone when
        // the port is next opened.
        QFile::remove(f.config.baloDir() + "/COM1");
        QFile::link("/nonexistent/tty", f.config.baloDir() + "/COM1");
        f.port.setOpen(false);
        // The second round shows that a failure neither blocks the next job nor hides its cause,
        // and that both get a log line.
        for (int id : {1, 2}) {
            f.session.start(request(SignJob::sjStartSelfTest, id));
            f.clock.advance(SignSession::kSendPauseMs);
            const JobOutcome outcome = f.outcome();
            QVERIFY(!outcome.ok);
            QVERIFY2(outcome.error.contains("no such device"), qPrintable(outcome.error));
        }
        const QList<AuditEntry> log = f.auditEntries();
        QCOMPARE(log.size(), 2);
        QVERIFY(log[1].outcome.startsWith("failed: "));
    }

    void anotherWriterMakesTheLineBusy()
    {
        SessionFixture f;
        LineLock other;
        // The lock is taken on the device path, not on the name COM1 that the session's port goes
        // by, so both must come down to the same device for the conflict to show.
        QVERIFY(other.tryAcquire(f.sign.devicePath()));
        f.session.start(request(SignJob::sjStartSelfTest));
        f.clock.advance(SignSession::kSendPauseMs);
        const JobOutcome outcome = f.outcome();
        QVERIFY(!outcome.ok);
        // The holder is named: this very process, through another lock.
        QVERIFY2(outcome.error.endsWith(QStringLiteral(" pid %1 holds the line)").arg(::getpid())),
                 qPrintable(outcome.error));
        QVERIFY(f.sign.readFor(20).isEmpty());
    }

    void runBlocksUntilTheOutcome()
    {
        SessionFixture f;
        // run() does not return before the outcome, so the test could not advance its own clock
        // meanwhile; real time and a pause of 0 let the job finish by itself.
        f.session.setClock(systemClock());
        f.session.setSendPause(0);
        const JobOutcome outcome = f.session.run(request(SignJob::sjStartSelfTest));
        QVERIFY(outcome.ok);
        QCOMPARE(f.sign.readExactly(28), kHeader05 + "{QT}{E}");
    }

    void outcomeAsJson()
    {
        JobOutcome outcome;
        outcome.id = 5;
        outcome.job = SignJob::sjSendValues;
        outcome.ok = false;
        outcome.message = kHeader05 + "{E}";
        outcome.verified = false;
        outcome.differingLines = {2, 5};
        outcome.error = "verification failed";
        const QJsonObject json = toJson(outcome);
        QCOMPARE(json.value("id").toInt(), 5);
        QCOMPARE(json.value("job").toString(), QString("send"));
        // The default of true makes a missing or non-boolean "ok" fail the check, where a plain
        // toBool() would give false and pass; "verified" is read the same way.
        QCOMPARE(json.value("ok").toBool(true), false);
        QCOMPARE(json.value("message").toString(), QString::fromLatin1(kHeader05 + "{E}"));
        QCOMPARE(json.value("verified").toBool(true), false);
        QCOMPARE(json.value("differing").toArray().size(), 2);
        QCOMPARE(json.value("error").toString(), QString("verification failed"));
    }
};

QTEST_GUILESS_MAIN(TestSignSessionJobs)
#include "tst_signsession_jobs.moc"

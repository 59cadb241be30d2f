// The sign session's sends that read the sign: kept lines resent as the sign
// shows them, verification and read-back after the write, a kept line that
// fails the check, and values fitted to other formats than the sign has.

#include "sessionfixture.h"

class TestSignSessionVerify : public QObject {
    Q_OBJECT
private slots:
    // The job's own message went out and only the read-back failed: the error
    // says so, since the sign now shows what was written, whatever it answers.
    void aVerifyThatTimesOutSaysTheJobWasWritten_data()
    {
        QTest::addColumn<JobRequest>("job");
        QTest::addColumn<QString>("written");
        JobRequest send = request(SignJob::sjSendValues);
        send.values = {"1", "2", "3", "4", "5", "6"};
        send.verify = true;
        QTest::newRow("send") << send << "the values were written";
        JobRequest formats = request(SignJob::sjDownloadFormats);
        formats.formats = {"8888.88", "88.88", "", "8", "9.1", "8"};
        formats.verify = true;
        QTest::newRow("formats") << formats << "the formats were written";
    }
    void aVerifyThatTimesOutSaysTheJobWasWritten()
    {
        QFETCH(JobRequest, job);
        QFETCH(QString, written);
        SessionFixture f;
        f.session.start(job);
        const QByteArray message = SignSession::message(job);
        QCOMPARE(f.pauseAndRead(int(message.size())), message);
        QCOMPARE(f.pauseAndRead(28), kHeader05 + "{US}{E}");
        f.clock.advance(SignSession::kReplyTimeoutMs);
        const JobOutcome outcome = f.outcome();
        QVERIFY(!outcome.ok);
        QCOMPARE(outcome.error, written
                                    + ", but reading them back failed: no reply from sign 05 within 8 s "
                                      "(timed out)");
    }

    // A gateway's read-back after its write: what the sign shows is told, the
    // job stands once its message went out (a verify would fail it).
    void aReadBackReportsWithoutFailingTheJob()
    {
        SessionFixture f;
        JobRequest send = request(SignJob::sjSendValues);
        send.values = {"1.899", "", "", "", "", ""};
        send.fittedFormats[0] = QStringLiteral("8.888");
        send.readBack = true;
        f.session.start(send);
        f.pauseAndRead(kHeader05.size() + 6 * 13 + 3);
        QCOMPARE(f.pauseAndRead(28), kHeader05 + "{US}{E}");
        f.sign.write(reply({"1.899   ", "", "", "", "", ""}, {"8888.88 ", "", "", "", "", ""}));
        JobOutcome outcome = f.outcome();
        QVERIFY(outcome.ok);
        QCOMPARE(outcome.confirmed, std::optional<bool>(false));
        QVERIFY(!outcome.verified); // not asked for
        QCOMPARE(outcome.differingLines, QList<int>{1});
        QVERIFY(outcome.written);
        QCOMPARE((*outcome.written)[0].format, std::optional<QString>("8.888"));
        QCOMPARE(outcome.systemData->formats[0], QString("8888.88 "));

        f.session.start(send);
        f.pauseAndRead(kHeader05.size() + 6 * 13 + 3);
        QCOMPARE(f.pauseAndRead(28), kHeader05 + "{US}{E}");
        f.clock.advance(SignSession::kReplyTimeoutMs);
        outcome = f.outcome();
        QVERIFY(outcome.ok);
        QVERIFY(!outcome.confirmed);
        QVERIFY(outcome.written);
        QVERIFY2(outcome.readBackError.contains("timed out"), qPrintable(outcome.readBackError));
    }

    void keptLinesAreResentAsTheSignShowsThem()
    {
        SessionFixture f;
        JobRequest send = request(SignJob::sjSendValues);
        send.values = {"  13.0 ", std::nullopt, "    .  ", std::nullopt, std::nullopt, std::nullopt};
        send.verify = true;
        f.session.start(send);
        QCOMPARE(f.pauseAndRead(28), kHeader05 + "{US}{E}");
        f.sign.write(reply(kSignValues, kSignFormats));
        const QByteArray expected =
            kHeader05 + "{N1,  13.0  }{N2,   1.299}{N3,    .   }{N4,1       }{N5,        }{N6,  99    }{E}";
        QVERIFY(f.waitReceived(97));
        QCOMPARE(f.pauseAndRead(expected.size()), expected);
        // Verification: the sign now shows what was sent, except line 3.
        QCOMPARE(f.pauseAndRead(28), kHeader05 + "{US}{E}");
        QStringList shown = {"  13.0  ", "   1.299", "  77.   ", "1       ", "        ", "  99    "};
        f.sign.write(reply(shown, kSignFormats));
        JobOutcome outcome = f.outcome();
        QVERIFY(!outcome.ok);
        QCOMPARE(outcome.verified, std::optional<bool>(false));
        QCOMPARE(outcome.differingLines, QList<int>{3});
        QVERIFY2(outcome.error.contains("line 3"), qPrintable(outcome.error));
        QCOMPARE(outcome.message, expected);
        const QList<AuditEntry> log = f.auditEntries();
        QCOMPARE(log.size(), 3);
        QCOMPARE(log[0].job, QString("fetch"));
        QCOMPARE(log[1].job, QString("send"));
        QCOMPARE(log[2].job, QString("fetch"));
    }

    // A sign that reports noise or echoes a command must not have it written
    // back as commands: a kept line passes the check of a typed value.
    void keptLineThatFailsTheCheckEndsTheJob_data()
    {
        QTest::addColumn<QString>("shown");
        QTest::newRow("echoed commands") << "}{QT}{E}";
        QTest::newRow("control byte") << "1\x1b[2J";
        QTest::newRow("outside ASCII") << QStringLiteral("1.2\u00ff");
    }
    void keptLineThatFailsTheCheckEndsTheJob()
    {
        QFETCH(QString, shown);
        SessionFixture f;
        JobRequest send = request(SignJob::sjSendValues);
        send.values = {"   9.99", std::nullopt, "", "", "", ""};
        f.session.start(send);
        QCOMPARE(f.pauseAndRead(28), kHeader05 + "{US}{E}");
        QStringList values = kSignValues;
        values[1] = shown;
        f.sign.write(reply(values, kSignFormats));
        const JobOutcome outcome = f.outcome();
        QVERIFY(!outcome.ok);
        QVERIFY2(outcome.error.startsWith("Line 2, kept as sign 05 reported it"), qPrintable(outcome.error));
        QVERIFY2(outcome.error.endsWith("Nothing was sent."), qPrintable(outcome.error));
        f.clock.advance(SignSession::kSendPauseMs);
        QCOMPARE(f.sign.readFor(50), QByteArray());
        const QList<AuditEntry> log = f.auditEntries();
        QCOMPARE(log.size(), 1);
        QCOMPARE(log[0].job, QString("fetch"));
    }

    // A caller that did not fit its values again (PlannedRun does) still never
    // puts them under formats they were not fitted to.
    void valuesFittedToOtherFormatsThanTheSignHasStayUnwritten()
    {
        SessionFixture f;
        JobRequest send = request(SignJob::sjSendValues);
        send.values = {"1.5     ", std::nullopt, "", "", "", ""};
        send.fittedFormats[0] = "8.888";
        f.session.start(send);
        QCOMPARE(f.pauseAndRead(28), kHeader05 + "{US}{E}");
        f.sign.write(reply(kSignValues, kSignFormats)); // line 1 has 8888.88
        const JobOutcome outcome = f.outcome();
        QVERIFY(!outcome.ok);
        QCOMPARE(outcome.error,
                 QString("sign 05 has other formats than its values were fitted to (line 1 has "
                         "8888.88 now, not 8.888); nothing was written"));
        f.clock.advance(SignSession::kSendPauseMs);
        QCOMPARE(f.sign.readFor(50), QByteArray());
    }
};

QTEST_GUILESS_MAIN(TestSignSessionVerify)
#include "tst_signsession_verify.moc"

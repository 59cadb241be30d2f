// The gateway's queue in-process, with its wall clock in the test's hand: how
// much may wait, a command whose time has passed when its turn comes, and
// commands scheduled for a time.

#include "gatewayfixture.h"
#include "manualclock.h"

#include <QFile>
#include <QTemporaryDir>

// Feeds commands straight into a gateway built by the fixture and compares what it publishes and
// what reaches the sign line. A command is taken, refused or scheduled inside the call that
// delivers it, while jobs run only once the event loop turns in waitIdle or qWaitFor, so a test
// can look at the state in between. Time for expiry and schedules is f.now, which moves only when
// a test sets it. Dim levels tell the commands apart: the levels seen on the line show which
// commands ran and in what order.
class TestZarndQueue : public QObject {
    Q_OBJECT
private slots:
    // The limits are the number of commands that may wait and the age in seconds at which one is
    // given up. None of the five has left the queue when the sixth arrives, so all of them count.
    void oneMoreThanTheQueueHoldsIsRefusedAtOnce()
    {
        GatewayFixture f;
        f.gateway.setLimits({5, 3600});
        for (int i = 1; i <= 6; ++i)
            f.command(5, GatewayFixture::dim(i % 5 + 1, QString("q%1").arg(i)));
        // Refused before the event loop ran: at once, while the first five wait.
        QCOMPARE(f.results(5).size(), 1);
        const QJsonObject refused = f.results(5).first();
        QCOMPARE(refused["request_id"].toString(), QString("q6"));
        // The default of true makes a result without an "ok" field fail here too.
        QCOMPARE(refused["ok"].toBool(true), false);
        QVERIFY2(refused["error"].toString().contains("the queue is full"),
                 qPrintable(refused["error"].toString()));

        QVERIFY(f.waitIdle());
        // i % 5 + 1 gives 2, 3, 4, 5, 1 for the first five; the sixth would have added another 2.
        QCOMPARE(f.dimLevels(), (QList<int>{2, 3, 4, 5, 1}));
        f.command(5, GatewayFixture::dim(2, "q7")); // room again
        QVERIFY(f.waitIdle());
        // Five from the first burst and q7; the refused q6 was never written, even after room came
        // free.
        QCOMPARE(f.line.messages.size(), 6);
        QVERIFY(f.results(5).last()["ok"].toBool());
    }

    // With the start as 0 s and a maximum age of 60 s, the turns come at 61 s: "expires" ran out
    // at 10 s, "old" is 61 s old, and "young", which arrived at 30 s, is only 31 s old. "first"
    // arrived with "old" but still runs, because its turn came on arrival.
    void aCommandWhoseTimeHasPassedAtItsTurnIsAnsweredExpiredAndNotRun()
    {
        GatewayFixture f;
        f.gateway.setLimits({100, 60});
        auto expires = [&f](int seconds) {
            return QString(",\"expires\":\"%1\"").arg(f.now.addSecs(seconds).toString(Qt::ISODate));
        };
        f.command(5, GatewayFixture::dim(1, "first")); // its turn is now
        f.command(5, GatewayFixture::dim(2, "expires", expires(10)));
        f.command(5, GatewayFixture::dim(3, "old"));
        f.now = f.now.addSecs(30);
        f.command(5, GatewayFixture::dim(4, "young"));
        f.command(5, GatewayFixture::dim(5, "late", expires(-1))); // refused on arrival
        QCOMPARE(f.results(5).size(), 1);
        // Nothing more ran yet: the turns come in the event loop, 61 s after "old" arrived.
        f.now = f.now.addSecs(31);
        QVERIFY(f.waitIdle());

        QStringList outcomes;
        for (const QJsonObject& result : f.results(5))
            outcomes.append(result["request_id"].toString() + ":"
                            + (result["ok"].toBool() ? "ok" : result["error"].toString()));
        // "late" leads although it was sent last: it was answered on arrival, the others only at
        // their turn.
        QCOMPARE(outcomes,
                 (QStringList{"late:expired", "first:ok", "expires:expired", "old:expired", "young:ok"}));
        QCOMPARE(f.dimLevels(), (QList<int>{1, 4}));
    }

    void aScheduledCommandIsAnsweredListedAndRunsAtItsTime()
    {
        GatewayFixture f;
        const QString at = f.in(60);
        f.command(5, QStringLiteral("{\"op\":\"send\",\"values\":[\"1.23\",\"2\",\"3\",\"4\",\"5\",\"6\"],"
                                    "\"request_id\":\"r1\",\"at\":\"%1\"}")
                         .arg(at)
                         .toUtf8());
        // Compared as bytes, so the order of the fields and the form of the time are held fixed as
        // well.
        QCOMPARE(f.published.first().payload,
                 QByteArray("{\"request_id\":\"r1\",\"op\":\"send\",\"ok\":true,\"scheduled\":true,\"at\":\"")
                     + at.toLatin1() + "\",\"time\":\"2026-12-16T05:00:00+01:00\"}");
        QCOMPARE(f.lastSchedule(5), "{\"pending\":[{\"request_id\":\"r1\",\"op\":\"send\",\"at\":\""
                                        + at.toLatin1()
                                        + "\",\"values\":[\"1.23\",\"2\",\"3\",\"4\",\"5\",\"6\"]}]}");
        // Asked again, it is answered again as scheduled.
        f.command(5, QStringLiteral("{\"op\":\"send\",\"values\":[\"1.23\",\"2\",\"3\",\"4\",\"5\",\"6\"],"
                                    "\"request_id\":\"r1\",\"at\":\"%1\"}")
                         .arg(at)
                         .toUtf8());
        QCOMPARE(f.results(5).size(), 2);
        QCOMPARE(f.results(5)[1]["scheduled"].toBool(), true);

        QVERIFY(f.line.messages.isEmpty());
        // Moving the clock runs nothing by itself; the gateway has to notice the new time from its
        // event loop, hence the wait.
        f.now = f.now.addSecs(60);
        QVERIFY(QTest::qWaitFor([&] { return f.results(5).size() == 3; }, 5000));
        // One message although the command was sent twice: the repeat was answered but not
        // scheduled a second time.
        QCOMPARE(f.line.messages.size(), 1);
        // The price is padded to eight characters, three spaces before 1.23 and one after.
        QVERIFY(f.line.messages.first().contains("{N1,   1.23 }"));
        QVERIFY(f.results(5).last()["ok"].toBool());
        // The absent field is what tells a client that this answer is about the run and not about
        // the waiting.
        QVERIFY(!f.results(5).last().contains("scheduled"));
        QCOMPARE(f.lastSchedule(5), QByteArray("{\"pending\":[]}"));
    }

    // The limit itself still counts as in time: 600 s late runs, 601 s late is expired.
    void aTimePastOnArrivalRunsAtOnceUnlessPastTheMaxAge()
    {
        GatewayFixture f;
        f.gateway.setLimits({100, 600});
        f.command(5, GatewayFixture::dim(1, "late", QString(",\"at\":\"%1\"").arg(f.in(-600))));
        f.command(5, GatewayFixture::dim(2, "too late", QString(",\"at\":\"%1\"").arg(f.in(-601))));
        QVERIFY(f.waitIdle());
        QStringList outcomes;
        for (const QJsonObject& result : f.results(5))
            outcomes.append(result["request_id"].toString() + ":"
                            + (result["ok"].toBool() ? "ok" : result["error"].toString()));
        // "too late" is answered on arrival, while "late" has to wait for the event loop, so the
        // second command is answered first.
        QCOMPARE(outcomes, (QStringList{"too late:expired", "late:ok"}));
        QCOMPARE(f.dimLevels(), (QList<int>{1}));
        QCOMPARE(f.lastSchedule(5), QByteArray()); // never listed
    }

    // The times must be compared as instants. From the fixture's 05:00:00+01:00 they read
    // 05:00:02+01:00, 04:00:02Z and 23:00:02-05:00 of the day before; sorted as text they would
    // run in reverse, as 5, 4, 3.
    void commandsForTheSameTimeRunInArrivalOrder()
    {
        GatewayFixture f;
        const QDateTime at = f.now.addSecs(2);
        // One instant written three ways.
        const QStringList times = {at.toOffsetFromUtc(3600).toString(Qt::ISODate),
                                   at.toUTC().toString(Qt::ISODate),
                                   at.toOffsetFromUtc(-5 * 3600).toString(Qt::ISODate)};
        for (int i = 0; i < 3; ++i)
            f.command(5, GatewayFixture::dim(i + 3, QString("s%1").arg(i),
                                             QString(",\"at\":\"%1\"").arg(times[i])));
        f.now = at;
        QVERIFY(QTest::qWaitFor([&] { return f.line.messages.size() == 3; }, 5000));
        QCOMPARE(f.dimLevels(), (QList<int>{3, 4, 5}));
    }

    // A command whose time has come goes ahead of the commands without one,
    // the earlier time first, whether its time passed before it arrived or
    // came while it waited in the schedule; the job on the line ends first.
    void aCommandWhoseTimeHasComeRunsAheadOfTheQueue()
    {
        GatewayFixture f;
        ManualClock line; // the session's pauses: each job ends when the test says
        // With the pauses held, "running" stays on the line while the rest arrive, so the order of
        // the queue is settled before a second job can start.
        f.session.setClock(line);
        f.command(5, GatewayFixture::dim(1, "running"));
        for (int i = 0; i < 60; ++i)
            f.command(5, GatewayFixture::dim(2, QString("q%1").arg(i)));
        f.command(6, GatewayFixture::dim(4, "soon", QString(",\"at\":\"%1\"").arg(f.in(1))));
        f.command(7, GatewayFixture::dim(3, "past", QString(",\"at\":\"%1\"").arg(f.in(-1))));
        f.now = f.now.addSecs(1);
        // The line must not move on before "soon" has come due, or commands from the queue could
        // be written ahead of it.
        QVERIFY(QTest::qWaitFor(
            [&] { return f.log.join('\n').contains("sign 06 dim (soon): its time has come"); }, 5000));
        QVERIFY(QTest::qWaitFor(
            [&] {
                // Repeated at each poll, since under this clock no pause ends by itself and the
                // gateway would never become idle.
                line.advance(0);
                return f.gateway.idle();
            },
            10000));
        // Level 3 was due a second before the start and level 4 a second after it, so 3 goes first
        // although it arrived later; then the sixty of level 2 follow.
        QCOMPARE(f.dimLevels().mid(0, 4), (QList<int>{1, 3, 4, 2}));
        // The running job, sixty queued commands and two timed ones.
        QCOMPARE(f.line.messages.size(), 63);
    }

    // Pending commands are looked up by sign and request id together. After the cancel, the id r1
    // stays answered: sending the command again brings back the cancel's result and schedules
    // nothing.
    void aCancelRemovesAPendingCommandAndIsItsLastAnswer()
    {
        GatewayFixture f;
        f.command(5, GatewayFixture::dim(2, "r1", QString(",\"at\":\"%1\"").arg(f.in(30))));
        f.command(6, "{\"op\":\"cancel\",\"request_id\":\"r1\"}"); // another sign's r1: none pending
        QCOMPARE(f.results(6).first()["error"].toString(), QString("no pending command r1"));
        f.command(5, "{\"op\":\"cancel\",\"request_id\":\"r1\"}");
        const QByteArray cancelled =
            "{\"request_id\":\"r1\",\"op\":\"cancel\",\"ok\":true,\"time\":\"2026-12-16T05:00:00+01:00\"}";
        // The result goes out before the shortened list, so the list is the last thing published.
        QCOMPARE(f.published.last().payload, QByteArray("{\"pending\":[]}"));
        QCOMPARE(f.results(5).last(), QJsonDocument::fromJson(cancelled).object());
        f.command(5, "{\"op\":\"cancel\",\"request_id\":\"r1\"}");
        QCOMPARE(f.results(5).last()["ok"].toBool(true), false);
        f.command(5, GatewayFixture::dim(2, "r1", QString(",\"at\":\"%1\"").arg(f.in(30)))); // a repeat
        // Byte for byte the successful cancel, not the failed one that came after it.
        QCOMPARE(f.published.last().payload, cancelled);

        // Well past the 30 s at which r1 was due, so a command left in the schedule would show up
        // as level 2.
        f.now = f.now.addSecs(60);
        f.command(5, GatewayFixture::dim(4, "after"));
        QVERIFY(f.waitIdle());
        QCOMPARE(f.dimLevels(), (QList<int>{4}));
        QVERIFY(f.gateway.idle());
    }

    // A price set is one command of the queue however many signs it names,
    // and its signs are checked again, all before any is written, when its time
    // comes: a guard added meanwhile refuses it whole.
    void aScheduledPriceSetTakesOnePlaceAndIsCheckedAgainAtItsTime()
    {
        GatewayFixture f;
        QTemporaryDir dir;
        const QString guards = dir.path() + "/guards.conf";
        f.gateway.setGuardsFile(guards); // missing for now: no guards
        f.gateway.setLimits({2, 3600});
        const QString setTopic = "balo/s1/priceset/cmd";
        const QByteArray set = QStringLiteral("{\"op\":\"priceset\",\"request_id\":\"p1\",\"name\":\"n\","
                                              "\"signs\":{\"1\":[\"1.50\"],\"2\":[\"2.50\"]},\"at\":\"%1\"}")
                                   .arg(f.in(2))
                                   .toUtf8();
        // The same payload marked as retained is refused without using up the request id, so the
        // next line can still schedule it.
        f.gateway.take(setTopic, set, true);
        f.gateway.take(setTopic, set);
        f.command(5, GatewayFixture::dim(2, "d1", QString(",\"at\":\"%1\"").arg(f.in(30))));
        f.command(5, GatewayFixture::dim(2, "d2"));
        // The price set for two signs and d1 fill both places; commands waiting for their time
        // count towards the limit.
        QVERIFY(f.results(5).last()["error"].toString().contains("the queue is full: 2 commands wait"));
        QList<QJsonObject> answers;
        // Refills answers on each call, so it has to be called before answers is read.
        auto setAnswers = [&] {
            answers.clear();
            for (const GatewayFixture::Published& p : f.published)
                if (p.topic == "balo/s1/priceset/result")
                    answers.append(QJsonDocument::fromJson(p.payload).object());
            return answers.size();
        };
        QCOMPARE(setAnswers(), 2);
        QVERIFY(answers[0]["error"].toString().startsWith("a retained command is not carried out"));
        QVERIFY(answers[1]["scheduled"].toBool());

        QFile file(guards);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("[s1/2]\nline1.max = 2\n") > 0);
        file.close();
        f.now = f.now.addSecs(2);
        QVERIFY(QTest::qWaitFor([&] { return setAnswers() == 3; }, 5000));
        QCOMPARE(answers[2]["ok"].toBool(true), false);
        QCOMPARE(answers[2]["refused"].toBool(), true);
        QCOMPARE(answers[2]["error"].toString(), QString("1 of 2 signs refused, nothing written: sign 02"));
        const QString reason = answers[2]["signs"][1]["error"].toString();
        QVERIFY2(reason.startsWith("line 1: 2.50 is above the maximum 2"), qPrintable(reason));
        // d1 is still 28 s from its time, so a command waiting in the schedule does not keep the
        // gateway from being idle.
        QVERIFY(f.waitIdle());
        QVERIFY(f.line.messages.isEmpty());
    }

    // A retained list can outlive the commands it names. The gateway has nothing pending for the
    // sign, so it publishes an empty list over it.
    void aStaleListAtTheBrokerIsPutRight()
    {
        GatewayFixture f;
        f.gateway.take("balo/s1/sign/5/schedule", "{\"pending\":[{\"request_id\":\"gone\"}]}", true);
        QCOMPARE(f.published.size(), 1);
        QCOMPARE(f.lastSchedule(5), QByteArray("{\"pending\":[]}"));
        f.gateway.take("balo/s1/sign/5/schedule", "{\"pending\":[]}", true); // its own, as it echoes back
        // A list that already agrees must bring no answer, or each publication would echo back and
        // cause the next.
        QCOMPARE(f.published.size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestZarndQueue)
#include "tst_zarnd_queue.moc"

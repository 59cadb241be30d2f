// The schedule of commands that wait for their time, driven by a wall clock in
// the test's hand: run order, never twice, jumps of the clock, the timer's
// waits, cancelling, and the retained list.

#include "rfc3339.h"
#include "schedule.h"

#include <QTest>

namespace {

// The text must be a valid RFC 3339 time, since the parsed result is dereferenced without a check.
QDateTime at(const char* text)
{
    return *Rfc3339::parse(QString::fromLatin1(text));
}

// A command as the broker would deliver it.
SignCommand command(int signId, const QByteArray& payload)
{
    // All 100 bits are set so that the parser knows whatever sign number a test picks.
    std::bitset<100> ids;
    ids.set();
    return *CommandParser("s1", ids)
                .parse(QStringLiteral("balo/s1/sign/%1/cmd").arg(signId), payload)
                .command;
}

// The request_id is "r" plus seq, which is how the cancel tests name an entry. The last field is
// the same for every entry made here, so it cannot decide the order between equal times.
Schedule::Entry entry(qint64 seq, int signId, const char* time, const char* op = "selftest")
{
    return {seq,
            command(signId, QStringLiteral("{\"op\":\"%1\",\"request_id\":\"r%2\",\"at\":\"%3\"}")
                                .arg(op)
                                .arg(seq)
                                .arg(time)
                                .toUtf8()),
            at("2026-12-16T12:00:00Z")};
}

// Keeps the order it is given, so a comparison checks the run order as well as which entries came.
QList<qint64> seqs(const std::vector<Schedule::Entry>& entries)
{
    QList<qint64> list;
    for (const Schedule::Entry& e : entries)
        list.append(e.seq);
    return list;
}

} // namespace

class TestZarndSchedule : public QObject {
    Q_OBJECT
private slots:
    void dueCommandsComeOnceInTimeOrderThenArrivalOrderWhateverTheClockDoes()
    {
        QDateTime now = at("2026-12-17T04:00:00Z");
        // The schedule asks this function for the time, and it reads the local by reference:
        // assigning to now is all it takes to move the clock.
        Schedule schedule([&now] { return now; });
        schedule.add(entry(1, 5, "2026-12-17T06:00:00+01:00")); // 05:00Z
        schedule.add(entry(2, 5, "2026-12-17T04:30:00Z"));
        schedule.add(entry(3, 7, "2026-12-17T05:00:00Z")); // the same time as 1, taken later
        schedule.add(entry(4, 5, "2026-12-17T06:00:00Z"));
        QVERIFY(schedule.tick().empty());

        now = at("2026-12-17T05:00:00Z"); // the clock jumps forward (NTP): all that passed, in order
        // Entry 2 is due at 04:30Z, entries 1 and 3 both at 05:00Z, where the lower seq goes
        // first. A tick removes what it hands out, so only 4 is left.
        QCOMPARE(seqs(schedule.tick()), (QList<qint64>{2, 1, 3}));
        now = at("2026-12-17T03:00:00Z"); // and back (daylight saving set wrong): nothing comes again
        QVERIFY(schedule.tick().empty());
        QCOMPARE(schedule.size(), 1);
        // One millisecond early is not due; the exact time is.
        now = at("2026-12-17T05:59:59.999Z");
        QVERIFY(schedule.tick().empty());
        now = at("2026-12-17T06:00:00Z");
        QCOMPARE(seqs(schedule.tick()), (QList<qint64>{4}));
        QVERIFY(schedule.tick().empty());
        QVERIFY(schedule.isEmpty());
    }

    void theTimerWaitsUntilTheNextTimeButNoLongerThanASecond()
    {
        QDateTime now = at("2026-12-17T05:59:50Z");
        Schedule schedule([&now] { return now; });
        // With nothing pending there is no time to wait for, which is different from 0, due now.
        QCOMPARE(schedule.nextTickMs(), std::nullopt);
        schedule.add(entry(1, 5, "2026-12-17T06:00:00Z"));
        // The entry is 10 s away but the wait is capped. A timer set for the full 10 s would miss
        // a clock put forward in the meantime.
        QCOMPARE(schedule.nextTickMs(), Schedule::kMaxWaitMs);
        now = at("2026-12-17T05:59:59.600Z");
        QCOMPARE(schedule.nextTickMs(), 400);
        // 400 ms remain, less the lead of 300. tick() has to be given the same lead, or the timer
        // would fire before the entry counts as due.
        QCOMPARE(schedule.nextTickMs(300), 100); // handed out a pause early, to be written on time
        QVERIFY(schedule.tick(300).empty());
        now = now.addMSecs(100);
        QCOMPARE(schedule.nextTickMs(300), 0);
        QCOMPARE(seqs(schedule.tick(300)), (QList<qint64>{1}));
        now = at("2026-12-17T07:00:00Z");
        schedule.add(entry(2, 5, "2026-12-17T06:00:00Z")); // late already: due at once
        // An hour late gives a wait of 0, not a negative one.
        QCOMPARE(schedule.nextTickMs(), 0);
    }

    void aCancelTakesOutThatSignsCommandOnly()
    {
        QDateTime now = at("2026-12-17T04:00:00Z");
        Schedule schedule([&now] { return now; });
        // Both entries have the same time, so only the sign and the request_id tell them apart.
        schedule.add(entry(1, 5, "2026-12-17T06:00:00Z"));
        schedule.add(entry(2, 7, "2026-12-17T06:00:00Z"));
        QCOMPARE(schedule.cancel(7, "r1"), std::nullopt); // r1 is sign 5's
        const std::optional<Schedule::Entry> cancelled = schedule.cancel(5, "r1");
        QVERIFY(cancelled);
        QCOMPARE(cancelled->seq, 1);
        QCOMPARE(schedule.cancel(5, "r1"), std::nullopt);
        now = at("2026-12-17T06:00:00Z");
        QCOMPARE(seqs(schedule.tick()), (QList<qint64>{2}));
    }

    void theListShowsEachSignsPendingCommandsInRunOrder()
    {
        QDateTime now = at("2026-12-17T04:00:00Z");
        Schedule schedule([&now] { return now; });
        QCOMPARE(schedule.listing(5), QByteArray("{\"pending\":[]}"));
        // Built by hand because entry() has no way to carry values.
        schedule.add({1,
                      command(5, "{\"op\":\"send\",\"values\":[\"1.239\",null,\"2\"],\"request_id\":\"r1\","
                                 "\"at\":\"2026-12-17T06:00:00+01:00\"}"),
                      now});
        schedule.add(entry(2, 5, "2026-12-17T04:30:00Z", "fetch"));
        schedule.add(entry(3, 6, "2026-12-17T04:30:00Z"));
        // r2 leads although it was added later, as 04:30Z is before 06:00+01:00, which is 05:00Z.
        // Times and values appear as they were sent, the values filled up with null to six, and
        // sign 6's command stays out.
        QCOMPARE(schedule.listing(5),
                 QByteArray(
                     "{\"pending\":[{\"request_id\":\"r2\",\"op\":\"fetch\",\"at\":\"2026-12-17T04:30:00Z\"},"
                     "{\"request_id\":\"r1\",\"op\":\"send\",\"at\":\"2026-12-17T06:00:00+01:00\","
                     "\"values\":[\"1.239\",null,\"2\",null,null,null]}]}"));
        QCOMPARE(schedule.signs(), (std::set<int>{5, 6}));
    }
};

QTEST_GUILESS_MAIN(TestZarndSchedule)
#include "tst_zarnd_schedule.moc"

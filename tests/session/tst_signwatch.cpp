// What a gateway knows of each sign and does about it, on times the test
// chooses: desired and reported state, the attention rules, the watch plan
// (who is read back when) and healing. No line, no broker.

#include "signmemory.h"
#include "signwatch.h"
#include "systemdata.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include <functional>

namespace {

// Ten minutes in milliseconds. Most times below are built from it, so a limit of three periods is
// 1,800,000 ms.
constexpr qint64 kPeriod = 600'000; // --watch 600
const QString kLine = QStringLiteral("COM1");
// The fixed offset of one hour keeps the JSON time text checked further down the same on machines
// in other time zones.
const QDateTime kStart(QDate(2026, 12, 17), QTime(6, 0), QTimeZone(3600));

// Turns milliseconds since kStart into a time. The tests hand such times in instead of waiting, so
// periods and hours pass at once.
QDateTime at(qint64 ms)
{
    return kStart.addMSecs(ms);
}

// "1.899" on line 1 under 8.888, the other lines blank under 8888.
ReadBack::ExpectedLines prices(const QString& line1 = QStringLiteral("1.899   "))
{
    // The fields of an expected line are optional and start out empty. Here each one is filled,
    // padded to eight characters, so that a write covers the whole sign.
    ReadBack::ExpectedLines lines;
    for (ReadBack::Expected& line : lines)
        line = {QStringLiteral("        "), QStringLiteral("8888    ")};
    lines[0] = {line1, QStringLiteral("8.888   ")};
    return lines;
}

// The sign's reply showing those lines, or line 1's format replaced.
Protocol::SystemData shows(const QString& line1 = QStringLiteral("1.899   "),
                           const QString& format1 = QStringLiteral("8.888   "))
{
    return lineOneShown(line1, format1);
}

// One step of a sign's story: a write, a read-back with a reply or without.
struct Step {
    // The reply counts only for a Reply step: told() ignores it for Write and hands an empty
    // optional to readBack() for NoReply.
    enum Kind { Write, Reply, NoReply } kind;
    qint64 atMs;
    Protocol::SystemData reply = shows();
};
using Story = QList<Step>;

// Replays the steps in list order on a fresh state, each at its own time. It leaves the attention
// unevaluated, so the caller picks the moment of judging separately from the last step.
SignState told(const Story& story)
{
    SignState state;
    // With no reply in the story, this is the time from which silence is measured. The empty story
    // below goes stale because of it.
    state.watchedSince = kStart;
    for (const Step& step : story) {
        if (step.kind == Step::Write)
            state.wrote(prices(), QStringLiteral("r1"), QStringLiteral("alice"), at(step.atMs));
        else
            state.readBack(step.kind == Step::Reply ? std::optional(step.reply) : std::nullopt,
                           at(step.atMs));
    }
    return state;
}

} // namespace

// Both types are columns of the test table, which stores its cells as meta-types. The macros
// specialise a Qt template, so they stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Story)
Q_DECLARE_METATYPE(Attention)

class TestSignWatch : public QObject {
    Q_OBJECT
private slots:
    void attentionFollowsTheRules_data()
    {
        QTest::addColumn<Story>("story");
        QTest::addColumn<qint64>("nowMs");
        QTest::addColumn<Attention>("attention");
        // The write shared by most stories: prices() at time 0, to be confirmed by a later reply
        // that equals shows().
        const Step write{Step::Write, 0};
        QTest::newRow("written, not read back yet") << Story{write} << qint64(1000) << Attention::Unconfirmed;
        QTest::newRow("written and confirmed")
            << Story{write, {Step::Reply, 900}} << qint64(1000) << Attention::None;
        QTest::newRow("read back under other formats")
            << Story{write, {Step::Reply, 900, shows("1.899   ", "8888.88 ")}} << qint64(1000)
            << Attention::Differs;
        // The first reply confirms the write at 900 ms, and the second shows 2.099 a period later.
        // An earlier confirmation does not hide a later difference.
        QTest::newRow("changed behind the gateway's back")
            << Story{write, {Step::Reply, 900}, {Step::Reply, kPeriod, shows("2.099   ")}} << kPeriod
            << Attention::Differs;
        // The reply at 0 ms shows 2.099 and the write follows at 10 ms. An older reply can neither
        // confirm nor contradict the new write, so the result is Unconfirmed and not Differs.
        QTest::newRow("a reply from before the write is no confirmation")
            << Story{{Step::Reply, 0, shows("2.099   ")}, {Step::Write, 10}} << qint64(1000)
            << Attention::Unconfirmed;
        // One below the limit: two misses in a row leave the sign Unconfirmed, and the third in
        // the next row makes it Unreachable.
        QTest::newRow("two read-backs missed")
            << Story{write, {Step::NoReply, 9000}, {Step::NoReply, kPeriod}} << kPeriod
            << Attention::Unconfirmed;
        // The last reply is 1,799,100 ms old at the time of judging, still within three periods.
        // It is therefore the count of misses that gives Unreachable, not the age of the reply.
        QTest::newRow("three read-backs missed") << Story{write,
                                                          {Step::Reply, 900},
                                                          {Step::NoReply, kPeriod},
                                                          {Step::NoReply, 2 * kPeriod},
                                                          {Step::NoReply, 3 * kPeriod}}
                                                 << 3 * kPeriod << Attention::Unreachable;
        QTest::newRow("unreachable outweighs differs") << Story{write,
                                                                {Step::Reply, 900, shows("2.099   ")},
                                                                {Step::NoReply, kPeriod},
                                                                {Step::NoReply, 2 * kPeriod},
                                                                {Step::NoReply, 3 * kPeriod}}
                                                       << 3 * kPeriod << Attention::Unreachable;
        // Three misses would mean Unreachable, but the reply after them ends the run and also
        // confirms the write made at the start.
        QTest::newRow("a reply after misses counts again") << Story{write,
                                                                    {Step::NoReply, 900},
                                                                    {Step::NoReply, kPeriod},
                                                                    {Step::NoReply, 2 * kPeriod},
                                                                    {Step::Reply, 3 * kPeriod}}
                                                           << 3 * kPeriod << Attention::None;
        // The reply came at 900 ms and the check is at 1,800,901 ms, so its age is 1,800,001 ms,
        // one more than three periods.
        QTest::newRow("no reply for three periods")
            << Story{write, {Step::Reply, 900}} << 3 * kPeriod + 901 << Attention::Stale;
        QTest::newRow("not yet three periods")
            << Story{write, {Step::Reply, 900}} << 3 * kPeriod << Attention::None;
        // The limit is exclusive: silence of exactly 1,800,000 ms is still accepted, and one
        // millisecond more is stale. Nothing was written either, so staleness does not need a
        // desired state.
        QTest::newRow("never heard of since watched") << Story{} << 3 * kPeriod + 1 << Attention::Stale;
    }
    void attentionFollowsTheRules()
    {
        QFETCH(Story, story);
        QFETCH(qint64, nowMs);
        QFETCH(Attention, attention);
        QCOMPARE(told(story).attentionAt(at(nowMs), kPeriod), attention);
    }

    void attentionSinceMovesOnlyWithTheAttention()
    {
        SignState state = told({{Step::Write, 0}});
        // Returns true only when the attention changed, and then stamps attentionSince. The second
        // call at 500 ms finds Unconfirmed again, returns false and leaves the stamp at 10 ms.
        QVERIFY(state.updateAttention(at(10), kPeriod));
        QCOMPARE(state.attention, Attention::Unconfirmed);
        QVERIFY(!state.updateAttention(at(500), kPeriod));
        QCOMPARE(state.attentionSince, std::optional(at(10)));
        state.readBack(shows(), at(900));
        QVERIFY(state.updateAttention(at(900), kPeriod));
        QCOMPARE(state.attention, Attention::None);
        QCOMPARE(state.attentionSince, std::optional(at(900)));
        // The confirmation carries the time of the read-back that matched, not that of the write
        // at 0 ms.
        QCOMPARE(state.desired->confirmedAt, std::optional(at(900)));
        QCOMPARE(state.lastConfirmed, std::optional(at(900)));
        // Without watching a sign never goes stale.
        QCOMPARE(state.attentionAt(at(100 * kPeriod), 0), Attention::None);
    }

    void eachWriteIsTheNextVersionOnTopOfTheLast()
    {
        SignState state;
        state.wrote(prices(), "r1", "alice", at(0));
        state.readBack(shows(), at(900));
        ReadBack::ExpectedLines formatsOnly;
        formatsOnly[1].format = QStringLiteral("88.88");
        state.wrote(formatsOnly, "r2", "bob", at(2000));
        QCOMPARE(state.desired->version, qint64(2));
        QCOMPARE(state.desired->requestId, QString("r2"));
        QCOMPARE(state.desired->by, QString("bob"));
        QCOMPARE(state.desired->lines[0], prices()[0]); // kept from the first write
        QCOMPARE(state.desired->lines[1].format, std::optional<QString>("88.88"));
        QVERIFY(!state.desired->confirmedAt); // the new version waits for its own read-back
        const QJsonObject desired = state.desiredJson().toObject();
        QCOMPARE(desired["version"].toInt(), 2);
        // The state holds the format as it was given, "88.88", while the JSON pads it to eight
        // characters.
        QCOMPARE(desired["formats"].toArray()[1].toString(), QString("88.88   ")); // as the sign keeps it
        // The second write leaves the reported side alone: it still has the reply from 900 ms.
        QCOMPARE(state.reportedJson().toObject()["time"].toString(),
                 QString("2026-12-17T06:00:00.900+01:00"));
    }

    // Who is read back when: the one due longest first, each a period after its
    // last read-back whether it answered or not, never one while watching is off.
    void theWatchPlan()
    {
        SignMemory memory;
        SignWatch watch(memory, kLine, {kPeriod});
        // With no sign to watch, both answers are empty optionals, so a caller has to handle
        // "nothing to wait for" apart from a wait of zero.
        QVERIFY(!watch.due(at(0)));
        QVERIFY(!watch.msUntilDue(at(0)));
        watch.watch(7, at(0));
        watch.watch(3, at(5));
        QCOMPARE(watch.watched(), (QList<int>{3, 7}));
        // A newly watched sign is due at once. Sign 7 has waited since 0 ms and sign 3 since 5 ms,
        // so 7 goes first although watched() lists by number.
        QCOMPARE(watch.due(at(10)), std::optional(7));
        watch.readBack(7, shows(), at(10));
        QCOMPARE(watch.due(at(20)), std::optional(3));
        watch.readBack(3, std::nullopt, at(8020)); // dead: timed out
        QVERIFY(!watch.due(at(8030)));
        // Sign 7 was read at 10 ms and is next due at 600,010 ms, sign 3 at 608,020 ms. The
        // earlier one counts, which leaves 591,980 ms from 8,030 ms.
        QCOMPARE(watch.msUntilDue(at(8030)), std::optional<qint64>(kPeriod + 10 - 8030));
        QCOMPARE(watch.due(at(kPeriod + 10)), std::optional(7));
        watch.readBack(7, shows(), at(kPeriod + 10));
        QVERIFY(!watch.due(at(kPeriod + 8019))); // the dead sign: not before its period is up
        QCOMPARE(watch.due(at(kPeriod + 8020)), std::optional(3));

        // A sign the memory knows from a send or a fetch is watched too.
        memory.rememberText(kLine, 12, false, 1, "1.5", SignMemory::Source::Send, at(0));
        // The sign was added to the memory after the watch was built, so the watch has to look at
        // the memory's current content and not at a copy from its start.
        QVERIFY(watch.watched().contains(12));
        // Another line's signs are not this watch's.
        memory.rememberText("COM2", 4, false, 1, "1.5", SignMemory::Source::Send, at(0));
        QVERIFY(!watch.watched().contains(4));

        // A period of 0 turns reading back off. The memory still holds the signs of this line, so
        // it is the period that keeps them from being due.
        SignWatch off(memory, kLine, {0});
        QVERIFY(!off.readsBack());
        QVERIFY(!off.due(at(100 * kPeriod)));
    }

    void healsOnlyWhatWasConfirmedAndAtMostHourly()
    {
        SignMemory memory;
        SignWatch watch(memory, kLine, {kPeriod, true});
        watch.wrote(5, prices(), "r1", "alice", at(0));
        watch.readBack(5, shows("2.099   "), at(900)); // never showed what was written
        // The write was never confirmed, so the difference may be one that writing again would not
        // cure, and no job is made.
        QVERIFY(watch.heal(5, at(1000)).isEmpty());

        watch.wrote(5, prices(), "r2", "alice", at(2000));
        watch.readBack(5, shows(), at(2900));
        QVERIFY(watch.heal(5, at(3000)).isEmpty()); // shows what it should
        const Protocol::SystemData factory = shows("        ", "8888.88 ");
        watch.readBack(5, factory, at(kPeriod)); // restarted with its factory formats
        const QList<JobRequest> jobs = watch.heal(5, at(kPeriod));
        // The formats come first so that the values then land under the formats they belong to.
        // The second job asks for the read-back, when both writes have gone out.
        QCOMPARE(jobs.size(), 2);
        QCOMPARE(jobs[0].job, SignJob::sjDownloadFormats);
        QCOMPARE(jobs[0].formats[0], QString("8.888   "));
        QCOMPARE(jobs[1].job, SignJob::sjSendValues);
        QCOMPARE(jobs[1].values[0], std::optional<QString>("1.899   "));
        QVERIFY(jobs[1].readBack);
        QCOMPARE(jobs[1].signId, 5);

        watch.readBack(5, factory, at(2 * kPeriod)); // the heal did not take
        // The last heal was at 600,000 ms, only ten minutes earlier, so the sign is left as it is
        // although it still differs.
        QVERIFY(watch.heal(5, at(2 * kPeriod)).isEmpty());
        // Exactly one hour after the first heal is enough. The refused call in between did not
        // restart the hour.
        QCOMPARE(watch.heal(5, at(kPeriod + 3'600'000)).size(), 2);

        SignWatch noHealing(memory, kLine, {kPeriod});
        // The sign still differs and the hour has long passed, so only the missing second option
        // holds healing back.
        QVERIFY(noHealing.heal(5, at(10 * 3'600'000)).isEmpty());
    }

    // Desired, reported and the rest live in the sign memory's file, so a
    // restart (a kill -9 too) keeps them; a file from before them still loads.
    void theStateSurvivesInTheSignMemory()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("signs.json");
        SignMemory memory;
        SignWatch watch(memory, kLine, {kPeriod});
        // The name has a letter outside ASCII, so the comparison after loading also covers the
        // text encoding of the file.
        watch.wrote(5, prices(), "r1", "J. Müller", at(0));
        watch.readBack(5, shows("2.099   "), at(900));
        watch.readBack(5, std::nullopt, at(kPeriod));
        // Stores the attention in the state, so that it is part of what is saved. One miss after a
        // differing reply leaves it at Differs.
        watch.updateAttention(at(kPeriod));
        QString error;
        QVERIFY2(memory.save(path, &error), qPrintable(error));

        SignMemory::Loaded loaded = SignMemory::load(path);
        QVERIFY2(loaded.warning.isEmpty(), qPrintable(loaded.warning));
        QCOMPARE(loaded.memory.sign(kLine, 5)->state, memory.sign(kLine, 5)->state);
        QCOMPARE(loaded.memory.sign(kLine, 5)->state.attention, Attention::Differs);

        // QJsonObject hands out copies of nested objects, so each changed level has to be put back
        // into the one around it, from the sign outwards.
        QJsonObject old = memory.toJson();
        QJsonObject lines = old["lines"].toObject();
        QJsonObject signs = lines[kLine].toObject();
        QJsonObject sign = signs["5"].toObject();
        sign.remove("state");
        signs["5"] = sign;
        lines[kLine] = signs;
        old["lines"] = lines;
        QVERIFY(SignMemory::fromJson(old, &error));

        // A missing state is accepted, but one with an unknown attention word makes the whole load
        // fail. The error names the path to the entry and the field.
        sign.insert("state", QJsonObject{{"attention", "sleepy"}});
        signs["5"] = sign;
        lines[kLine] = signs;
        old["lines"] = lines;
        QVERIFY(!SignMemory::fromJson(old, &error));
        QVERIFY2(error.contains("lines.COM1.5.state") && error.contains("attention"), qPrintable(error));
    }
};

// Runs the tests with a core application and no GUI. The class is declared in this source file, so
// the moc output has to be included after it.
QTEST_GUILESS_MAIN(TestSignWatch)
#include "tst_signwatch.moc"

// A command's jobs run as one unit: a send that keeps lines fetches first, and
// a sign whose formats are not those its values were fitted to gets them
// fitted again, or, when they do not fit, no sign of the unit gets anything.
// Signs that keep what they are sent, on a line in the test's process.

#include "jobplanner.h"
#include "keepingsign.h"
#include "plannedrun.h"
#include "signmemory.h"
#include "signsession.h"

#include <QTest>

namespace {

const QString kLine = QStringLiteral("COM1");

// What each sign is planned with (it last reported 8.888 on line 1), and what
// it has by the time of the send.
struct Sign {
    int id;
    QString formatNow; // line 1's; the other lines keep 8888.88
    LineValues values; // as given; nothing: kept
};
using Signs = QList<Sign>;

LineValues values(const QString& first, bool keepsOthers = true)
{
    LineValues given;
    given.fill(keepsOthers ? std::nullopt : std::optional<QString>(QString()));
    given[0] = first;
    return given;
}

QByteArray fetch(int id)
{
    return Protocol::systemDataRequest(id);
}

// A send that went out: line 1 as given, the others as the sign kept them
// (blank), or given empty under 8888.88.
const QString kKeptBlank = QStringLiteral("        ");
const QString kGivenEmpty = QStringLiteral("    .  ");

QByteArray sent(int id, const QString& line1, const QString& others = kKeptBlank)
{
    LineTexts texts;
    texts.fill(others);
    texts[0] = line1;
    return Protocol::sendValues(id, texts);
}

struct RunFixture {
    KeepingSign line;
    SignSession session{line, QStringLiteral("zarnctl")};
    SignMemory memory;
    JobPlanner planner{{&memory, kLine, nullptr, {}, {}}};

    explicit RunFixture(const Signs& signs) : line(ids(signs))
    {
        session.setSendPause(0);
        for (const Sign& sign : signs) {
            Protocol::SystemData reported;
            reported.values.fill(QStringLiteral("        "));
            reported.formats.fill(QStringLiteral("8888.88 "));
            reported.formats[0] = QStringLiteral("8.888   ");
            memory.rememberReply(kLine, sign.id, reported, SignMemory::Source::Fetch, QDateTime());
            line.sign(sign.id).formats[0] = sign.formatNow.toLatin1().leftJustified(8, ' ');
        }
    }
    static QList<int> ids(const Signs& signs)
    {
        QList<int> list;
        for (const Sign& sign : signs)
            list << sign.id;
        return list;
    }

    // Every sign planned, then run as zarnctl and zarnd run it.
    PlannedRun run(const Signs& signs)
    {
        QList<Plan> plans;
        for (const Sign& sign : signs) {
            PlanInput input;
            input.signId = sign.id;
            input.values = sign.values;
            plans << planner.plan(input);
            if (plans.last().refused())
                qFatal("planned: %s", qPrintable(plans.last().refusal));
        }
        PlannedRun run(plans, [this](const PlanInput& input) { return planner.plan(input); });
        while (const std::optional<JobRequest> job = run.next()) {
            const JobOutcome outcome = session.run(*job);
            memory.remember(kLine, *job, outcome, QDateTime::currentDateTime());
            run.take(outcome);
        }
        return run;
    }
};

} // namespace

Q_DECLARE_METATYPE(Signs)

class TestPlannedRun : public QObject {
    Q_OBJECT
private slots:
    void aSendFollowsTheFormatsTheSignReports_data()
    {
        QTest::addColumn<Signs>("signs");
        QTest::addColumn<QList<QByteArray>>("messages"); // all the line got, in order
        QTest::addColumn<QString>("refusal");            // part of every refused sign's; empty: none
        QTest::addColumn<QList<int>>("refitted");        // the signs fitted again

        QTest::newRow("the same formats")
            << Signs{{5, "8.888", values("1.5")}} << QList<QByteArray>{fetch(5), sent(5, "1.5     ")}
            << QString() << QList<int>{};
        QTest::newRow("other formats that still fit")
            << Signs{{5, "8888.88", values("1.5")}} << QList<QByteArray>{fetch(5), sent(5, "   1.5  ")}
            << QString() << QList<int>{5};
        QTest::newRow("other formats that do not fit")
            << Signs{{5, "8888.88", values("1.234")}} << QList<QByteArray>{fetch(5)}
            << QStringLiteral(
                   "line 1: \"1.234\" does not fit the format \"8888.88 \": 3 decimals, 2 "
                   "positions (the sign's own format, fetched before the send); the sign's formats "
                   "are not those its values were fitted to (line 1 has 8888.88 now, not 8.888), so "
                   "nothing was written")
            << QList<int>{};
        // Every fetch before the first write: sign 1 keeps no line, yet waits for sign 3's.
        QTest::newRow("a price set, one sign's formats changed and do not fit")
            << Signs{{1, "8.888", values("1.5", false)},
                     {2, "8.888", values("1.5")},
                     {3, "88.88", values("1.234")}}
            << QList<QByteArray>{fetch(2), fetch(3)} << QStringLiteral("does not fit the format \"88.88   \"")
            << QList<int>{};
        QTest::newRow("a price set, one sign's formats changed and still fit")
            << Signs{{1, "8.888", values("1.5", false)},
                     {2, "88.88", values("1.5")},
                     {3, "8.888", values("1.234")}}
            << QList<QByteArray>{fetch(2), fetch(3), sent(1, "1.5     ", kGivenEmpty), sent(2, " 1.5    "),
                                 sent(3, "1.234   ")}
            << QString() << QList<int>{2};
    }
    void aSendFollowsTheFormatsTheSignReports()
    {
        QFETCH(Signs, signs);
        QFETCH(QList<QByteArray>, messages);
        QFETCH(QString, refusal);
        QFETCH(QList<int>, refitted);
        RunFixture f(signs);
        const PlannedRun run = f.run(signs);

        QCOMPARE(f.line.messages, messages);
        QCOMPARE(run.refused(), !refusal.isEmpty());
        const QList<JobOutcome> outcomes = run.outcomes();
        QCOMPARE(outcomes.size(), signs.size());
        QList<int> fittedAgain;
        for (qsizetype i = 0; i < outcomes.size(); ++i) {
            const JobOutcome& outcome = outcomes[i];
            QCOMPARE(outcome.id, signs[i].id);
            QCOMPARE(outcome.ok, refusal.isEmpty());
            if (!outcome.refittedLines.isEmpty()) {
                QCOMPARE(outcome.refittedLines, QList<int>{1});
                fittedAgain << outcome.id;
            }
            // The sign's formats changed: the refused one says so; the others were not written.
            const bool changed = signs[i].formatNow != "8.888";
            if (!refusal.isEmpty())
                QVERIFY2(outcome.error.contains(changed ? refusal : kNotWrittenForAnother),
                         qPrintable(outcome.error));
            QCOMPARE(outcome.refused, !refusal.isEmpty() && changed);
            // The memory has the formats each fetch found, written or not.
            if (!signs[i].values[1])
                QCOMPARE(f.memory.format(kLine, signs[i].id, 1)->text.trimmed(), signs[i].formatNow);
        }
        QCOMPARE(fittedAgain, refitted);
    }
};

QTEST_GUILESS_MAIN(TestPlannedRun)
#include "tst_plannedrun.moc"

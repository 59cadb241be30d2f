// Price sets: the file's refusals, planning a whole set where one refused sign
// refuses all, and which values the signs showed at a time by the audit log.

#include "auditlog.h"
#include "guards.h"
#include "priceset.h"
#include "protocol.h"
#include "shownvalues.h"
#include "signmemory.h"

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

namespace {

// Checks price sets from their JSON to the requests for the signs, and what the audit log says the
// signs showed at a given time. The set tests write JSON through j(), parse it, and have
// SetFixture plan it with planPriceSet, either for a fixed morning or for a run that the test
// describes. The log test builds entries with sent(), writes them to a real file, reads them back
// with AuditLog::read and questions ShownValues::at about several times. All days and times are
// meant in kZone unless a row says otherwise.
const QString kLine = QStringLiteral("COM1");
// One hour ahead of UTC: between midnight and 01:00 here, UTC still has the day before, and the
// date rows rely on that.
const QTimeZone kZone(3600);

// For sets that must be good. QVERIFY returns without a value and cannot be used in a function
// that gives one back, so a refusal ends the whole run with its text.
PriceSet parsed(const QByteArray& json)
{
    const ParsedPriceSet result = PriceSet::parse(json);
    if (!result.set)
        qFatal("refused: %s", qPrintable(result.refusal));
    return *result.set;
}

// Signs 1..3 with 8.888 on lines 1 and 2 (ZARN.INI's masks); sign 2's line 1
// has a maximum of 2.
struct SetFixture {
    Guards guards = Guards::parse("[*/2]\nline1.max = 2\n", QStringLiteral("guards.conf"));
    PlannerContext context;

    // The context gets no memory, so every value is fitted to these masks, and a refusal adds that
    // the sign's own format is not known.
    SetFixture()
    {
        context.line = kLine;
        context.guards = &guards;
        context.iniFormats = {"8.888", "8.888", "8888", "8888", "8888", "8888"};
    }
    // Plans at 06:00 on 17 December 2026 with no later time to run at, so a result never depends
    // on the day the test is run.
    PriceSetPlan plan(const QByteArray& json, bool verify = false, bool force = false) const
    {
        return plan(
            json,
            {.now = QDateTime(QDate(2026, 12, 17), QTime(6, 0), kZone), .verify = verify, .force = force});
    }
    PriceSetPlan plan(const QByteArray& json, const PriceSetRun& run) const
    {
        // The set is parsed first, and a set that does not parse ends the run; refusals seen by
        // the callers therefore come from the planning.
        return planPriceSet(parsed(json), JobPlanner(context), run);
    }
};

// The values travel only inside the message, as the bytes of a real send, so reading them back
// from the log means decoding that message. Callers replace job and message to make entries of
// other kinds.
AuditEntry sent(const QDateTime& time, const QString& port, int signId, const LineTexts& values,
                const QString& outcome = QStringLiteral("written"), const QString& setName = {})
{
    AuditEntry entry;
    entry.time = time;
    entry.program = QStringLiteral("zarnctl");
    entry.port = port;
    entry.device = QStringLiteral("/dev/ttyS0");
    entry.signId = signId;
    entry.job = QStringLiteral("send");
    entry.message = Protocol::sendValues(signId, values);
    entry.outcome = outcome;
    entry.setName = setName;
    return entry;
}

QDateTime at(int hour, int minute)
{
    return QDateTime(QDate(2026, 12, 17), QTime(hour, minute), kZone);
}

// JSON written with single quotes, for legibility (moc reads no raw strings).
QByteArray j(const char* text)
{
    // Every single quote is replaced, so a text with an apostrophe would break the JSON. Backslash
    // escapes stay as they are for the JSON parser to decode.
    return QByteArray(text).replace('\'', '"');
}

} // namespace

class TestPriceSet : public QObject {
    Q_OBJECT
private slots:
    void parseRefusals_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("refusal");
        // Has no outer braces, so a row can join it to the one part that is wrong; the signs then
        // give no other reason to refuse.
        const QByteArray sign1 = j("'signs':{'1':['1.239']}");
        // The text breaks off after 8 bytes, and that is the position reported.
        QTest::newRow("not JSON") << QByteArray("{\"name\":")
                                  << "the price set is not JSON: unterminated object at byte 8";
        QTest::newRow("an array") << QByteArray("[]") << "the price set is not a JSON object";
        // A misspelt key is refused and not skipped: otherwise this set would be sent without the
        // verification its writer asked for.
        QTest::newRow("unknown key") << QByteArray(j("{'name':'a',") + sign1 + j(",'verfy':true}"))
                                     << "unknown key \"verfy\" (name, signs, date, verify, force)";
        QTest::newRow("no name") << "{" + sign1 + "}"
                                 << "the price set has no \"name\"";
        QTest::newRow("name not a text") << j("{'name':7,") + sign1 + "}"
                                         << "\"name\" is not a text";
        QTest::newRow("empty name") << j("{'name':'  ',") + sign1 + "}"
                                    << "\"name\" is empty";
        // The doubled backslash leaves \n for the JSON parser, which makes a real line break of
        // it. The name goes into the audit log, where each entry is one line.
        QTest::newRow("name with a line break") << j("{'name':'a\\nb',") + sign1 + "}"
                                                << "\"name\" holds control characters or backslashes";
        // U+202E reverses the direction of the text after it, so a name could read differently
        // from what it holds. It is refused with the same words as a control character.
        QTest::newRow("name with a bidi override") << j("{'name':'a\\u202eb',") + sign1 + "}"
                                                   << "\"name\" holds control characters or backslashes";
        QTest::newRow("no signs") << j("{'name':'a'}") << "the price set has no \"signs\" object";
        QTest::newRow("signs a list")
            << j("{'name':'a','signs':[]}") << "the price set has no \"signs\" object";
        QTest::newRow("empty signs") << j("{'name':'a','signs':{}}") << "\"signs\" is empty";
        // A lenient number parser would take "+1", " 1" and "001" as 1. A key must be one or two
        // digits and nothing else; "02" is accepted in parseReadsSignsInOrder.
        for (const char* key : {"100", "+1", "-1", " 1", "1a", "", "1.0", "001"}) {
            QTest::newRow(qPrintable(QStringLiteral("Sign ID \"%1\"").arg(key)))
                << j("{'name':'a','signs':{'") + key + j("':['1']}}")
                << QStringLiteral("\"signs\": \"%1\" is not a Sign ID 0 to 99").arg(key);
        }
        // To JSON, "1" and "01" are two different keys, so the double shows only once both are
        // read as numbers.
        QTest::newRow("Sign ID twice")
            << j("{'name':'a','signs':{'1':['1'],'01':['2']}}") << "\"signs\": Sign ID 1 is given twice";
        QTest::newRow("no list") << j("{'name':'a','signs':{'1':'1.2'}}")
                                 << "\"signs\": \"1\" is not a list of 1 to 6 values (null keeps a line)";
        QTest::newRow("empty list") << j("{'name':'a','signs':{'1':[]}}")
                                    << "\"signs\": \"1\" is not a list of 1 to 6 values (null keeps a line)";
        QTest::newRow("seven values")
            << j("{'name':'a','signs':{'1':['1','2','3','4','5','6','7']}}")
            << "\"signs\": \"1\" is not a list of 1 to 6 values (null keeps a line)";
        QTest::newRow("a number") << j("{'name':'a','signs':{'1':[null,1.10]}}")
                                  << "\"signs\": \"1\", line 2: 1.1 is a number; values are strings such as "
                                     "\"1.10\", since a number loses its trailing zeros";
        QTest::newRow("a boolean")
            << j("{'name':'a','signs':{'1':[true]}}")
            << "\"signs\": \"1\", line 1: a value is a string such as \"1.10\", or null "
               "to keep the line";
        QTest::newRow("verify not a flag")
            << j("{'name':'a',") + sign1 + j(",'verify':'yes'}") << "\"verify\" is true or false";
        // A 1 is not taken for true; a flag has to be a JSON boolean.
        QTest::newRow("force not a flag")
            << j("{'name':'a',") + sign1 + j(",'force':1}") << "\"force\" is true or false";
        // The first three bring their own quotes and are texts: a day that does not exist, a day
        // with a time, and another order of the parts. The last has no quotes and is a JSON
        // number.
        for (const char* date : {"'2026-12-32'", "'2026-12-17T06:00'", "'17.12.2026'", "20261217"})
            QTest::newRow(qPrintable(QStringLiteral("date %1").arg(date)))
                << j("{'name':'a',") + sign1 + j(",'date':") + j(date) + "}"
                << "\"date\" is a day written as 2026-12-17";
    }
    void parseRefusals()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, refusal);
        const ParsedPriceSet result = PriceSet::parse(json);
        QCOMPARE(result.refusal, refusal);
        // A caller can tell a refusal by the missing set, so nothing half read may be left in it.
        QVERIFY(!result.set);
    }

    void parseReadsSignsInOrder()
    {
        const PriceSet set = parsed(
            j("{'name':'2026-12-17 morning','verify':true,"
              "'signs':{'10':['0.999'],'02':[null,'1.299',null],'1':['1.239','1.299',null,null,null,'7']}}"));
        QCOMPARE(set.name, QString("2026-12-17 morning"));
        QVERIFY(set.verify);
        QVERIFY(!set.force);
        QCOMPARE(set.signs.size(), 3);
        // The order is by number, 1, 2, 10. Neither the order in the file (10, 02, 1) nor that of
        // the keys as texts (02, 1, 10) would give this.
        QCOMPARE(set.signs[0].signId, 1);
        QCOMPARE(set.signs[1].signId, 2);
        QCOMPARE(set.signs[2].signId, 10);
        const LineValues sign1 = {"1.239", "1.299", std::nullopt, std::nullopt, std::nullopt, "7"};
        QCOMPARE(set.signs[0].values, sign1);
        const LineValues sign2 = {std::nullopt, "1.299"}; // the lines beyond the list are kept too
        QCOMPARE(set.signs[1].values, sign2);
    }

    // A set for a day is written that day or before, never after: the day of
    // its run, in the writer's time zone, whatever offset "at" was given in.
    void theDateRule_data()
    {
        QTest::addColumn<QByteArray>("date");
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QDateTime>("at"); // invalid: at once
        QTest::addColumn<bool>("anyDate");
        QTest::addColumn<QString>("refusal");
        const QDateTime morning(QDate(2026, 12, 17), QTime(6, 0), kZone);
        const QDateTime pastMidnight(QDate(2026, 12, 17), QTime(0, 30), kZone); // 23:30 the day before in UTC
        const QDateTime none;
        // The end of every refusal by date. The option it names is handed in by the caller, as
        // anyDateOption in theDateRule.
        const QString refused = QStringLiteral(", nothing written; --any-date sends it all the same");
        QTest::newRow("no date") << QByteArray() << morning << none << false << QString();
        QTest::newRow("today") << QByteArray("2026-12-17") << morning << none << false << QString();
        QTest::newRow("tomorrow") << QByteArray("2026-12-18") << morning << none << false << QString();
        QTest::newRow("yesterday") << QByteArray("2026-12-16") << morning << none << false
                                   << "its date 2026-12-16 has passed (today is 2026-12-17)" + refused;
        QTest::newRow("yesterday, any date")
            << QByteArray("2026-12-16") << morning << none << true << QString();
        // A check by the day in UTC would find the 16th and let this set pass.
        QTest::newRow("yesterday in UTC, today here")
            << QByteArray("2026-12-16") << pastMidnight << none << false
            << "its date 2026-12-16 has passed (today is 2026-12-17)" + refused;
        // Its date is good at the time of planning; it is the day of the run that counts, and by
        // then it is the 18th.
        QTest::newRow("today, to run tomorrow")
            << QByteArray("2026-12-17") << morning << QDateTime(QDate(2026, 12, 18), QTime(0, 30), kZone)
            << false << "its date 2026-12-17 will have passed when it runs, on 2026-12-18" + refused;
        QTest::newRow("tomorrow, to run tomorrow")
            << QByteArray("2026-12-18") << morning << QDateTime(QDate(2026, 12, 18), QTime(6, 0), kZone)
            << false << QString();
        // 23:30 UTC on the 17th is the 18th here: the run's day is the writer's.
        QTest::newRow("at in UTC, tomorrow here")
            << QByteArray("2026-12-17") << morning
            << QDateTime(QDate(2026, 12, 17), QTime(23, 30), QTimeZone::utc()) << false
            << "its date 2026-12-17 will have passed when it runs, on 2026-12-18" + refused;
        // A scheduled set taken up late (after a restart) runs now.
        QTest::newRow("at behind now")
            << QByteArray("2026-12-16") << morning << QDateTime(QDate(2026, 12, 16), QTime(23, 0), kZone)
            << false << "its date 2026-12-16 has passed (today is 2026-12-17)" + refused;
    }
    void theDateRule()
    {
        QFETCH(QByteArray, date);
        QFETCH(QDateTime, now);
        QFETCH(QDateTime, at);
        QFETCH(bool, anyDate);
        QFETCH(QString, refusal);
        const SetFixture f;
        // An empty date leaves the key out altogether, since a "date" that holds an empty text
        // would be a different case.
        const QByteArray json = j("{'name':'morning',")
                                + (date.isEmpty() ? "" : j("'date':'") + date + j("',"))
                                + j("'signs':{'1':['1.239'],'3':['1.5']}}");
        // An invalid QDateTime in the table stands for no planned time and must become nullopt,
        // not an optional that holds an invalid time.
        const PriceSetPlan plan = f.plan(json, {.now = now,
                                                .at = at.isValid() ? std::optional(at) : std::nullopt,
                                                .anyDate = anyDate,
                                                .anyDateOption = "--any-date"});
        QCOMPARE(plan.refused(), !refusal.isEmpty());
        // The set has two signs, and either both get a request or neither does.
        QCOMPARE(plan.requests().size(), refusal.isEmpty() ? 2 : 0);
        if (refusal.isEmpty())
            return;
        QCOMPARE(refusalSummary(plan), refusal);
        QCOMPARE(refusalLine(plan), refusal);
        // The date is refused once for the whole set, not once for each sign. This text lacks the
        // hint about the option, so the full refusal only starts with it.
        QCOMPARE(plan.refusals().size(), 1);
        QVERIFY(refusal.startsWith(plan.refusals().first()));
        for (const JobOutcome& outcome : plan.refusedOutcomes()) {
            // No sign has a fault of its own, so none is marked as refused; each just says why it
            // was not written.
            QVERIFY(!outcome.refused);
            QCOMPARE(outcome.error, QString("not written: the set's date has passed"));
        }
    }

    // Sign 2 breaks its guard and sign 3's value does not fit: both are named,
    // and no request at all comes out, not even sign 1's.
    void oneRefusedSignRefusesTheSet()
    {
        const SetFixture f;
        // 2.5 fits 8.888 but is above sign 2's maximum of 2. 12.5 has two digits before the point
        // where sign 3's mask has room for one. Sign 1 is good on its own.
        const PriceSetPlan plan =
            f.plan(j("{'name':'morning','signs':{'1':['1.239'],'2':['2.5'],'3':[null,'12.5']}}"));
        QVERIFY(plan.refused());
        QVERIFY(plan.requests().isEmpty());
        QCOMPARE(
            plan.refusals(),
            QStringList({"sign 02: line 1: 2.5 is above the maximum 2 (guard line1.max in [*/2], "
                         "guards.conf line 2)",
                         "sign 03: line 2: \"12.5\" does not fit the format \"8.888\": 2 integer digits, "
                         "1 position (format from ZARN.INI; the sign's own is not known)"}));

        const QJsonObject result = toJson(plan, plan.refusedOutcomes());
        QCOMPARE(result["name"].toString(), QString("morning"));
        QCOMPARE(result["ok"].toBool(), false);
        QCOMPARE(result["refused"].toBool(), true);
        const QJsonArray signs = result["signs"].toArray();
        QCOMPARE(signs.size(), 3);
        QCOMPARE(signs[0]["id"].toInt(), 1);
        // Only signs with a fault of their own carry the "refused" key, so a reader can tell them
        // from those held back with them.
        QVERIFY(!signs[0].toObject().contains("refused"));
        QCOMPARE(signs[0]["error"].toString(), QString("not written: another sign of the set was refused"));
        QCOMPARE(signs[1]["refused"].toBool(), true);
        QVERIFY(signs[1]["error"].toString().startsWith("line 1: 2.5 is above the maximum 2"));
    }

    void aGoodSetPlansEverySignWithItsName()
    {
        const SetFixture f;
        const QByteArray json = j("{'name':'morning','signs':{'2':['1.9',null],'1':['1.239','1.3']}}");
        // The JSON does not ask for verification; the run does, and that alone puts it on every
        // request.
        const PriceSetPlan plan = f.plan(json, /*verify*/ true);
        QVERIFY2(!plan.refused(), qPrintable(plan.refusals().join('\n')));
        const QList<JobRequest> requests = plan.requests();
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests[0].signId, 1);
        // The "-" stands for a kept line, so a value that went missing fails the comparison and is
        // not read from an empty optional.
        QCOMPARE(requests[0].values[0].value_or("-"), QString("1.239"));
        QCOMPARE(requests[0].values[1].value_or("-"), QString("1.3  ")); // fitted to the format
        QCOMPARE(requests[1].signId, 2);
        QCOMPARE(requests[1].values[1], std::nullopt);
        for (const JobRequest& request : requests) {
            // The name has to be on each request, since every sign gets its own entry in the log.
            QCOMPARE(request.setName, QString("morning"));
            QVERIFY(request.verify);
        }

        // The set's own "force" lets sign 2's value past its guard, and says so.
        const PriceSetPlan forced =
            f.plan(j("{'name':'late','force':true,'signs':{'1':['1.239'],'2':['2.5']}}"));
        QVERIFY(!forced.refused());
        // Neither the set nor the run asked for verification this time.
        QVERIFY(!forced.requests()[0].verify);
        // 2.5 is above the maximum of 2, and the request keeps a note of the guard it went past.
        QCOMPARE(forced.requests()[1].forcedGuards.size(), 1);

        JobOutcome done;
        done.id = 1;
        done.ok = true;
        JobOutcome failed;
        failed.id = 2;
        failed.error = "no reply from sign 02 within 8 s (timed out)";
        const QJsonObject result = toJson(forced, {done, failed});
        // One failed sign makes the whole result not ok, while "refused" stays false: the plan was
        // good and the failure came on the line.
        QCOMPARE(result["ok"].toBool(), false);
        QCOMPARE(result["refused"].toBool(), false);
        QCOMPARE(result["signs"][0]["verified"].toBool(), false);
        // This is the sign that failed. The guard it was forced past is listed whether or not the
        // value was written.
        QVERIFY(result["signs"][1]["forced"][0].toString().startsWith("line 1: 2.5 is above the maximum 2"));
        // With the same plan and only good outcomes the result is ok, so a forced guard alone does
        // not count as a failure.
        QVERIFY(toJson(forced, {done, done})["ok"].toBool());
    }

    // The log as a reader finds it on disk: an older line without a set name
    // among the new ones, two ports, a failed send, one after the time and one
    // logged out of the order of time; a forced send, each line with its own
    // guards; a formats job, whose formats the values are shown under.
    void shownAtATimeByTheAuditLog()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("zarn.log");
        const LineTexts evening = {"1.199   ", "1.259   ", "        ", "        ", "        ", "        "};
        const LineTexts morning = {"1.239   ", "1.299   ", "        ", "        ", "        ", "        "};
        const LineTexts typo = {"9.999   ", "1.299   ", "        ", "        ", "        ", "        "};
        const LineTexts noon = {"1.249   ", "1.299   ", "        ", "        ", "        ", "        "};
        // This is the order in the file, not the order of time: 06:10 stands before 06:01, and
        // 11:59 after 12:00.
        QList<AuditEntry> entries = {
            sent(at(6, 0), "COM1", 1, morning, "written", "2026-12-17 morning"),
            sent(at(6, 10), "COM1", 1, typo, "failed: COM1 (/dev/ttyS0): device vanished", "fix"),
            sent(
                at(6, 1), "COM2", 1, morning,
                "written (forced: line 1: 1.239 is above the maximum 1 (guard line1.max in [*/1], g line 2); "
                "line 2: 1.299 is above the maximum 1 (guard line2.max in [*/1], g line 3))",
                "2026-12-17 morning"),
            sent(at(12, 0), "COM1", 1, noon, "written", "noon"),
            // Logged after noon's line by a writer that took longer.
            sent(at(11, 59), "COM1", 1, typo, "written", "slow"),
        };
        // The values given here go away with the message, which is replaced below. A fetch writes
        // nothing, so at 07:00 the send of 06:00 must still be what is shown.
        AuditEntry fetch = sent(at(6, 30), "COM1", 1, evening);
        fetch.job = "fetch";
        fetch.message = Protocol::systemDataRequest(1);
        entries << fetch;
        // Sent five minutes after the prices of 06:00, which do not change but are shown under the
        // new formats from then on.
        AuditEntry formats = sent(at(6, 5), "COM1", 1, {});
        formats.job = "formats";
        formats.message =
            Protocol::downloadFormats(1, {"8.888", "8.888", "8888.88", "8888.88", "8888", "8888"});
        entries << formats;
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Written the day before by an older zarnctl: eight fields.
        file.write("2026-12-16T18:00:00.000+01:00\tzarnctl\tCOM1\t/dev/ttyS0\t03\tsend\twritten\t"
                   + Protocol::sendValues(3, evening) + "\n");
        for (const AuditEntry& entry : entries)
            file.write(AuditLog::formatLine(entry).toUtf8() + "\n");
        file.close();

        const QList<AuditEntry> log = AuditLog::read(path);
        // The older line, the five sends, the fetch and the formats job. The older line has no
        // field for a set name, so its name is empty.
        QCOMPARE(log.size(), 8);
        QCOMPARE(log[0].setName, QString());
        const QList<ShownValues::Sign> shown = ShownValues::at(log, at(7, 0));
        // Sorted by port and then by sign: 1 and 3 on COM1, then 1 on COM2. The same ID on two
        // ports is two signs.
        QCOMPARE(shown.size(), 3);
        QCOMPARE(shown[0].port, QString("COM1"));
        QCOMPARE(shown[0].signId, 1);
        const ShownValues::Line line1 = *shown[0].lines[0];
        QCOMPARE(line1.value, QString("1.239   ")); // not the failed typo, not noon's
        QCOMPARE(line1.time, at(6, 0));
        QCOMPARE(line1.program, QString("zarnctl"));
        QCOMPARE(line1.setName, QString("2026-12-17 morning"));
        // The job was given "8.888"; the format comes back padded to eight characters, like the
        // value.
        QCOMPARE(line1.format, std::optional<QString>("8.888   "));
        QCOMPARE(line1.forced, QString());
        // Its only send was at 18:00 the day before. A value counts as shown until a later one is
        // written, however old it is.
        QCOMPARE(shown[1].signId, 3);
        QCOMPARE(shown[1].lines[1]->value, QString("1.259   "));
        QCOMPARE(shown[1].lines[1]->setName, QString());
        QCOMPARE(shown[2].port, QString("COM2")); // a forced send was written as well
        QCOMPARE(shown[2].lines[0]->value, QString("1.239   "));
        QCOMPARE(shown[2].lines[0]->forced,
                 QString("line 1: 1.239 is above the maximum 1 (guard line1.max in [*/1], "
                         "g line 2)"));
        QCOMPARE(shown[2].lines[1]->forced,
                 QString("line 2: 1.299 is above the maximum 1 (guard line2.max in [*/1], "
                         "g line 3)"));
        QCOMPARE(shown[2].lines[2]->forced, QString());
        QCOMPARE(shown[2].lines[0]->format, std::nullopt);                          // no formats job on COM2
        // At 06:02 the prices are there, but the formats job of 06:05 is still to come.
        QCOMPARE(ShownValues::at(log, at(6, 2))[0].lines[0]->format, std::nullopt); // not yet

        // An entry made exactly at the time asked for counts. The send of 11:59 is further down in
        // the file but earlier in time, so it does not replace noon's.
        QCOMPARE(ShownValues::at(log, at(12, 0))[0].lines[0]->setName, QString("noon"));
        QVERIFY(ShownValues::at(log, at(5, 0)).size() == 1); // only sign 3 from the day before
    }
};

QTEST_GUILESS_MAIN(TestPriceSet)
#include "tst_priceset.moc"

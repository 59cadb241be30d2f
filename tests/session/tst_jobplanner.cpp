// The job planner: every refusal a front end can meet goes through it once, in
// its own words, and the plans it makes fit values to the sign's own formats.

#include "guards.h"
#include "jobplanner.h"
#include "signmemory.h"

#include <QTest>
#include <QTimeZone>

// Checks the job planner's refusals word for word, and the requests it makes when it does not
// refuse. The builders send, formats and dim make a PlanInput, and PlannerFixture plans it with
// the memory of one fetched sign, a fixed guard text and the same mask on each line. The fixture
// makes a new JobPlanner for each call, so a test can change the context, the guards or the memory
// between two plans and see the effect. The metatype lets a PlanInput travel through the data
// table.
Q_DECLARE_METATYPE(PlanInput)

namespace {

const QString kLine = QStringLiteral("COM1");
// Refusals quote this as 2026-12-16 06:00, its own clock time at the fixed offset of one hour, so
// the expected texts must change with it.
const QDateTime kFetched(QDate(2026, 12, 16), QTime(6, 0), QTimeZone(3600));

// Sign 5 on COM1 reported its formats and values; sign 6 never did.
SignMemory memoryOfSign5()
{
    Protocol::SystemData data;
    data.formats = {"8.888   ", "88.88   ", "8888.88 ", "        ", "8888    ", "88.8    "};
    data.values = {"1.299   ", "10.00   ", "        ", "ABC     ", "  12    ", " 0.0    "};
    SignMemory memory;
    // Formats and values are looked up by line name and sign ID, so the fixture's context has to
    // use the same kLine. The source and the time come back in the refusals as "fetch, 2026-12-16
    // 06:00".
    memory.rememberReply(kLine, 5, data, SignMemory::Source::Fetch, kFetched);
    return memory;
}

const QByteArray kGuardFile = "# test guards\n"
                              "[*/5]\n"
                              "line1.min = 0.5\n"
                              "line1.max = 9.999\n"
                              "line1.maxchange = 10\n"
                              "line6.maxchange = 10\n"
                              "[north/5]\n"
                              "line2.max = 20\n"
                              "[*/*]\n"
                              "line4.min = 1\n";

// Goes through the data table as an int and is cast back in everyRefusalOnce.
enum class Setting { Usual, ServesOneToFive, BadGuardFile };

// Lines left out of the braces become nullopt, which keeps what the sign shows. An empty string is
// different: it is a value, and is fitted and checked like one. Callers set raw, force and verify
// on the result.
PlanInput send(int signId, std::array<std::optional<QString>, kLineCount> values)
{
    PlanInput input;
    input.job = SignJob::sjSendValues;
    input.signId = signId;
    input.values = values;
    return input;
}

// A line left as nullopt takes the format known for the sign, or else ZARN.INI's mask.
PlanInput formats(int signId, std::array<std::optional<QString>, kLineCount> given)
{
    PlanInput input;
    input.job = SignJob::sjDownloadFormats;
    input.signId = signId;
    input.formats = given;
    return input;
}

// The braces at the callers fill Dimming in the order fixed or not, day level, night level, fixed
// level: {true, 1, 1, 6} is a fixed level of 6.
PlanInput dim(Dimming dimming)
{
    PlanInput input;
    input.job = SignJob::sjSendDimming;
    input.signId = 5;
    input.dimming = dimming;
    return input;
}

// The context points at this object's own memory and guards, so a copy of the fixture would still
// plan with the original's. Tests change the two members in place.
struct PlannerFixture {
    SignMemory memory = memoryOfSign5();
    Guards guards;
    PlannerContext context;

    explicit PlannerFixture(Setting setting = Setting::Usual, const QString& site = QStringLiteral("north"))
    {
        guards =
            Guards::parse(setting == Setting::BadGuardFile ? kGuardFile + "line3.max = lots\n" : kGuardFile,
                          QStringLiteral("guards.conf"));
        context.memory = &memory;
        context.line = kLine;
        context.guards = &guards;
        context.site = site;
        context.iniFormats.fill(QStringLiteral("8888.88"));
        // Bits 1 to 5 are set and bit 0 is not, so sign 7 is a valid ID that this gateway does not
        // serve.
        if (setting == Setting::ServesOneToFive)
            context.servedIds = std::bitset<Protocol::kSignIdCount>(0b111110);
    }

    Plan plan(const PlanInput& input) const { return JobPlanner(context).plan(input); }
};

} // namespace

class TestJobPlanner : public QObject {
    Q_OBJECT
private slots:
    void everyRefusalOnce_data()
    {
        QTest::addColumn<PlanInput>("input");
        QTest::addColumn<int>("setting");
        QTest::addColumn<QString>("refusal");
        const int usual = int(Setting::Usual);
        const auto none = std::nullopt;

        QTest::newRow("Sign ID above 99") << send(100, {"1"}) << usual << "Sign ID 100 is outside 0 to 99";
        PlanInput negative = send(-1, {"1"});
        QTest::newRow("negative Sign ID") << negative << usual << "Sign ID -1 is outside 0 to 99";
        QTest::newRow("Sign ID not served")
            << send(7, {"1"}) << int(Setting::ServesOneToFive) << "Sign ID 7 is not served by this gateway";

        // 12.5 has two digits before the point and 8.888 has room for one. The sign's own format
        // is quoted with its padding, while a mask from ZARN.INI is quoted as it stands there.
        QTest::newRow("too many digits for the sign's own format")
            << send(5, {"12.5"}) << usual
            << "line 1: \"12.5\" does not fit the format \"8.888   \": 2 integer digits, 1 position "
               "(the sign's own format, from a fetch)";
        QTest::newRow("too many digits for ZARN.INI's mask")
            << send(6, {"12345"}) << usual
            << "line 1: \"12345\" does not fit the format \"8888.88\": 5 integer digits, 4 positions "
               "(format from ZARN.INI; the sign's own is not known)";
        QTest::newRow("letter") << send(6, {none, "1a"}) << usual
                                << "line 2: \"1a\" does not fit the format \"8888.88\": only digits and one "
                                   "point are allowed (format from ZARN.INI; the sign's own is not known)";
        // The letters would not fit 8888.88 either, so the expected text also proves that the
        // check for command characters comes before the fitting.
        QTest::newRow("brace")
            << send(6, {none, none, "}{QT}{E}"}) << usual
            << "Line 3 holds \"{\" or \"}\", which the sign would take as a command. Nothing was sent.";
        QTest::newRow("control character") << send(6, {"1\x1b[2J"}) << usual
                                           << "Line 1 holds the control character \\x1b, which the sign line "
                                              "cannot carry. Nothing was sent.";
        QTest::newRow("outside ASCII")
            << send(5, {none, none, none, QStringLiteral("Caf\u00e9")}) << usual
            << QStringLiteral("Line 4 holds \"\u00e9\" (U+00E9), which the sign line "
                              "cannot carry (printable ASCII only). Nothing was sent.");
        // One character over the limit of 64. Raw values skip the fitting, which would otherwise
        // refuse 65 digits for not fitting the mask.
        PlanInput longRaw = send(6, {QString(65, u'7')});
        longRaw.raw = true;
        QTest::newRow("raw value too long")
            << longRaw << usual << "line 1: \"7777777777777777...\" is longer than 64 characters";

        // 0.3 is also far more than 10 % away from 1.299; the refusal names the minimum, so the
        // range is checked before the change.
        QTest::newRow("guard: below the minimum")
            << send(5, {"0.3"}) << usual
            << "line 1: 0.3 is below the minimum 0.5 (guard line1.min in [*/5], guards.conf line 3)";
        QTest::newRow("guard: above the maximum")
            << send(5, {none, "20.01"}) << usual
            << "line 2: 20.01 is above the maximum 20 (guard line2.max in [north/5], guards.conf line 8)";
        // The step from 1.299 to 1.5 is 0.201, and 0.201 / 1.299 is 15.5 %.
        QTest::newRow("guard: too large a change")
            << send(5, {"1.5"}) << usual
            << "line 1: 1.5 changes 15.5 % from 1.299, which the sign last showed (fetch, 2026-12-16 06:00), "
               "more than 10 % (guard line1.maxchange in [*/5], guards.conf line 5)";
        // No percentage can be taken from 0, so a step away from it counts as larger than whatever
        // the guard allows.
        QTest::newRow("guard: a change from 0")
            << send(5, {none, none, none, none, none, "0.1"}) << usual
            << "line 6: 0.1 changes infinitely from 0.0, which the sign last showed (fetch, 2026-12-16 "
               "06:00), "
               "more than 10 % (guard line6.maxchange in [*/5], guards.conf line 6)";
        // The empty string fits the mask as a lone point among blanks. A guarded line without a
        // number is refused, not let through unchecked.
        QTest::newRow("guard: no number")
            << send(6, {none, none, none, ""}) << usual
            << "line 4: \"    .  \" holds no number to check (guard line4.min in [*/*], guards.conf line 10)";
        QTest::newRow("guard file with an error")
            << send(6, {"1"}) << int(Setting::BadGuardFile)
            << "the guard file has errors, so nothing is sent until it is mended: guards.conf line 11: "
               "line3.max = \"lots\": a number such as 9.999 is needed";

        // In each of these three rows just one level is out of range, so the refusal can only come
        // from that one.
        QTest::newRow("fixed level") << dim({true, 1, 1, 6}) << usual << "fixed level 6 is outside 1 to 5";
        QTest::newRow("day level") << dim({false, 0, 1, 1}) << usual << "day level 0 is outside 1 to 5";
        QTest::newRow("night level") << dim({false, 5, 9, 1}) << usual << "night level 9 is outside 1 to 5";

        QTest::newRow("a given format that is none")
            << formats(5, {"88A8"}) << usual
            << "line 1: \"88A8\" is not a Display format (8, 9, 1, . and blanks)";
        QTest::newRow("a format with a brace")
            << formats(5, {none, "8}{QT"}) << usual
            << "line 2: \"8}{QT\" is not a Display format (8, 9, 1, . and blanks)";
    }
    void everyRefusalOnce()
    {
        QFETCH(PlanInput, input);
        QFETCH(int, setting);
        QFETCH(QString, refusal);
        const Plan plan = PlannerFixture(Setting(setting)).plan(input);
        QCOMPARE(plan.refusal, refusal);
        QCOMPARE(plan.refused(), !refusal.isEmpty());
        // A refused plan sends nothing, so it must not report guards as passed by force.
        if (plan.refused())
            QVERIFY(plan.forced.isEmpty());
    }

    // ZARN.INI's masks, when they are what a value is fitted to, are checked as
    // well, and the refusal says where the format came from.
    void aFormatNotGivenSaysWhereItCameFrom()
    {
        PlannerFixture f;
        f.context.iniFormats[2] = QStringLiteral("8x8");
        QCOMPARE(f.plan(formats(6, {})).refusal,
                 QString("line 3: \"8x8\" is not a Display format (8, 9, 1, . and blanks) (from ZARN.INI)"));
        QVERIFY(!f.plan(formats(5, {})).refused()); // sign 5's own format for line 3 is known
    }

    void valuesAreFittedToTheSignsOwnFormats()
    {
        PlannerFixture f;
        // 1.239 is 4.6 % below 1.299 and so within the change guard; the test is about fitting,
        // not guards.
        PlanInput input = send(5, {"1.239", "9.5", std::nullopt, std::nullopt, "7"});
        input.verify = true;
        const Plan plan = f.plan(input);
        QVERIFY2(!plan.refused(), qPrintable(plan.refusal));
        const JobRequest& request = *plan.request;
        QCOMPARE(request.job, SignJob::sjSendValues);
        QCOMPARE(request.signId, 5);
        QVERIFY(request.verify);
        QCOMPARE(request.values[0], std::optional<QString>("1.239"));
        // The point stays where 88.88 has it: a blank stands for the missing tens digit and
        // another for the missing second decimal.
        QCOMPARE(request.values[1], std::optional<QString>(" 9.5 "));
        QCOMPARE(request.values[2], std::nullopt); // kept
        QCOMPARE(request.values[4], std::optional<QString>("   7"));
        QCOMPARE(request.values[5], std::nullopt);
        // Sign 6 is not known: ZARN.INI's masks.
        QCOMPARE(f.plan(send(6, {"1.23"})).request->values[0], std::optional<QString>("   1.23"));
        // Raw values go out as given.
        PlanInput raw = send(6, {"ABC"});
        // Fitted to 8888.88, the letters would be refused.
        raw.raw = true;
        QCOMPARE(f.plan(raw).request->values[0], std::optional<QString>("ABC"));
    }

    void formatForSaysWhereItCameFrom()
    {
        PlannerFixture f;
        const FormatChoice known = JobPlanner(f.context).formatFor(5, 2);
        QCOMPARE(known.format, QString("88.88   "));
        QVERIFY(!known.fromIni());
        QCOMPARE(known.known->source, SignMemory::Source::Fetch);
        QCOMPARE(known.known->time, kFetched);
        const FormatChoice ini = JobPlanner(f.context).formatFor(6, 2);
        QCOMPARE(ini.format, QString("8888.88"));
        QVERIFY(ini.fromIni());
    }

    // A forced send goes past its guards and says which, for the output and the audit log.
    void forceGoesPastTheGuardsAndSaysSo()
    {
        PlannerFixture f;
        PlanInput input = send(5, {"9.5", "25"});
        input.force = true;
        const Plan plan = f.plan(input);
        QVERIFY2(!plan.refused(), qPrintable(plan.refusal));
        QCOMPARE(plan.forced.size(), 2);
        QVERIFY2(plan.forced[0].startsWith("line 1: 9.5 changes 631.3 % from 1.299"),
                 qPrintable(plan.forced[0]));
        // The text holds the fitted value, which keeps its point: 25 under 88.88 reads "25.".
        QVERIFY2(plan.forced[1].startsWith("line 2: 25. is above the maximum 20"),
                 qPrintable(plan.forced[1]));
        QCOMPARE(plan.request->forcedGuards, plan.forced);
        // Force is for guards only: a value that does not fit is still refused.
        input.values[0] = "12.5";
        // The input still has force set, and 12.5 still has one digit too many for 8.888.
        QVERIFY(f.plan(input).refused());
    }

    // After a forced typo, putting back what the sign showed before it needs
    // no second force, and says why it passes; any other value is measured
    // from the forced one, and its refusal names the way back.
    void undoingAForcedSendPassesTheChangeGuard()
    {
        PlannerFixture f;
        PlanInput typo = send(5, {"9.5"});
        typo.force = true;
        const Plan forced = f.plan(typo);
        QVERIFY2(!forced.refused(), qPrintable(forced.refusal));
        JobOutcome written;
        written.ok = true;
        // The context points at this memory, so the plans below already measure from 9.5.
        f.memory.remember(kLine, *forced.request, written, kFetched.addSecs(60));

        // From 9.5 back to 1.299 is a change of 86.3 %, which the guard would refuse for any other
        // value.
        const Plan undo = f.plan(send(5, {"1.299"}));
        QVERIFY2(!undo.refused(), qPrintable(undo.refusal));
        QCOMPARE(undo.forced, QStringList());
        QCOMPARE(undo.notes,
                 QStringList{"line 1: 1.299 puts back what the sign showed before the forced 9.5, so "
                             "the change guard lets it pass"});
        // 1.3 is only 0.001 from the old value and is still refused: the way back is open for the
        // exact value alone.
        const Plan other = f.plan(send(5, {"1.3"}));
        QVERIFY(other.refused());
        QVERIFY2(
            other.refusal.startsWith("line 1: 1.3 changes 86.3 % from 9.5, which the sign last showed")
                && other.refusal.endsWith("; 9.5 was sent forced, and 1.299, what the sign showed before it, "
                                          "passes the change guard"),
            qPrintable(other.refusal));
        // The range still holds for the way back.
        f.guards =
            Guards::parse("[*/5]\nline1.maxchange = 10\nline1.max = 1\n", QStringLiteral("guards.conf"));
        // 1.299 is above the new maximum of 1. Only the change guard makes an exception for an
        // undo.
        QVERIFY(f.plan(send(5, {"1.299"})).refused());
    }

    void guardsApplyToTheirSiteAndSign()
    {
        // zarnctl without a site: only the "*/..." sections.
        PlannerFixture noSite(Setting::Usual, QString());
        QVERIFY(!noSite.plan(send(5, {std::nullopt, "25"})).refused());
        QVERIFY(noSite.plan(send(5, {"0.3"})).refused());
        // Another site, another sign: neither [north/5] nor [*/5].
        PlannerFixture south(Setting::Usual, QStringLiteral("south"));
        QVERIFY(!south.plan(send(5, {std::nullopt, "25"})).refused());
        QVERIFY(!south.plan(send(6, {"0.3"})).refused());
        // No memory: the largest change cannot be checked, the range can.
        PlannerFixture forgetful;
        // Without a memory the formats come from ZARN.INI too. 1.5 passes although the same value
        // is refused against 1.299 in everyRefusalOnce; 0.3 still breaks the minimum.
        forgetful.context.memory = nullptr;
        QVERIFY(!forgetful.plan(send(5, {"   1.5"})).refused());
        QVERIFY(forgetful.plan(send(5, {"   0.3"})).refused());
    }

    void formatsJobTakesGivenKnownAndIniFormats()
    {
        PlannerFixture f;
        PlanInput input = formats(5, {"88 88", std::nullopt, "8.88"});
        input.verify = true;
        const Plan plan = f.plan(input);
        QVERIFY2(!plan.refused(), qPrintable(plan.refusal));
        // Blanks drop out, as the console's fields would carry them.
        QCOMPARE(plan.request->formats, (LineTexts{"8888", "88.88", "8.88", "", "8888", "88.8"}));
        QVERIFY(plan.request->verify);
        LineTexts ini;
        ini.fill(QStringLiteral("8888.88"));
        QCOMPARE(f.plan(formats(6, {})).request->formats, ini);
    }

    void otherJobsPassThrough()
    {
        PlannerFixture f;
        PlanInput fetch;
        fetch.job = SignJob::sjUploadSystemData;
        // Nothing is remembered about sign 9, and a fetch needs nothing: it is how formats become
        // known.
        fetch.signId = 9;
        fetch.saveFormats = true;
        const Plan plan = f.plan(fetch);
        QVERIFY(!plan.refused());
        QCOMPARE(plan.request->job, SignJob::sjUploadSystemData);
        QVERIFY(plan.request->saveFormats);
        const Plan dimmed = f.plan(dim({false, 2, 4, 1}));
        QCOMPARE(dimmed.request->dimming.dayLevel, 2);
        QCOMPARE(dimmed.request->dimming.nightLevel, 4);
    }
};

QTEST_GUILESS_MAIN(TestJobPlanner)
#include "tst_jobplanner.moc"

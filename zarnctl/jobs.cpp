/*
 * Turns the words of a sign command into one plan per Sign ID, then either shows what would happen
 * or carries the plans out over the line and reports each outcome. runSignJobs leads: it loads the
 * site, reads the words into a PlanInput, chooses the line and has every sign planned, and a
 * refusal in these steps returns before runOnLine is reached. From there control goes to a
 * printout of the formats in use, to a dry run, or to runOnLine with two callbacks. One
 * RunPlanning object serves the whole call: its planner makes the plans, it runs them, and its
 * memory is saved at the end.
 */
#include "jobs.h"

#include "guards.h"
#include "jobplanner.h"
#include "linerun.h"
#include "output.h"
#include "protocol.h"
#include "runplanning.h"
#include "settings.h"
#include "signsession.h"
#include "site.h"
#include "textescape.h"

#include <QFileInfo>
#include <QJsonArray>

namespace {

using namespace ExitStatus;

const QString kKeepLine = QStringLiteral("-");

// What the command line asks of every sign, or why its words are refused. Only
// the words' shape is checked here (how many, a whole number); what they mean
// for a sign (a value's fit, a level, a guard) is the planner's to judge.
struct Reading {
    // Counts only while refusal is empty; a refused Reading carries a PlanInput that nobody
    // filled.
    PlanInput input;
    QString refusal;
};

// Callers tell a refusal by its text alone, so why must not be empty: an empty one would pass for
// an accepted reading.
Reading refuseReading(const QString& why)
{
    Reading reading;
    reading.refusal = why;
    return reading;
}

// Nothing for text that is no decimal integer or does not fit an int, so a typed "0" stays
// distinct from a failed conversion. "7" passes as a dimming level here and is left to the
// planner.
std::optional<int> wholeNumber(const QString& text)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    return ok ? std::optional<int>(value) : std::nullopt;
}

Reading readSend(const CommandLine& line)
{
    // The upper limit also keeps the index n - 1 below within the kLineCount lines.
    if (line.arguments.isEmpty() || line.arguments.size() > kLineCount)
        return refuseReading(QStringLiteral("send takes 1 to 6 values, one per line (\"-\" keeps a line)"));
    Reading reading;
    reading.input.job = SignJob::sjSendValues;
    reading.input.raw = line.raw;
    reading.input.force = line.force;
    for (int n = 1; n <= line.arguments.size(); ++n) {
        if (line.arguments[n - 1] != kKeepLine)
            reading.input.values[n - 1] = line.arguments[n - 1];
    }
    return reading;
}

Reading readDim(const CommandLine& line)
{
    const QStringList& a = line.arguments;
    Reading reading;
    reading.input.job = SignJob::sjSendDimming;
    // The two branches fill the same four fields: "dim auto 4 2" gives {false, 4, 2, 1} and "dim
    // 3" gives {true, 1, 1, 3}, with 1 for the levels that the form does not name. A lone "dim
    // auto" fits neither branch and gets the usage text instead of a complaint that "auto" is no
    // level.
    if (a.size() == 3 && a[0] == u"auto") {
        const auto day = wholeNumber(a[1]);
        const auto night = wholeNumber(a[2]);
        if (!day || !night)
            return refuseReading(QStringLiteral("dim auto DAY NIGHT: levels are 1 to 5"));
        reading.input.dimming = {false, *day, *night, 1};
    } else if (a.size() == 1 && a[0] != u"auto") {
        const auto fixed = wholeNumber(a[0]);
        if (!fixed)
            return refuseReading(QStringLiteral("dim LEVEL: \"%1\" is not a level 1 to 5").arg(a[0]));
        reading.input.dimming = {true, 1, 1, *fixed};
    } else {
        return refuseReading(QStringLiteral("usage: dim auto DAY NIGHT | dim LEVEL"));
    }
    return reading;
}

// No words at all is accepted, unlike in readSend: runSignJobs then prints the formats in use and
// plans nothing.
Reading readFormats(const CommandLine& line)
{
    if (line.arguments.size() > kLineCount)
        return refuseReading(QStringLiteral("formats takes at most 6 formats, one per line"));
    Reading reading;
    reading.input.job = SignJob::sjDownloadFormats;
    for (int n = 1; n <= line.arguments.size(); ++n) {
        if (line.arguments[n - 1] != kKeepLine)
            reading.input.formats[n - 1] = line.arguments[n - 1];
    }
    return reading;
}

// Where checks go that no single word can make: the option table has already
// refused options that do not apply to the command.
Reading readJob(const CommandLine& line, const SiteSettings& site)
{
    const bool takesArguments =
        line.command == u"send" || line.command == u"dim" || line.command == u"formats";
    if (!takesArguments && !line.arguments.isEmpty())
        return refuseReading(QStringLiteral("%1 takes no arguments").arg(line.command));
    // The last branch dereferences what jobFromName returns, so a command that is not send, dim or
    // formats must be one that names a sign job.
    Reading reading;
    if (line.command == u"send")
        reading = readSend(line);
    else if (line.command == u"dim")
        reading = readDim(line);
    else if (line.command == u"formats")
        reading = readFormats(line);
    else
        reading.input.job = *jobFromName(line.command);
    // Comes before the verify default, so that a mistake in the words is what the user hears of
    // first.
    if (!reading.refusal.isEmpty())
        return reading;
    if (line.command == u"send" || line.command == u"formats") {
        // --verify or --no-verify wins over the site's default, and with either one given a
        // default that cannot be used is no reason to refuse.
        const VerifyDefault byDefault = verifyDefault(site);
        if (!line.verify && !byDefault.refusal.isEmpty())
            return refuseReading(byDefault.refusal);
        reading.input.verify = line.verify.value_or(byDefault.on);
    }
    reading.input.saveFormats = line.save;
    return reading;
}

// One request per Sign ID, all planned before anything is written: when the
// planner refuses one sign, no sign gets anything. Each guard that --force
// overrides is printed, also with --quiet, as the prices go out past it.
std::optional<int> planEverySign(const CommandLine& line, const Output& output, const JobPlanner& planner,
                                 PlanInput input, QList<Plan>& plans)
{
    // Both lists are held back until the loop has passed every sign. If the third sign is refused,
    // the user sees that refusal alone, without warnings about jobs for the first two that will
    // not run.
    QStringList forced;
    QStringList notes;
    for (int id : line.ids) {
        // input is this function's own copy; only the Sign ID changes from one sign to the next.
        input.signId = id;
        const Plan plan = planner.plan(input);
        const QString sign = QStringLiteral("%1 %2").arg(signLabel(id), jobName(input.job));
        // plans may already hold earlier signs' plans at this point, so the caller must drop the
        // list when a status comes back.
        if (plan.refused())
            return usageError(output, QStringLiteral("%1: %2").arg(sign, refusalText(line, plan, id)));
        for (const QString& guard : plan.forced)
            forced << QStringLiteral("%1: forced: %2").arg(sign, guard);
        for (const QString& note : plan.notes)
            notes << QStringLiteral("%1: %2").arg(sign, note);
        plans << plan;
    }
    for (const QString& warning : forced)
        output.failure(warning);
    for (const QString& note : notes)
        output.note(note);
    // Nothing means go on; a value is the exit status to stop with.
    return std::nullopt;
}

// Reads systemData without a test, so it is only for a fetch that succeeded; printOutcome gets
// here after failures have been dealt with.
void printTable(const Output& output, const JobOutcome& outcome)
{
    output.result(QStringLiteral("Sign %1").arg(outcome.id, 2, 10, QLatin1Char('0')));
    output.result(QStringLiteral("Line  Value       Format"));
    for (int n = 1; n <= kLineCount; ++n) {
        // Value and format go in through one two-argument arg() call, so a "%" and digit inside a
        // value is not taken for a place to fill.
        output.result(QStringLiteral("%1     \"%2\"  \"%3\"")
                          .arg(n)
                          .arg(outcome.systemData->values[n - 1], outcome.systemData->formats[n - 1]));
    }
}

// A failure is printed as a plain line unless --json is given without --quiet. Past that test,
// JSON takes every outcome, a fetch prints its table, and other jobs print one line.
void printOutcome(const CommandLine& line, const Output& output, const JobOutcome& outcome)
{
    const QString sign = signLabel(outcome.id);
    // Failures always reach standard error, except as JSON when JSON is wanted.
    if (!outcome.ok && (!line.json || output.quiet()))
        return output.failure(
            QStringLiteral("%1 %2: %3").arg(sign, jobName(outcome.job), oneLineCause(outcome.error)));
    const bool fetch = outcome.job == SignJob::sjUploadSystemData;
    // An outcome that says nothing about verification counts as not verified, so the text reads
    // "written" and never claims more.
    const bool verified = outcome.verified.value_or(false);
    if (line.json) {
        QJsonObject object = toJson(outcome);
        // Without verification the bytes went out, and no more is known.
        if (!fetch)
            object.insert(QStringLiteral("verified"), verified);
        return output.json(object);
    }
    if (fetch)
        return printTable(output, outcome);
    output.result(QStringLiteral("%1 %2: %3")
                      .arg(sign, jobName(outcome.job),
                           verified ? QStringLiteral("done, verified") : QStringLiteral("written")));
}

// Every Sign ID gets its turn, also after another one failed; what each job
// showed of its sign goes into the sign memory. A sign whose fetched formats
// do not hold its values refuses the run: nothing is written to any sign.
int runForEachSign(const CommandLine& line, const Output& output, SignSession& session,
                   const QList<Plan>& plans, RunPlanning& planning, const QString& portName)
{
    const PlannedRun run = planning.run(session, plans, portName);
    noteRefits(output, run);
    int status = kDone;
    const QList<JobOutcome> outcomes = run.outcomes();
    // Outcomes and run.plans() are matched by index, so both must keep the same order.
    for (qsizetype i = 0; i < outcomes.size(); ++i) {
        // A copy, because a refused outcome gets a longer error text before it is printed.
        JobOutcome outcome = outcomes[i];
        if (outcome.refused)
            outcome.error = refusalText(line, run.plans()[i], outcome.id);
        printOutcome(line, output, outcome);
        // Once set, the failure stays: with three signs and only the second failing, the third is
        // still printed and the status is kFailed.
        if (!outcome.ok)
            status = kFailed;
    }
    // A refused run outranks single failures, so it ends with kUsage even though its outcomes may
    // have set kFailed.
    return run.refused() ? kUsage : status;
}

// Every sign fails with the line's cause, so each one is accounted for.
int failEverySign(const CommandLine& line, const Output& output, SignJob job, const QString& cause)
{
    for (int id : line.ids) {
        JobOutcome outcome;
        outcome.id = id;
        outcome.job = job;
        outcome.error = cause;
        printOutcome(line, output, outcome);
    }
    return kFailed;
}

// A kept line in a dry run: eight characters, the width of the sign's field,
// naming the line whose value the sign would give.
QString keptPlaceholder(int line)
{
    return QStringLiteral("<line %1>").arg(line);
}

} // namespace

QString refusalText(const CommandLine& line, const Plan& plan, int signId)
{
    if (plan.unfitLine == 0)
        return plan.refusal;
    QStringList command{QStringLiteral("zarnctl formats")};
    if (!line.site.isEmpty())
        command << QStringLiteral("--site") << line.site;
    command << QStringLiteral("--id") << QString::number(signId);
    // readFormats goes by position, so each earlier line needs its "-" to bring FORMAT to the line
    // that does not fit.
    for (int n = 1; n < plan.unfitLine; ++n)
        command << kKeepLine;
    command << QStringLiteral("FORMAT");
    return QStringLiteral("%1; send a value that fits, or give line %2 a format that holds it: %3")
        .arg(plan.refusal)
        .arg(plan.unfitLine)
        .arg(command.join(u' '));
}

// Notes are taken from the run's own plans, not from the list planned before the run, and are
// printed only for signs where some line was refitted.
void noteRefits(const Output& output, const PlannedRun& run)
{
    const QList<JobOutcome> outcomes = run.outcomes();
    for (qsizetype i = 0; i < outcomes.size(); ++i) {
        if (outcomes[i].refittedLines.isEmpty())
            continue;
        for (const QString& note : run.plans()[i].notes)
            output.note(
                QStringLiteral("%1 %2: %3").arg(signLabel(outcomes[i].id), jobName(outcomes[i].job), note));
    }
}

QList<QByteArray> dryRunMessages(const JobRequest& request, QList<int>& keptLines)
{
    QList<QByteArray> messages;
    const QByteArray fetch = Protocol::systemDataRequest(request.signId);
    // Placeholders go into this copy; the plan's request keeps its unset lines.
    JobRequest shown = request;
    if (request.job == SignJob::sjSendValues) {
        for (int n = 1; n <= kLineCount; ++n) {
            if (!shown.values[n - 1]) {
                shown.values[n - 1] = keptPlaceholder(n);
                keptLines << n;
            }
        }
        if (!keptLines.isEmpty())
            messages << fetch;
    }
    messages << SignSession::message(shown);
    if (request.verify)
        messages << fetch;
    return messages;
}

namespace {

// Everything a run would write, sign by sign, after every check; no port is
// opened and no call dialled.
int dryRun(const CommandLine& line, const Output& output, const QList<Plan>& plans, const LineChoice& choice,
           const QString& number)
{
    output.note(QStringLiteral("dry run: nothing is written and no port is opened; the line would be %1")
                    .arg(choice.reason));
    if (line.dial)
        output.note(QStringLiteral("dry run: would dial %1 first and hang up afterwards").arg(number));
    // The meaning of <line N> is explained once per run, not once per sign.
    bool keptNoted = false;
    for (const Plan& plan : plans) {
        // A request is present because planEverySign returns before this point when any plan is
        // refused.
        const JobRequest& request = *plan.request;
        QList<int> kept;
        const QList<QByteArray> messages = dryRunMessages(request, kept);
        if (!kept.isEmpty() && !keptNoted) {
            output.note(
                QStringLiteral("dry run: <line N> stands for the value that the sign shows on line N, "
                               "fetched first"));
            keptNoted = true;
        }
        if (line.json) {
            QJsonArray texts;
            // Latin-1 turns each byte into exactly one character, so control bytes survive in the
            // JSON text.
            for (const QByteArray& message : messages)
                texts.append(QString::fromLatin1(message));
            QJsonArray keptLines;
            for (int n : kept)
                keptLines.append(n);
            output.json({{"id", request.signId},
                         {"job", jobName(request.job)},
                         {"dry_run", true},
                         {"messages", texts},
                         {"kept", keptLines}});
            continue;
        }
        for (const QByteArray& message : messages) {
            output.result(
                QStringLiteral("%1 %2: would write %3")
                    .arg(signLabel(request.signId), jobName(request.job), TextEscape::bytes(message)));
        }
    }
    return kDone;
}

// Where a format in use comes from, in words: "the sign's own, from a fetch at
// 2026-12-16T06:00:00+01:00", or "ZARN.INI".
QString originOf(const FormatChoice& choice)
{
    // Must come first: known is read below and is there only for a format that does not come from
    // ZARN.INI.
    if (choice.fromIni())
        return QStringLiteral("ZARN.INI (the sign's own is not known)");
    const QDateTime& time = choice.known->time;
    // Qt leaves the offset out of the ISO text of a local time; converting to a fixed offset of
    // the same size makes it print, as in "+01:00".
    return QStringLiteral("the sign's own, from a %1 at %2")
        .arg(SignMemory::sourceName(choice.known->source),
             time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODate));
}

// "formats" without formats: what each sign's values would be fitted to, and
// why; nothing is sent and no port is opened.
int printFormatsInUse(const CommandLine& line, const Output& output, const JobPlanner& planner,
                      const QString& portName)
{
    for (int id : line.ids) {
        if (line.json) {
            QJsonArray formats;
            QJsonArray sources;
            QJsonArray times;
            for (int n = 1; n <= kLineCount; ++n) {
                const FormatChoice choice = planner.formatFor(id, n);
                formats.append(choice.format);
                sources.append(choice.fromIni() ? QStringLiteral("ZARN.INI")
                                                : SignMemory::sourceName(choice.known->source));
                // A null keeps the place of a line without a fetch time, so entry n - 1 belongs to
                // line n in all three arrays.
                times.append(choice.fromIni() ? QJsonValue()
                                              : QJsonValue(choice.known->time.toString(Qt::ISODate)));
            }
            output.json({{"id", id},
                         {"port", portName},
                         {"formats", formats},
                         {"sources", sources},
                         {"times", times}});
            continue;
        }
        output.result(QStringLiteral("Sign %1 on %2").arg(id, 2, 10, QLatin1Char('0')).arg(portName));
        output.result(QStringLiteral("Line  Format      From"));
        for (int n = 1; n <= kLineCount; ++n) {
            const FormatChoice choice = planner.formatFor(id, n);
            // The quotes are added before the padding, so the blanks fall outside them: 9.999
            // takes 7 characters with its quotes and is filled up to 10.
            output.result(QStringLiteral("%1     %2  %3")
                              .arg(n)
                              .arg(QStringLiteral("\"%1\"").arg(choice.format), -10)
                              .arg(originOf(choice)));
        }
    }
    return kDone;
}

} // namespace

// Order matters here: the line is chosen before planning because RunPlanning needs its port name,
// and all refusals come before the dry run, so a dry run fails on the same arguments as a real
// one.
int runSignJobs(const CommandLine& line)
{
    const Output output(line.quiet);
    SiteSettings site;
    if (const auto refused = loadSite(output, site))
        return *refused;
    const bool showFormats = line.command == u"formats" && line.arguments.isEmpty();
    if (showFormats && line.verify)
        return usageError(output, QStringLiteral("formats without formats only prints the formats in use, "
                                                 "so there is nothing to verify"));
    const Reading reading = readJob(line, site);
    if (!reading.refusal.isEmpty())
        return usageError(output, reading.refusal);
    if (const auto refused = refuseDialWithoutNumber(line, output, site.settings))
        return *refused;
    const LineChoice choice = chooseLine(line, site);
    // Must outlive runOnLine, as the callbacks below hold it by reference.
    RunPlanning planning(output, site, choice.portName, line.gateway);
    const JobPlanner& planner = planning.planner;
    noteMissingSettings(output, site);
    if (showFormats)
        return printFormatsInUse(line, output, planner, choice.portName);
    QList<Plan> plans;
    PlanInput input = reading.input;
    input.by = planning.by;
    if (const auto refused = planEverySign(line, output, planner, input, plans))
        return *refused;
    if (line.dryRun)
        return dryRun(line, output, plans, choice, dialNumber(line, site.settings));
    // run handles an open session, while fail gives every sign the same cause when there is a
    // failure of the line to report.
    LineWork work;
    work.run = [&](SignSession& session) {
        return runForEachSign(line, output, session, plans, planning, choice.portName);
    };
    work.fail = [&](const QString& cause) { return failEverySign(line, output, reading.input.job, cause); };
    const int status = runOnLine(line, output, site, choice, work);
    // Saved whatever the status, so what was learned from signs that answered is kept when another
    // one failed. The earlier returns, the dry run among them, do not save.
    planning.memory.save();
    return status;
}

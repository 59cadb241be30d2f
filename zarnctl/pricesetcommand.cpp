/*
 * Sends one price set to the signs it names, or refuses it whole when a value does not fit.
 * runPriceSet reads and plans the full set before a line is opened, and a dry run stops after the
 * same checks. On the open line writeSigns runs the plans and may still refuse the set when
 * formats fetched from a sign do not hold its values. Refused plans end in refuseSet with kUsage,
 * while outcomes, real ones or one cause given to each sign, end in report, which picks kDone or
 * kFailed.
 */
#include "pricesetcommand.h"

#include "guards.h"
#include "jobplanner.h"
#include "jobs.h"
#include "linerun.h"
#include "output.h"
#include "priceset.h"
#include "protocol.h"
#include "runplanning.h"
#include "signmemory.h"
#include "signsession.h"
#include "site.h"
#include "textescape.h"

#include <QFile>
#include <QJsonArray>

#include <cstdio>

namespace {

using namespace ExitStatus;

// A price set for a site's signs is a few kilobytes; a larger file is a mistake.
constexpr qint64 kMaxFileBytes = 1024 * 1024;
const QString kStandardInput = QStringLiteral("-");

struct ReadSet {
    std::optional<PriceSet> set;
    QString refusal;
};

ReadSet readSet(const QString& path)
{
    QFile file;
    const QString shown = path == kStandardInput ? QStringLiteral("standard input") : path;
    const bool opened = path == kStandardInput ? file.open(stdin, QIODevice::ReadOnly)
                                               : (file.setFileName(path), file.open(QIODevice::ReadOnly));
    if (!opened)
        return {std::nullopt, QStringLiteral("%1 cannot be read: %2").arg(shown, file.errorString())};
    // Asks for one byte more than allowed: 1048576 bytes pass, and input that yields 1048577 is
    // known to be too large without reading the rest. A pipe on standard input has no size to ask
    // for beforehand.
    const QByteArray bytes = file.read(kMaxFileBytes + 1);
    if (bytes.size() > kMaxFileBytes)
        return {std::nullopt, QStringLiteral("%1 is larger than 1 MiB; a price set is not").arg(shown)};
    if (file.error() != QFileDevice::NoError)
        return {std::nullopt, QStringLiteral("%1 cannot be read: %2").arg(shown, file.errorString())};
    ParsedPriceSet parsed = PriceSet::parse(bytes);
    if (!parsed.set)
        return {std::nullopt, QStringLiteral("%1: %2").arg(shown, parsed.refusal)};
    return {parsed.set, {}};
}

QString setText(const QString& name)
{
    return QStringLiteral("price set \"%1\"").arg(name);
}

int refuseSet(const CommandLine& line, const Output& output, const PriceSetPlan& plan)
{
    // With --json the object carries the refusals and replaces the text lines. Quiet drops JSON,
    // so then the lines on standard error are used instead and the refusal is not lost.
    if (line.json && !output.quiet()) {
        output.json(toJson(plan, plan.refusedOutcomes()));
        return kUsage;
    }
    // plans and signIds run in parallel: entry i of one belongs to entry i of the other.
    for (qsizetype i = 0; i < plan.plans.size(); ++i) {
        if (plan.plans[i].refused())
            output.failure(QStringLiteral("%1: %2").arg(signLabel(plan.signIds[i]),
                                                        refusalText(line, plan.plans[i], plan.signIds[i])));
    }
    output.failure(QStringLiteral("%1: %2").arg(setText(plan.name), refusalSummary(plan)));
    return kUsage;
}

// The guards a forced send goes past, and an undo of a forced one, before anything is written.
void noteForced(const Output& output, const PriceSetPlan& plan)
{
    for (qsizetype i = 0; i < plan.plans.size(); ++i) {
        for (const QString& guard : plan.plans[i].forced)
            output.note(QStringLiteral("%1: forced: %2").arg(signLabel(plan.signIds[i]), guard));
        for (const QString& note : plan.plans[i].notes)
            output.note(QStringLiteral("%1: %2").arg(signLabel(plan.signIds[i]), note));
    }
}

// What each sign would get, after every check: the fetch for kept lines, the
// send with "<line N>" for a kept line's value, the fetch that verifies.
int dryRun(const CommandLine& line, const Output& output, const PriceSetPlan& plan, const LineChoice& choice)
{
    output.note(QStringLiteral("dry run: nothing is written and no port is opened; the line would be %1")
                    .arg(choice.reason));
    QJsonArray signs;
    for (const JobRequest& request : plan.requests()) {
        QList<int> keptLines;
        const QList<QByteArray> messages = dryRunMessages(request, keptLines);
        QJsonArray texts;
        // JSON gets the raw bytes as Latin-1 characters, the terminal an escaped form.
        for (const QByteArray& message : messages) {
            texts.append(QString::fromLatin1(message));
            if (!line.json)
                output.result(QStringLiteral("%1 send: would write %2")
                                  .arg(signLabel(request.signId), TextEscape::bytes(message)));
        }
        QJsonArray kept;
        for (int n : keptLines)
            kept.append(n);
        signs.append(
            QJsonObject{{"id", request.signId}, {"job", "send"}, {"messages", texts}, {"kept", kept}});
    }
    if (line.json)
        output.json({{"name", plan.name}, {"dry_run", true}, {"signs", signs}});
    return kDone;
}

void printOutcome(const CommandLine& line, const Output& output, const JobOutcome& outcome)
{
    const QString sign = signLabel(outcome.id);
    // A failure is left to the JSON object only when that object will be printed; with --json and
    // --quiet it still goes to standard error. A success under --json prints nothing here, as
    // report writes the whole object.
    if (!outcome.ok && (!line.json || output.quiet()))
        return output.failure(QStringLiteral("%1 send: %2").arg(sign, oneLineCause(outcome.error)));
    if (line.json)
        return;
    // Only a verified that is both set and true reads as verified; an empty one counts as written.
    output.result(QStringLiteral("%1 send: %2")
                      .arg(sign, outcome.verified.value_or(false) ? QStringLiteral("done, verified")
                                                                  : QStringLiteral("written")));
}

int report(const CommandLine& line, const Output& output, const PriceSetPlan& plan,
           const QList<JobOutcome>& outcomes)
{
    const auto failed =
        qsizetype(std::count_if(outcomes.begin(), outcomes.end(), [](const JobOutcome& o) { return !o.ok; }));
    // Under --json success and failure both go out as the object on standard output; in text a
    // failed set goes to standard error, so it shows under --quiet too.
    if (line.json) {
        output.json(toJson(plan, outcomes));
    } else if (failed == 0) {
        output.result(QStringLiteral("%1: %2").arg(setText(plan.name), summary(plan, outcomes)));
    } else {
        output.failure(QStringLiteral("%1: %2").arg(setText(plan.name), summary(plan, outcomes)));
    }
    return failed == 0 ? kDone : kFailed;
}

// Every sign in order, also after another one failed: each gets its turn and
// its outcome. What the signs showed is remembered for the next plan's guards.
// A sign whose fetched formats do not hold its values refuses the set as its
// planning would have: nothing is written to any sign.
int writeSigns(const CommandLine& line, const Output& output, SignSession& session, const PriceSetPlan& plan,
               RunPlanning& planning, const QString& portName)
{
    const PlannedRun run = planning.run(session, plan.plans, portName);
    // Saved before the refusal is looked at, so formats learned in a run that is then refused are
    // still there for the next plan.
    planning.memory.save();
    if (run.refused()) {
        // The name and sign IDs stay and only the plans are replaced by the run's, since these
        // hold the new refusals that refuseSet prints.
        PriceSetPlan refused = plan;
        refused.plans = run.plans();
        return refuseSet(line, output, refused);
    }
    noteRefits(output, run);
    const QList<JobOutcome> outcomes = run.outcomes();
    for (const JobOutcome& outcome : outcomes)
        printOutcome(line, output, outcome);
    return report(line, output, plan, outcomes);
}

// Used when the port or the call fails before a sign is reached: each request gets the same cause,
// so text and JSON name the signs as they do after a real run.
int failEverySign(const CommandLine& line, const Output& output, const PriceSetPlan& plan,
                  const QString& cause)
{
    QList<JobOutcome> outcomes;
    for (const JobRequest& request : plan.requests()) {
        JobOutcome outcome;
        outcome.id = request.signId;
        outcome.error = cause;
        printOutcome(line, output, outcome);
        outcomes << outcome;
    }
    return report(line, output, plan, outcomes);
}

} // namespace

int runPriceSet(const CommandLine& line)
{
    const Output output(line.quiet);
    if (line.arguments.size() != 1)
        return usageError(output, QStringLiteral("priceset takes one FILE (\"-\" for standard input)"));
    const ReadSet read = readSet(line.arguments.first());
    if (!read.set)
        return usageError(output, read.refusal);
    SiteSettings site;
    if (const auto refused = loadSite(output, site))
        return *refused;
    // The stored default counts only when neither the command line nor the set says whether to
    // verify, so a bad one refuses the run only then. line.verify is tested for being given: a
    // false one counts too.
    const VerifyDefault byDefault = verifyDefault(site);
    if (!line.verify && !read.set->verify && !byDefault.refusal.isEmpty())
        return usageError(output, byDefault.refusal);
    if (const auto refused = refuseDialWithoutNumber(line, output, site.settings))
        return *refused;
    const LineChoice choice = chooseLine(line, site);

    // Has to live until runOnLine returns, as writeSigns runs the plans through it and saves its
    // memory.
    RunPlanning planning(output, site, choice.portName, line.gateway);
    const PriceSetPlan plan = planPriceSet(*read.set, planning.planner,
                                           {.now = QDateTime::currentDateTime(),
                                            .anyDate = line.anyDate,
                                            .anyDateOption = QStringLiteral("--any-date"),
                                            .verify = line.verify.value_or(byDefault.on),
                                            .force = line.force,
                                            .by = planning.by});
    if (plan.refused())
        return refuseSet(line, output, plan);
    noteForced(output, plan);
    noteMissingSettings(output, site);
    // Stands after the refusals and notes, so a dry run refuses and warns as a real one does, up
    // to the line itself.
    if (line.dryRun)
        return dryRun(line, output, plan, choice);
    LineWork work;
    // Both functions capture by reference, which holds because runOnLine calls them before it
    // returns, while this frame is still there.
    work.run = [&](SignSession& session) {
        return writeSigns(line, output, session, plan, planning, choice.portName);
    };
    work.fail = [&](const QString& cause) { return failEverySign(line, output, plan, cause); };
    return runOnLine(line, output, site, choice, work);
}

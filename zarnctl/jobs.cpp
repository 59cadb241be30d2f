#include "jobs.h"

#include "displayformat.h"
#include "exception.h"
#include "linerun.h"
#include "output.h"
#include "protocol.h"
#include "settings.h"
#include "site.h"
#include "signsession.h"
#include "textescape.h"
#include "valuefit.h"

#include <QJsonArray>

namespace {

using namespace ExitStatus;

const QString kKeepLine = QStringLiteral("-");

// The inputs of one job, the same for every Sign ID, or the reason they are refused.
struct Plan {
    JobRequest request;
    QString refusal;
};

Plan refusePlan(const QString& why)
{
    Plan plan;
    plan.refusal = why;
    return plan;
}

Plan planSend(const CommandLine& line, const ConsoleSettings& settings)
{
    if (line.arguments.isEmpty() || line.arguments.size() > kLineCount)
        return refusePlan(QStringLiteral("send takes 1 to 6 values, one per line (\"-\" keeps a line)"));
    Plan plan;
    plan.request.job = SignJob::sjSendValues;
    for (int n = 1; n <= line.arguments.size(); ++n) {
        const QString& value = line.arguments[n - 1];
        if (value == kKeepLine)
            continue;
        if (line.raw) {
            plan.request.values[n - 1] = value;
            continue;
        }
        const ValueFit::Result fitted = ValueFit::fit(n, value, settings.Formats[n - 1]);
        if (!fitted.text)
            return refusePlan(fitted.refusal);
        plan.request.values[n - 1] = fitted.text;
    }
    return plan;
}

std::optional<int> level(const QString& text)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    return ok && value >= 1 && value <= 5 ? std::optional<int>(value) : std::nullopt;
}

Plan planDim(const CommandLine& line)
{
    const QStringList& a = line.arguments;
    Plan plan;
    plan.request.job = SignJob::sjSendDimming;
    if (a.size() == 3 && a[0] == u"auto") {
        const auto day = level(a[1]);
        const auto night = level(a[2]);
        if (!day || !night)
            return refusePlan(QStringLiteral("dim auto DAY NIGHT: levels are 1 to 5"));
        plan.request.dimming = {false, *day, *night, 1};
    } else if (a.size() == 1 && a[0] != u"auto") {
        const auto fixed = level(a[0]);
        if (!fixed)
            return refusePlan(QStringLiteral("dim LEVEL: \"%1\" is not a level 1 to 5").arg(a[0]));
        plan.request.dimming = {true, 1, 1, *fixed};
    } else {
        return refusePlan(QStringLiteral("usage: dim auto DAY NIGHT | dim LEVEL"));
    }
    return plan;
}

Plan planFormats(const CommandLine& line, const ConsoleSettings& settings)
{
    if (line.arguments.size() > kLineCount)
        return refusePlan(QStringLiteral("formats takes at most 6 formats, one per line"));
    Plan plan;
    plan.request.job = SignJob::sjDownloadFormats;
    plan.request.formats = settings.Formats;
    for (int n = 1; n <= line.arguments.size(); ++n) {
        const QString& format = line.arguments[n - 1];
        if (format == kKeepLine)
            continue;
        try {
            CheckDisplayFormat(format);
        } catch (const EMaskError&) {
            return refusePlan(
                QStringLiteral("line %1: \"%2\" is not a Display format (8, 9, 1, . and blanks)")
                    .arg(n)
                    .arg(format));
        }
        plan.request.formats[n - 1] = format;
    }
    // What the sign gets is what the console's fields would carry: the format
    // through its edit mask and back, so blanks and unknown characters drop out.
    for (QString& format : plan.request.formats)
        format = EditMaskToFormat(FormatToEditMask(format));
    return plan;
}

// Where checks go that no single value can make: the option table has
// already refused options that do not apply to the command.
Plan planJob(const CommandLine& line, const SiteSettings& site)
{
    const bool takesArguments =
        line.command == u"send" || line.command == u"dim" || line.command == u"formats";
    if (!takesArguments && !line.arguments.isEmpty())
        return refusePlan(QStringLiteral("%1 takes no arguments").arg(line.command));
    Plan plan;
    if (line.command == u"send")
        plan = planSend(line, site.settings);
    else if (line.command == u"dim")
        plan = planDim(line);
    else if (line.command == u"formats")
        plan = planFormats(line, site.settings);
    else
        plan.request.job = *jobFromName(line.command);
    if (line.command == u"send" || line.command == u"formats") {
        const VerifyDefault byDefault = verifyDefault(site);
        if (!line.verify && !byDefault.refusal.isEmpty())
            return refusePlan(byDefault.refusal);
        plan.request.verify = line.verify.value_or(byDefault.on);
    }
    plan.request.saveFormats = line.save;
    // The session's own refusals (a brace in a value) are checked here too, so
    // that nothing is written to any sign when one input is bad.
    if (plan.refusal.isEmpty())
        plan.refusal = SignSession::refusal(plan.request);
    return plan;
}

void printTable(const Output& output, const JobOutcome& outcome)
{
    output.result(QStringLiteral("Sign %1").arg(outcome.id, 2, 10, QLatin1Char('0')));
    output.result(QStringLiteral("Line  Value       Format"));
    for (int n = 1; n <= kLineCount; ++n) {
        output.result(QStringLiteral("%1     \"%2\"  \"%3\"")
                          .arg(n)
                          .arg(outcome.systemData->values[n - 1], outcome.systemData->formats[n - 1]));
    }
}

void printOutcome(const CommandLine& line, const Output& output, const JobOutcome& outcome)
{
    const QString sign = QStringLiteral("sign %1").arg(outcome.id, 2, 10, QLatin1Char('0'));
    // Failures always reach standard error, except as JSON when JSON is wanted.
    if (!outcome.ok && (!line.json || output.quiet()))
        return output.failure(
            QStringLiteral("%1 %2: %3").arg(sign, jobName(outcome.job), oneLineCause(outcome.error)));
    const bool fetch = outcome.job == SignJob::sjUploadSystemData;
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

// Every Sign ID gets its turn, also after another one failed.
int runForEachSign(const CommandLine& line, const Output& output, SignSession& session,
                   const JobRequest& plan)
{
    int status = kDone;
    for (int id : line.ids) {
        JobRequest request = plan;
        request.signId = id;
        const JobOutcome outcome = session.run(request);
        printOutcome(line, output, outcome);
        if (!outcome.ok)
            status = kFailed;
    }
    return status;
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

// The messages the job would write to one sign, in order: the fetch for kept
// lines, the job's own message, the fetch that verifies.
QList<QByteArray> messagesOf(const JobRequest& request, QList<int>& keptLines)
{
    QList<QByteArray> messages;
    const QByteArray fetch = Protocol::systemDataRequest(request.signId);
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

// Everything a run would write, sign by sign, after every check; no port is
// opened and no call dialled.
int dryRun(const CommandLine& line, const Output& output, const JobRequest& plan, const LineChoice& choice,
           const QString& number)
{
    output.note(QStringLiteral("dry run: nothing is written and no port is opened; the line would be %1")
                    .arg(choice.reason));
    if (line.dial)
        output.note(QStringLiteral("dry run: would dial %1 first and hang up afterwards").arg(number));
    bool keptNoted = false;
    for (int id : line.ids) {
        JobRequest request = plan;
        request.signId = id;
        QList<int> kept;
        const QList<QByteArray> messages = messagesOf(request, kept);
        if (!kept.isEmpty() && !keptNoted) {
            output.note(
                QStringLiteral("dry run: <line N> stands for the value that the sign shows on line N, "
                               "fetched first"));
            keptNoted = true;
        }
        if (line.json) {
            QJsonArray texts;
            for (const QByteArray& message : messages)
                texts.append(QString::fromLatin1(message));
            QJsonArray keptLines;
            for (int n : kept)
                keptLines.append(n);
            output.json({{"id", id},
                         {"job", jobName(request.job)},
                         {"dry_run", true},
                         {"messages", texts},
                         {"kept", keptLines}});
            continue;
        }
        for (const QByteArray& message : messages) {
            output.result(QStringLiteral("sign %1 %2: would write %3")
                              .arg(id, 2, 10, QLatin1Char('0'))
                              .arg(jobName(request.job), TextEscape::bytes(message)));
        }
    }
    return kDone;
}

} // namespace

int runSignJobs(const CommandLine& line)
{
    const Output output(line.quiet);
    SiteSettings site;
    if (const auto refused = loadSite(output, site))
        return *refused;
    const Plan plan = planJob(line, site);
    if (!plan.refusal.isEmpty())
        return usageError(output, plan.refusal);
    if (const auto refused = refuseDialWithoutNumber(line, output, site.settings))
        return *refused;
    const LineChoice choice = chooseLine(line, site);
    noteMissingSettings(output, site);
    if (line.dryRun)
        return dryRun(line, output, plan.request, choice, dialNumber(line, site.settings));
    LineWork work;
    work.run = [&](SignSession& session) { return runForEachSign(line, output, session, plan.request); };
    work.fail = [&](const QString& cause) { return failEverySign(line, output, plan.request.job, cause); };
    return runOnLine(line, output, site, choice, work);
}

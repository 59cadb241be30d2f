/*
 * Carries a command's work over a sign line, from the settings and the number to dial up to the
 * open port, the call and its hang-up. The checks that come before the line return an empty
 * optional to go on, or an exit status for the caller to return at once. runOnLine then ties an
 * audit log, a line and a session together on its own stack and lends the session to work.run. A
 * cause that stops it before that point goes to work.fail, whose result becomes the exit status.
 */
#include "linerun.h"

#include "auditlog.h"
#include "dialedline.h"
#include "modem.h"

namespace {

// The dial's steps as they happen, for someone watching a terminal through
// the seconds a dial takes.
void showDialSteps(Modem& modem, const Output& output, const QString& number)
{
    output.note(QStringLiteral("dialling %1").arg(number));
    // The modem is also the context object, so the connection ends with it and the captured
    // reference to it cannot dangle.
    QObject::connect(&modem, &Modem::dialResponse, &modem, [&modem, &output](ModemResult result) {
        output.note(
            QStringLiteral("modem: %1").arg(QString::fromLatin1(modem.settings().Responses[int(result)])));
    });
    QObject::connect(&modem, &Modem::connectionReady, &modem, [&output](qint32 speed) {
        output.note(QStringLiteral("connected at %1 bit/s").arg(speed));
    });
}

// --timeout is the wait as asked, though never shorter than the time request
// and reply take on the wire.
ReplyTiming replyTiming(const CommandLine& line, const LineWork& work)
{
    // With --timeout 500 the result is 500 ms and a margin of 0; without it the command's own two
    // values stand.
    ReplyTiming timing = work.replyTiming;
    if (line.timeoutMs) {
        timing.timeoutMs = *line.timeoutMs;
        timing.marginMs = 0;
    }
    return timing;
}

} // namespace

using namespace ExitStatus;

int usageError(const Output& output, const QString& why)
{
    output.failure(why);
    return kUsage;
}

QString dialNumber(const CommandLine& line, const ConsoleSettings& settings)
{
    return line.dialNumber.isEmpty() ? settings.PhoneNumber : line.dialNumber;
}

std::optional<int> refuseDialWithoutNumber(const CommandLine& line, const Output& output,
                                           const ConsoleSettings& settings)
{
    // A missing number matters only with --dial; a run on a direct line goes on without one.
    if (line.dial && dialNumber(line, settings).isEmpty())
        return usageError(output, QStringLiteral("--dial: no number given and no PHONE_NUMBER stored"));
    return std::nullopt;
}

std::optional<int> loadSite(const Output& output, SiteSettings& site)
{
    try {
        readSiteSettings(site);
    } catch (const std::exception& error) {
        return usageError(output, QStringLiteral("%1: %2").arg(site.path(), QString::fromUtf8(error.what())));
    }
    return std::nullopt;
}

void noteMissingSettings(const Output& output, const SiteSettings& site)
{
    if (!site.fileExists) {
        output.note(QStringLiteral("no settings file %1: the defaults apply (zarnctl writes one only with "
                                   "fetch --save)")
                        .arg(site.path()));
    }
}

int runOnLine(const CommandLine& line, const Output& output, SiteSettings& site, const LineChoice& choice,
              const LineWork& work)
{
    ConsoleSettings& settings = site.settings;
    if (!site.fileExists && !line.port && line.device.isEmpty()) {
        output.note(QStringLiteral("using %1").arg(choice.reason));
        const QString problem = serialPortProblem(choice.device);
        if (!problem.isEmpty())
            return work.fail(QStringLiteral("%1 (%2): %3, so no port without --port or --device; "
                                            "zarnctl link COM1 DEVICE makes one")
                                 .arg(choice.portName, choice.device, problem));
    }
    // Declared before the session that gets its address, so it is destroyed after it; the same
    // holds for the line below.
    AuditLog audit;
    audit.setFailureHandler([&output](const QString& why) { output.failure(why); });
    SignLine signLine(choice, line.speed.value_or(baudRateFor(settings.SpeedIndex)));
    SignSession session(signLine.signPort(), QStringLiteral("zarnctl"));
    session.setAuditLog(&audit);
    session.setSettings(&settings);
    session.setReplyTiming(replyTiming(line, work));
    session.setLineEchoes(line.rs485);
    signLine.port().setRs485(line.rs485);

    // dialed refers to the modem, so it is declared after it and destroyed first. Both stand
    // outside the try, because the hang-up after the work needs them; a null dialed there means a
    // direct line.
    std::unique_ptr<Modem> modem;
    std::unique_ptr<DialedLine> dialed;
    try {
        signLine.open(line.waitMs);
        if (!signLine.port().rs485Problem().isEmpty())
            output.note(signLine.port().rs485Problem());
        if (line.dial) {
            modem = std::make_unique<Modem>(&signLine.port());
            dialed = std::make_unique<DialedLine>(*modem, settings);
            // Connected before the dial starts, or the first steps would come with nothing
            // listening.
            if (Output::errorIsTerminal())
                showDialSteps(*modem, output, dialNumber(line, settings));
            QString why;
            if (!dialed->dialAndWait(dialNumber(line, settings), &why))
                return work.fail(why);
        }
    } catch (const std::exception& error) {
        return work.fail(QString::fromUtf8(error.what()));
    }
    // The status is held back rather than returned, as the line still has to go quiet or the call
    // to end.
    int status = work.run(session);
    // The next program on the line gets it quiet: a sign still answering a
    // request that timed out would answer that program's request.
    if (!dialed && !session.waitUntilQuiet())
        output.failure(QStringLiteral("the line is still not quiet after a reply that was not a sign's or "
                                      "timed out: bytes keep coming"));
    if (dialed) {
        try {
            dialed->hangUp();
            if (Output::errorIsTerminal())
                output.note(QStringLiteral("hung up"));
        } catch (const std::exception& error) {
            output.failure(
                QStringLiteral("hang-up failed: %1").arg(oneLineCause(QString::fromUtf8(error.what()))));
            // A failed hang-up turns even a finished job into kFailed, while a line that does not
            // go quiet is reported above and leaves the status as the work gave it.
            status = kFailed;
        }
    }
    return status;
}

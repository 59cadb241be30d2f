/*
 * Asks one Sign ID after another on a single session for its system data and reports those that
 * answer. runScan() first settles the settings, the refusals and the line, then gives runOnLine()
 * the scan and the wording of a failure as callbacks. Silence at an ID is a normal result and the
 * loop goes on; another failure ends the scan at that ID.
 */
#include "scan.h"

#include "linerun.h"
#include "protocol.h"

namespace {

using namespace ExitStatus;

// Pads with a zero to two places: 7 gives "07".
QString twoDigits(int id)
{
    return QStringLiteral("%1").arg(id, 2, 10, QLatin1Char('0'));
}

// A fetch to each Sign ID in turn; each that answers is printed as it does.
int scanSignIds(const CommandLine& line, const Output& output, SignSession& session)
{
    QList<int> ids = line.ids;
    // Without --id, whatever line.ids holds is dropped for the IDs from 0 to kSignIdCount - 1.
    if (!line.idsGiven) {
        ids.clear();
        for (int id = 0; id < Protocol::kSignIdCount; ++id)
            ids << id;
    }
    QList<int> answered;
    for (qsizetype i = 0; i < ids.size(); ++i) {
        output.progress(QStringLiteral("scan: Sign ID %1 (%2 of %3), %4 answered so far")
                            .arg(twoDigits(ids[i]))
                            .arg(i + 1)
                            .arg(ids.size())
                            .arg(answered.size()));
        JobRequest request;
        request.job = SignJob::sjUploadSystemData;
        request.signId = ids[i];
        const JobOutcome outcome = session.run(request);
        // Only a missing reply is passed over. Another error returns kFailed at once and the IDs
        // after it are not tried; signs printed before it stay printed.
        if (!outcome.ok && !gotNoReply(outcome)) {
            output.endProgress();
            output.failure(QStringLiteral("scan stopped at Sign ID %1: %2")
                               .arg(twoDigits(ids[i]), oneLineCause(outcome.error)));
            return kFailed;
        }
        if (!outcome.ok)
            continue;
        answered << ids[i];
        if (line.json)
            output.json(toJson(outcome));
        else
            output.result(QStringLiteral("sign %1 answers").arg(twoDigits(ids[i])));
    }
    output.endProgress();
    if (answered.isEmpty()) {
        output.failure(QStringLiteral("scan: no sign answered among %1 Sign IDs").arg(ids.size()));
        return kFailed;
    }
    output.note(QStringLiteral("scan: %1 of %2 Sign IDs answer").arg(answered.size()).arg(ids.size()));
    return kDone;
}

} // namespace

int runScan(const CommandLine& line)
{
    const Output output(line.quiet);
    SiteSettings site;
    if (const auto refused = loadSite(output, site))
        return *refused;
    if (!line.arguments.isEmpty())
        return usageError(output, QStringLiteral("scan takes no arguments; --id names the Sign IDs"));
    if (const auto refused = refuseDialWithoutNumber(line, output, site.settings))
        return *refused;
    const LineChoice choice = chooseLine(line, site);
    noteMissingSettings(output, site);
    LineWork work;
    // Each silent ID costs a whole reply wait, and a full scan may meet many of them, so the scan
    // sets its own timing.
    work.replyTiming = kScanReplyTiming;
    work.run = [&](SignSession& session) { return scanSignIds(line, output, session); };
    work.fail = [&](const QString& cause) {
        output.failure(QStringLiteral("scan: %1").arg(oneLineCause(cause)));
        return kFailed;
    };
    return runOnLine(line, output, site, choice, work);
}

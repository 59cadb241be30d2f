/*
 * Prints the audit log to standard output or checks its hash chain. printLog chooses between the
 * chain check, the view of one moment and a plain listing, in that order. The listing filters
 * entries by sign and writes each as one line, either formatted text or a JSON object. The check
 * takes one report from AuditChain and shows it as JSON or as text; in both forms the status is
 * kDone only when the chain is intact and a head that was asked for was found in it.
 */
#include "logcommand.h"

#include "auditchain.h"
#include "auditlog.h"
#include "linerun.h"
#include "output.h"
#include "shownat.h"

#include <QJsonObject>

#include <cstdio>

namespace {

using namespace ExitStatus;

QJsonObject logObject(const AuditEntry& entry)
{
    // fromLatin1 maps each byte of the message to the character with the same number, so control
    // bytes and bytes above 127 survive, which decoding as UTF-8 would not ensure.
    QJsonObject object{{"time", entry.time.toString(Qt::ISODateWithMs)},
                       {"program", entry.program},
                       {"port", entry.port},
                       {"device", entry.device},
                       {"id", entry.signId},
                       {"job", entry.job},
                       {"outcome", entry.outcome},
                       {"message", QString::fromLatin1(entry.message)}};
    // These three keys are left out when empty, so a reader has to allow for their absence.
    if (!entry.setName.isEmpty())
        object.insert("set", entry.setName);
    if (!entry.by.isEmpty())
        object.insert("by", entry.by);
    if (!entry.chain.isEmpty())
        object.insert("chain", entry.chain);
    return object;
}

// Goes past Output::result, which would send the text through TextEscape; what is passed here must
// be escaped already.
void writeRaw(const QString& text)
{
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
}

QString lineCount(qint64 count)
{
    return count == 1 ? QStringLiteral("1 line") : QStringLiteral("%1 lines").arg(count);
}

QJsonValue placeJson(const std::optional<AuditChain::Place>& place)
{
    if (!place)
        return QJsonValue::Null;
    return QJsonObject{{"file", place->file}, {"line", place->line}};
}

QJsonObject reportJson(const AuditChain::Report& report, const QByteArray& head)
{
    QJsonObject object{{"intact", report.intact()},
                       {"lines", report.chained},
                       {"before_chain", report.beforeChain},
                       {"first", report.firstTime},
                       {"last", report.lastTime},
                       {"head", QString::fromLatin1(report.head)},
                       {"broken", placeJson(report.broken)}};
    if (report.broken)
        object.insert("why", report.why);
    // head_at appears only when a head was asked for; null then says it was not found.
    if (!head.isEmpty())
        object.insert("head_at", placeJson(report.headAt));
    return object;
}

// "audit log intact: 120 lines, FIRST .. LAST", what came before the chain,
// and the head; or the first line that breaks it.
int printCheck(const CommandLine& line, const Output& output)
{
    const QStringList files =
        line.arguments.isEmpty() ? AuditLog::files(AuditLog::defaultPath()) : line.arguments;
    // Can only be empty for the default path, as named files make a list that is not empty.
    if (files.isEmpty()) {
        output.failure(QStringLiteral("no audit log at %1").arg(AuditLog::defaultPath()));
        return kFailed;
    }
    const QByteArray head = line.head.toLatin1();
    const AuditChain::Report report = AuditChain::check(files, head);
    if (!report.error.isEmpty()) {
        output.failure(report.error);
        return kFailed;
    }
    const bool headFound = head.isEmpty() || report.headAt;
    if (line.json) {
        output.json(reportJson(report, head));
        // An intact chain without the wanted head still fails: the object then says intact true
        // and head_at null.
        return report.intact() && headFound ? kDone : kFailed;
    }
    if (report.broken) {
        output.failure(QStringLiteral("audit log broken at %1: %2 (%3 intact before it)")
                           .arg(report.broken->text(), report.why, lineCount(report.chained)));
        return kFailed;
    }
    output.result(report.chained == 0
                      ? QStringLiteral("audit log intact: no line with a chain field")
                      : QStringLiteral("audit log intact: %1, %2 .. %3")
                            .arg(lineCount(report.chained), report.firstTime, report.lastTime));
    if (report.beforeChain > 0)
        output.result(
            QStringLiteral("%1 from before the chain: %2 .. %3")
                .arg(lineCount(report.beforeChain), report.firstBefore.text(), report.lastBefore.text()));
    if (report.followsDropped)
        output.result(QStringLiteral("its first line follows lines no longer kept (rotated away)"));
    if (!report.head.isEmpty())
        output.result(QStringLiteral("head: %1").arg(QString::fromLatin1(report.head)));
    // Comes after the results above, so a missing head is reported together with what the check
    // did find intact.
    if (!headFound) {
        output.failure(QStringLiteral("head %1 is not in the audit log: the lines up to it were changed, or "
                                      "are no longer kept")
                           .arg(line.head));
        return kFailed;
    }
    if (!head.isEmpty())
        output.result(QStringLiteral("head %1 is at %2, %3 after it")
                          .arg(line.head, report.headAt->text(), lineCount(report.afterHead)));
    return kDone;
}

} // namespace

int printLog(const CommandLine& line)
{
    const Output output;
    // Tested first, as file arguments are allowed only with --check and the next test refuses
    // them.
    if (line.check)
        return printCheck(line, output);
    if (!line.arguments.isEmpty())
        return usageError(
            output, QStringLiteral("log takes no arguments but with --check; use --since, --at and --id"));
    if (line.at.isValid())
        return printShownAt(line);
    for (const AuditEntry& entry : AuditLog::read(AuditLog::defaultPath(), line.since)) {
        // idsGiven tells whether --id was used at all, so without the option no entry is skipped.
        if (line.idsGiven && !line.ids.contains(entry.signId))
            continue;
        if (line.json)
            writeRaw(QString::fromLatin1(terminalSafeJson(logObject(entry))));
        else
            writeRaw(AuditLog::formatLine(entry)); // escaped field by field
    }
    std::fflush(stdout);
    return kDone;
}

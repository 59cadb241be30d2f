/*
 * Rebuilds from the audit log what the signs showed at a given time and prints it as text or JSON.
 * The log gives the value of each line; seen() pairs it with a format, the logged one or else the
 * one a JobPlanner would choose now, and lays the digits out under it. Both output forms are then
 * written from that same Seen, so they agree on the format and its source.
 */
#include "shownat.h"

#include "auditlog.h"
#include "jobplanner.h"
#include "ledlayout.h"
#include "linerun.h"
#include "memoryfile.h"
#include "output.h"
#include "shownvalues.h"

#include <QJsonArray>

namespace {

// Qt writes a local time in ISO form without its offset. Fixing the time to the offset it already
// has keeps the clock reading and adds the offset, as in 06:00:00+01:00.
QString timeText(const QDateTime& time)
{
    return time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODate);
}

// A line as the sign showed it: its value under its format, and where that
// format comes from when the log does not tell (a formats job written there).
struct Seen {
    QString shown;  // "1.239", as ledText() writes the digits
    QString format; // "8.888"
    QString from;   // "log", "sign memory" or "ZARN.INI"
};

// A format from the log wins, as it belongs to the time asked about. The other choice reflects
// what is known now, which is why its source is kept beside it.
Seen seen(const ShownValues::Line& line, const FormatChoice& otherwise)
{
    Seen seen;
    if (line.format) {
        seen.format = *line.format;
        seen.from = QStringLiteral("log");
    } else {
        seen.format = otherwise.format;
        seen.from = otherwise.fromIni() ? QStringLiteral("ZARN.INI") : QStringLiteral("sign memory");
    }
    seen.shown = ledText(seen.format.toLatin1(), line.value.toLatin1());
    return seen;
}

// Compares the source with the very words seen() sets, so a change of wording there must be made
// here too.
QString formatText(const Seen& seen)
{
    const QString format = QStringLiteral("under %1").arg(seen.format.trimmed());
    if (seen.from == u"sign memory")
        return format + QStringLiteral(" (the sign's own format as known now)");
    if (seen.from == u"ZARN.INI")
        return format + QStringLiteral(" (ZARN.INI's mask; the sign's own format is not known)");
    return format;
}

// "COM1 sign 01 line 1: "1.239" under 8.888, written 2026-12-17T06:00:00+01:00 by zarnctl,
// price set "morning", forced past: line 1: ..." (the field as sent is in the JSON)
QString lineText(const ShownValues::Sign& sign, int n, const ShownValues::Line& line, const Seen& seen)
{
    // The last arg() call fills its four places in one pass, so a percent sign and digit inside
    // the shown text is not taken for a place to fill.
    QString text = QStringLiteral("%1 sign %2 line %3: \"%4\" %5, written %6 by %7")
                       .arg(sign.port)
                       .arg(sign.signId, 2, 10, QLatin1Char('0'))
                       .arg(n)
                       .arg(seen.shown, formatText(seen), timeText(line.time), line.program);
    if (!line.by.isEmpty())
        text += QStringLiteral(" (%1)").arg(line.by);
    if (!line.setName.isEmpty())
        text += QStringLiteral(", price set \"%1\"").arg(line.setName);
    if (!line.forced.isEmpty())
        text += QStringLiteral(", forced past: %1").arg(line.forced);
    return text;
}

// Empty by, set and forced become null instead of being left out, so each object has the same
// keys.
QJsonObject lineObject(int n, const ShownValues::Line& line, const Seen& seen)
{
    return {{"line", n},
            {"value", line.value},
            {"shown", seen.shown},
            {"format", seen.format},
            {"format_from", seen.from},
            {"time", timeText(line.time)},
            {"program", line.program},
            {"by", line.by.isEmpty() ? QJsonValue() : line.by},
            {"set", line.setName.isEmpty() ? QJsonValue() : line.setName},
            {"forced", line.forced.isEmpty() ? QJsonValue() : line.forced}};
}

} // namespace

int printShownAt(const CommandLine& line)
{
    const Output output;
    SiteSettings site;
    if (const auto refused = loadSite(output, site))
        return *refused;
    const MemoryFile memory(output, line.gateway ? line.gateway->signMemory() : SignMemory::defaultPath(),
                            /*readOnly*/ true);
    // A single ID narrows the reading of the log itself; with several IDs the loop below picks
    // them out.
    const std::optional<int> onlyId =
        line.idsGiven && line.ids.size() == 1 ? std::optional<int>(line.ids.first()) : std::nullopt;
    int printed = 0;
    for (const ShownValues::Sign& sign :
         ShownValues::at(AuditLog::read(AuditLog::defaultPath(), {}, onlyId), line.at)) {
        if (line.idsGiven && !line.ids.contains(sign.signId))
            continue;
        ++printed;
        // Made anew for each sign because the port may differ. Only formatFor() is asked, no job
        // is planned, so guards and site stay empty.
        const JobPlanner planner({&memory.memory(), sign.port, nullptr, QString(), site.settings.Formats});
        QJsonArray lines;
        for (int n = 1; n <= kLineCount; ++n) {
            // Lines count from 1 for the reader and from 0 in the array; an empty entry has
            // nothing to print.
            const std::optional<ShownValues::Line>& shown = sign.lines[n - 1];
            if (!shown)
                continue;
            const Seen looks = seen(*shown, planner.formatFor(sign.signId, n));
            if (line.json)
                lines.append(lineObject(n, *shown, looks));
            else
                output.result(lineText(sign, n, *shown, looks));
        }
        if (line.json)
            output.json(
                {{"port", sign.port}, {"id", sign.signId}, {"at", timeText(line.at)}, {"lines", lines}});
    }
    // Finding nothing is a note and not a failure: the exit status stays kDone.
    if (printed == 0)
        output.note(
            QStringLiteral("the audit log has no send written at or before %1").arg(timeText(line.at)));
    return ExitStatus::kDone;
}

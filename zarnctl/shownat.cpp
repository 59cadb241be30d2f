#include "shownat.h"

#include "auditlog.h"
#include "linerun.h"
#include "output.h"
#include "shownvalues.h"

#include <QJsonArray>

namespace {

QString timeText(const QDateTime& time)
{
    return time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODate);
}

// "COM1 sign 01 line 1: "1.239   " written 2026-12-17T06:00:00+01:00 by zarnctl (alice), price set "morning""
QString lineText(const ShownValues::Sign& sign, int n, const ShownValues::Line& shown)
{
    QString text = QStringLiteral("%1 sign %2 line %3: \"%4\" written %5 by %6")
                       .arg(sign.port)
                       .arg(sign.signId, 2, 10, QLatin1Char('0'))
                       .arg(n)
                       .arg(shown.value, timeText(shown.time), shown.program);
    if (!shown.by.isEmpty())
        text += QStringLiteral(" (%1)").arg(shown.by);
    if (!shown.setName.isEmpty())
        text += QStringLiteral(", price set \"%1\"").arg(shown.setName);
    return text;
}

QJsonObject signObject(const ShownValues::Sign& sign, const QDateTime& at)
{
    QJsonArray lines;
    for (int n = 1; n <= kLineCount; ++n) {
        const std::optional<ShownValues::Line>& shown = sign.lines[n - 1];
        if (!shown)
            continue;
        lines.append(QJsonObject{{"line", n},
                                 {"value", shown->value},
                                 {"time", timeText(shown->time)},
                                 {"program", shown->program},
                                 {"by", shown->by.isEmpty() ? QJsonValue() : shown->by},
                                 {"set", shown->setName.isEmpty() ? QJsonValue() : shown->setName}});
    }
    return {{"port", sign.port}, {"id", sign.signId}, {"at", timeText(at)}, {"lines", lines}};
}

} // namespace

int printShownAt(const CommandLine& line)
{
    const Output output;
    const std::optional<int> onlyId =
        line.idsGiven && line.ids.size() == 1 ? std::optional<int>(line.ids.first()) : std::nullopt;
    int printed = 0;
    for (const ShownValues::Sign& sign :
         ShownValues::at(AuditLog::read(AuditLog::defaultPath(), {}, onlyId), line.at)) {
        if (line.idsGiven && !line.ids.contains(sign.signId))
            continue;
        ++printed;
        if (line.json) {
            output.json(signObject(sign, line.at));
            continue;
        }
        for (int n = 1; n <= kLineCount; ++n) {
            if (sign.lines[n - 1])
                output.result(lineText(sign, n, *sign.lines[n - 1]));
        }
    }
    if (printed == 0)
        output.note(
            QStringLiteral("the audit log has no send written at or before %1").arg(timeText(line.at)));
    return ExitStatus::kDone;
}

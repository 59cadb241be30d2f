#pragma once

#include "auditlog.h"
#include "settings.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <array>
#include <optional>

// Which values the signs showed at a given time, as the audit log tells it:
// "which prices were shown at site 12 at 07:00".
namespace ShownValues {

// One display line's value as last written to the sign.
struct Line {
    QString value;   // the field as it went out, blanks included ("1.239   ")
    QDateTime time;  // when it was written
    QString program; // "zarnctl", "zarnd", "ZARN"
    QString setName; // the price set it came with; empty for none
    QString by;      // who asked for it; empty when not known
    QString forced;  // the guards the send was forced past, as the log has them; empty for none
    // The line's format as the last formats job before it wrote it; none when
    // the log holds no such job (the sign's own or ZARN.INI's then applies).
    std::optional<QString> format;
};

// One sign on one line (port), with each display line that a send has written.
struct Sign {
    QString port; // as the log names it: "COM1", or a device path
    int signId = 0;
    std::array<std::optional<Line>, kLineCount> lines; // display lines 1..6
};

// For each port and Sign ID that a send reached, in that order: each display
// line's value as last written at or before time. Only sends the log records
// as written count ("written", or "written (forced: ...)"); a failed write
// changed nothing. The values are read from the message as a sign reads it
// ({N1,...} .. {N6,...}), so a send that kept a line and sent the sign's own
// value back counts as writing that value. A formats job written at or before
// time gives the format of each line it wrote, for the values written after it.
QList<Sign> at(const QList<AuditEntry>& entries, const QDateTime& time);

} // namespace ShownValues

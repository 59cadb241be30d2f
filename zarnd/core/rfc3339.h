#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

// Times as commands give them: RFC 3339 with the offset written out
// ("2026-12-17T06:00:00+01:00", "2026-12-17T05:00:00Z", a fraction allowed; a
// leap second, "23:59:60Z", is the first second of the next day).
// A time without an offset is refused: a site and its office may be in
// different zones, and a local time is ambiguous when the clocks go back.
namespace Rfc3339 {

std::optional<QDateTime> parse(const QString& text);
// The same form, with the time's own offset, milliseconds only when there are some.
QString format(const QDateTime& time);

} // namespace Rfc3339

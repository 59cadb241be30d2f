/*
 * Reads a time by a strict pattern, leaves the calendar ranges to QDate and QTime, and writes
 * times back with a fixed offset.
 */
#include "rfc3339.h"

#include <QRegularExpression>

namespace Rfc3339 {

std::optional<QDateTime> parse(const QString& text)
{
    static const QRegularExpression form(QStringLiteral(
        R"(^(\d{4})-(\d\d)-(\d\d)[Tt](\d\d):(\d\d):(\d\d)(?:\.(\d{1,9}))?(?:([Zz])|([+-])(\d\d):(\d\d))$)"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    auto number = [&match](int group) { return match.captured(group).toInt(); };
    // Cut to milliseconds, not rounded: ".5" becomes "500", ".1239" becomes "123", and no fraction
    // gives "000".
    const int ms = match.captured(7).leftJustified(3, QLatin1Char('0')).left(3).toInt();
    const QDate date(number(1), number(2), number(3));
    // A leap second (":60") is taken as the second after it; one is only ever
    // inserted at the end of a UTC day.
    const bool leapSecond = number(6) == 60;
    // QTime takes no second 60, so 59 stands in until the second is added at the end.
    const QTime time(number(4), number(5), leapSecond ? 59 : number(6), ms);
    const int offsetHours = number(10);
    const int offsetMinutes = number(11);
    if (!date.isValid() || !time.isValid() || offsetHours > 23 || offsetMinutes > 59)
        return std::nullopt;
    // After a "Z" the offset groups are empty and read as 0.
    const int sign = match.captured(9) == QLatin1String("-") ? -1 : 1;
    const QDateTime parsed(date, time, Qt::OffsetFromUTC, sign * (offsetHours * 3600 + offsetMinutes * 60));
    if (!leapSecond)
        return parsed;
    // Checked in UTC: 00:59:60+01:00 is 23:59 there and becomes 01:00:00+01:00, while 12:30:60Z is
    // refused.
    if (parsed.toUTC().time().hour() != 23 || parsed.toUTC().time().minute() != 59)
        return std::nullopt;
    return parsed.addSecs(1);
}

QString format(const QDateTime& time)
{
    const QDateTime fixed = time.toOffsetFromUtc(time.offsetFromUtc());
    return fixed.toString(fixed.time().msec() ? Qt::ISODateWithMs : Qt::ISODate);
}

} // namespace Rfc3339

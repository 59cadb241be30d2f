/*
 * Places the digits of a plain decimal number into the character positions that a Display format
 * offers, or explains why they do not fit. The format is first cut down to a layout of positions,
 * the digit positions on either side of its first point are listed, and the checked digits are
 * then written into a copy of that layout. It keeps no state between calls, and a refusal comes
 * back as text.
 */
#include "valuefit.h"

#include <QRegularExpression>

namespace ValueFit {

namespace {

constexpr QChar kDigitPosition = u'8';
constexpr QChar kPoint = u'.';

// The characters that have a position on the line: the ones that make an edit mask.
QString positions(const QString& format)
{
    QString kept;
    for (QChar c : format) {
        if (c == kDigitPosition || c == kPoint || c == u'9' || c == u'1')
            kept += c;
    }
    return kept;
}

// The indexes count in the layout from positions(), not in the original format string.
struct DigitPositions {
    QList<int> integer;  // indexes of the digit positions before the first point
    QList<int> fraction; // and after it
};

DigitPositions digitPositions(const QString& layout)
{
    DigitPositions digits;
    // Without a point indexOf() gives -1, and every digit position counts as an integer one.
    const qsizetype point = layout.indexOf(kPoint);
    for (qsizetype i = 0; i < layout.size(); ++i) {
        if (layout[i] != kDigitPosition)
            continue;
        (point >= 0 && i > point ? digits.fraction : digits.integer) << int(i);
    }
    return digits;
}

// "1 position", "4 positions".
QString counted(qsizetype count, const char* thing)
{
    return QStringLiteral("%1 %2%3").arg(count).arg(QLatin1String(thing), count == 1 ? "" : "s");
}

Result refuse(int line, const QString& value, const QString& format, const QString& why)
{
    // Value, format and reason go in with one arg() call, so a "%3" typed in the value stays as
    // typed.
    return {std::nullopt, QStringLiteral("line %1: \"%2\" does not fit the format \"%3\": %4")
                              .arg(line)
                              .arg(value, format, why)};
}

} // namespace

Result fit(int line, const QString& value, const QString& format)
{
    const QString layout = positions(format);
    const DigitPositions digits = digitPositions(layout);
    if (digits.integer.isEmpty() && digits.fraction.isEmpty())
        return {value, {}};

    const QString text = value.trimmed();
    // Both parts may be empty, so "", "12." and ".5" match as well; the lone "." matches too and
    // needs its own check below.
    static const QRegularExpression number(QStringLiteral("^([0-9]*)(?:\\.([0-9]*))?$"));
    const QRegularExpressionMatch match = number.match(text);
    if (!match.hasMatch())
        return refuse(line, value, format, QStringLiteral("only digits and one point are allowed"));
    const QString integer = match.captured(1);
    const QString fraction = match.captured(2);
    if (text == QStringLiteral("."))
        return refuse(line, value, format, QStringLiteral("a point without digits"));
    if (integer.size() > digits.integer.size())
        return refuse(line, value, format,
                      QStringLiteral("%1, %2").arg(counted(integer.size(), "integer digit"),
                                                   counted(digits.integer.size(), "position")));
    if (fraction.size() > digits.fraction.size())
        return refuse(line, value, format,
                      QStringLiteral("%1, %2").arg(counted(fraction.size(), "decimal"),
                                                   counted(digits.fraction.size(), "position")));

    // Fixed characters stand where they are; a digit position not filled is a blank.
    QString field = layout;
    for (int slot : digits.integer + digits.fraction)
        field[slot] = u' ';
    // Right-aligns the integer digits: "12" in the four positions of "8888.88" gives offset 2 and
    // fills indexes 2 and 3.
    const qsizetype integerOffset = digits.integer.size() - integer.size();
    for (qsizetype i = 0; i < integer.size(); ++i)
        field[digits.integer[integerOffset + i]] = integer[i];
    for (qsizetype i = 0; i < fraction.size(); ++i)
        field[digits.fraction[i]] = fraction[i];
    return {field, {}};
}

} // namespace ValueFit

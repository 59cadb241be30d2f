/*
 * Compares the values and formats a sign reports with those that were sent, or with the formats
 * its values were fitted to, and words the differences. Both sides first go through the same
 * reduction: formats to what takes a position, values to a field of fixed width. The comparisons
 * return one finding per differing line, numbered from 1, and describe() joins their texts into
 * one.
 */
#include "readback.h"

#include "displayformat.h"
#include "ledlayout.h"
#include "textescape.h"

#include <QStringList>

namespace {

constexpr int kFieldWidth = 8;

// The format as a formats job sends it: only what takes a position.
QString positions(const QString& format)
{
    return EditMaskToFormat(FormatToEditMask(format));
}

QByteArray field(const QString& text)
{
    // Pads with blanks or cuts to eight bytes: "1.239" becomes "1.239   ", and a ninth character
    // is dropped.
    return Protocol::toLine(text).leftJustified(kFieldWidth, ' ', true);
}

bool sameValue(const QString& format, const QString& written, const QString& shown)
{
    const QByteArray layout = Protocol::toLine(positions(format));
    // Values are compared as the cells they fill under the format, so two texts that differ but
    // fill the same cells are equal. Where the layout gives no cells, the padded fields themselves
    // are compared.
    const QList<LedCell> cells = ledCells(layout, field(written));
    if (cells.isEmpty())
        return field(written) == field(shown);
    return cells == ledCells(layout, field(shown));
}

QString trimmedRight(const QString& text)
{
    // Leading blanks stay, because they are part of where a value stands in its field.
    qsizetype end = text.size();
    while (end > 0 && text[end - 1] == u' ')
        --end;
    return text.left(end);
}

QString formatName(const QString& format)
{
    const QString shown = trimmedRight(format);
    return shown.isEmpty() ? QStringLiteral("no format") : TextEscape::text(shown);
}

QString mismatchText(int line, const ReadBack::Expected& expected, const QString& value,
                     const QString& format)
{
    QString text = QStringLiteral("line %1: the sign shows \"%2\" under %3; ")
                       .arg(line)
                       .arg(TextEscape::text(ReadBack::shownText(format, value)), formatName(format));
    // The format can be dereferenced here: mismatches() reports a line only if a value or a format
    // was expected, and there is no value.
    if (!expected.value)
        return text + QStringLiteral("sent the format %1").arg(formatName(*expected.format));
    text += QStringLiteral("sent \"%1\"").arg(TextEscape::text(trimmedRight(*expected.value)));
    if (expected.format)
        text += QStringLiteral(" for %1").arg(formatName(*expected.format));
    return text;
}

} // namespace

ReadBack::ExpectedLines ReadBack::expect(const std::optional<LineTexts>& values,
                                         const std::optional<LineTexts>& formats)
{
    ExpectedLines lines;
    for (int n = 0; n < kLineCount; ++n) {
        // A set that was not sent leaves its side of each line unset, and mismatches() does not
        // check an unset side.
        if (values)
            lines[n].value = (*values)[n];
        if (formats)
            lines[n].format = (*formats)[n];
    }
    return lines;
}

QList<ReadBack::Mismatch> ReadBack::mismatches(const ExpectedLines& expected,
                                               const Protocol::SystemData& shown)
{
    QList<Mismatch> found;
    for (int n = 0; n < kLineCount; ++n) {
        const Expected& line = expected[n];
        const QString& value = shown.values[n];
        const QString& format = shown.formats[n];
        const bool formatDiffers = line.format && positions(*line.format) != positions(format);
        // The value is judged under the format that was sent with it, or under the sign's own when
        // none was sent. A line that differs in both still gives one finding.
        const bool valueDiffers = line.value && !sameValue(line.format.value_or(format), *line.value, value);
        if (formatDiffers || valueDiffers)
            found << Mismatch{n + 1, mismatchText(n + 1, line, value, format)};
    }
    return found;
}

QString ReadBack::describe(const QList<Mismatch>& found)
{
    QStringList texts;
    for (const Mismatch& mismatch : found)
        texts << mismatch.text;
    return texts.join(QStringLiteral("; "));
}

QList<ReadBack::Mismatch>
ReadBack::formatChanges(const std::array<std::optional<QString>, kLineCount>& fittedFormats,
                        const LineTexts& signFormats)
{
    QList<Mismatch> found;
    for (int n = 0; n < kLineCount; ++n) {
        const std::optional<QString>& fitted = fittedFormats[n];
        // A line without a fitted format is passed over, whatever the sign reports for it. A
        // difference that positions() removes is no change either, so it does not cause a new
        // plan.
        if (fitted && positions(*fitted) != positions(signFormats[n]))
            found << Mismatch{n + 1, QStringLiteral("line %1 has %2 now, not %3")
                                         .arg(n + 1)
                                         .arg(formatName(signFormats[n]), formatName(*fitted))};
    }
    return found;
}

QString ReadBack::keptField(const QString& text)
{
    // Encoded, padded or cut, and decoded again, so the result has the form of a whole field as
    // the sign's lines carry it.
    return Protocol::fromLine(field(text));
}

QString ReadBack::shownText(const QString& format, const QString& value)
{
    const QByteArray layout = Protocol::toLine(positions(format));
    // Without cells there is nothing to lay out, so the whole field is returned, trailing blanks
    // included.
    if (ledCells(layout, field(value)).isEmpty())
        return Protocol::fromLine(field(value));
    return ledText(layout, field(value));
}

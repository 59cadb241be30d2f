/*
 * Lays a value over a format in one pass; the text form is built from the same cells, so both
 * agree on digits and points.
 */
#include "ledlayout.h"

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

QList<LedCell> ledCells(QByteArrayView format, QByteArrayView value)
{
    QList<LedCell> cells;
    qsizetype position = 0;
    for (char f : format) {
        // A value shorter than the format reads as blanks, so its remaining "8" positions stay
        // dark.
        const char shown = position < value.size() ? value[position] : ' ';
        switch (f) {
        case '8':
            cells << LedCell{isDigit(shown) ? shown : ' ', false};
            break;
        case '9':
        case '1':
            cells << LedCell{f, false};
            break;
        case '.':
            // With "8..", the second point finds the digit's point already lit and gets a dark
            // cell of its own.
            if (cells.isEmpty() || cells.last().point)
                cells << LedCell{' ', false};
            cells.last().point = true;
            break;
        default:
            // Skips the increment below, so the next position still reads the same value
            // character.
            continue; // no position
        }
        ++position;
    }
    return cells;
}

QString ledText(QByteArrayView format, QByteArrayView value)
{
    QString text;
    for (const LedCell& cell : ledCells(format, value)) {
        text += QLatin1Char(cell.glyph);
        if (cell.point)
            text += u'.';
    }
    return text;
}

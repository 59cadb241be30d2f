#pragma once

#include <QByteArrayView>
#include <QList>
#include <QString>

// One seven-segment digit of a display line.
struct LedCell {
    char glyph = ' '; // '0'..'9' or ' ' (dark)
    bool point = false;

    bool operator==(const LedCell&) const = default;
};

// The LED digits of a line with the given Display format and value text.
//
// Format characters: "8" is a digit position that shows the value's character
// at that position (a digit, or dark for anything else); "9" and "1" are fixed
// digits, always lit; "." is a fixed decimal point, lit at the digit before it
// (or on a dark digit of its own when there is none). Every other character
// takes no position. The value is laid onto the positions one character each,
// just as the console's masked edit has them, fixed characters included.
QList<LedCell> ledCells(QByteArrayView format, QByteArrayView value);

// The line as the sign shows it, one character a digit (a blank when dark) and
// "." after a digit whose point is lit: "  12.5 " for "  12.5  " under 8888.88.
QString ledText(QByteArrayView format, QByteArrayView value);

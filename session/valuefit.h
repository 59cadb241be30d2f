#pragma once

#include <QString>
#include <optional>

// Fitting a plain value such as "12.5" to a line's Display format, the way the
// main window's masked field would hold it: the integer digits right-aligned in
// the integer digit positions, the fraction left-aligned after the point, every
// fixed character of the format ("9", "1", ".") in place and an unused digit
// position as a blank. Nothing is ever rounded. Example: "12.5" in "8888.88"
// gives "  12.5 ".
namespace ValueFit {

struct Result {
    std::optional<QString> text; // the field text, when the value fits
    QString refusal;             // why not, naming line, value and format
};

// line is 1..6 and only used in the refusal. A format without digit positions
// (empty, or only fixed characters and blanks) takes the value as given.
// Blanks around the value are dropped; an empty value blanks every digit position.
// Refused: a lone ".", anything but digits and at most one point (a "-" too:
// the sign has no sign position), more integer or fraction digits than positions.
Result fit(int line, const QString& value, const QString& format);

} // namespace ValueFit

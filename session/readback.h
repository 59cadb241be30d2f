#pragma once

#include "protocol.h"

#include <QList>
#include <QString>

#include <array>
#include <optional>

// Whether a sign shows what was written to it, judged as its customers see it:
// the one rule for a verify after a send or a formats job (zarnctl, zarnd, any
// caller of the session) and for the gateway's read-backs against what a sign
// should show.
//
// A line passes when
// - its Display format is the one written (blanks and other characters that
//   take no position aside, as a formats job sends it), and
// - its value lights the same digits as the value written, under that format;
//   on a line whose format has no digit positions the value's eight characters
//   must be those written.
// The same values under other formats fail: "1.899" written for 8.888 shows
// "1 89.  " on a sign that kept 8888.88.
namespace ReadBack {

// What one line should show; a side left out is not compared.
struct Expected {
    std::optional<QString> value;  // as written: fitted, raw, or kept as the sign showed it
    std::optional<QString> format; // the Display format the value was written for
    bool operator==(const Expected&) const = default;
};
using ExpectedLines = std::array<Expected, kLineCount>;

// Every line with the values and formats given (nothing: not compared).
ExpectedLines expect(const std::optional<LineTexts>& values, const std::optional<LineTexts>& formats);

struct Mismatch {
    int line = 0; // 1..6
    // line 1: the sign shows "1 89.  " under 8888.88; sent "1.899" for 8.888
    QString text;
};

// The lines where the reply shows something else than expected, in line order.
QList<Mismatch> mismatches(const ExpectedLines& expected, const Protocol::SystemData& shown);
// The lines' texts joined with "; ".
QString describe(const QList<Mismatch>& found);

// The lines whose value was fitted to another Display format than the sign has
// now (judged as above: only what takes a position counts), in line order:
// "line 1 has 8.888 now, not 8888.88". A line fitted to no format (kept, or
// sent raw) is never among them.
QList<Mismatch> formatChanges(const std::array<std::optional<QString>, kLineCount>& fittedFormats,
                              const LineTexts& signFormats);

// A text as the sign keeps it and reports it: eight characters, cut or filled
// with blanks.
QString keptField(const QString& text);

// What a line shows: its lit digits as text, or, under a format without digit
// positions, the value as the sign keeps it (how the sign shows that is its own).
QString shownText(const QString& format, const QString& value);

} // namespace ReadBack

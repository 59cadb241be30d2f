#pragma once

#include "protocol.h"
#include "signmemory.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>
#include <vector>

// Price guards: per site, Sign ID and display line, a minimum, a maximum and the
// largest change against the value the sign last showed, in per cent, so that a
// typo (1234.5 for 123.45) never reaches a sign. The file format is described in
// balo-guards(5); in short:
//
//     # comment
//     [north/5]            site north, Sign ID 5 ("*" for any site or any ID)
//     line2.min = 0.5
//     line2.max = 9.999
//     line2.maxchange = 10
//
// For each line and key the most particular section that sets it counts:
// site/ID, then */ID, then site/*, then */*.
//
// zarnd reads /etc/balo/guards.conf; zarnctl reads guards.conf in the settings
// directory (${XDG_CONFIG_HOME:-$HOME/.config}/balo). A missing file means no
// guards. A file with any bad line guards nothing and is refused as a whole:
// every send is refused with its errors until it is mended, since a guard the
// user meant to have must not quietly go missing.
class Guards {
public:
    // One limit as the file set it, and where, for the refusal's words.
    struct Limit {
        double value = 0;
        QString text;    // as written: "9.999"
        QString section; // "north/5"
        int fileLine = 0;
    };
    struct LineGuard {
        std::optional<Limit> min;
        std::optional<Limit> max;
        std::optional<Limit> maxChange; // per cent
        bool isEmpty() const { return !min && !max && !maxChange; }
    };

    // Reads a guard file's text; fileName names it in the errors.
    static Guards parse(const QByteArray& text, const QString& fileName);
    // The same from a file; a missing file is no guards and no error.
    static Guards load(const QString& path);
    // A file that cannot be used (unreadable, or gone): it guards nothing, and
    // its one error refuses every send.
    static Guards unusable(const QString& path, const QString& why);

    // One "<file> line <n>: <why>" for every bad line; the guards of a file
    // with errors are not to be used (the planner refuses every send with them).
    const QStringList& errors() const { return m_errors; }
    bool isEmpty() const { return m_sections.empty() && m_errors.isEmpty(); }
    QString fileName() const { return m_fileName; }

    // The guard of one display line (1..6) of a sign. site may be empty (zarnctl
    // without a site): then only sections for any site ("*/...") apply.
    LineGuard guardFor(const QString& site, int signId, int displayLine) const;

    // The refusal of a fitted value on a display line, empty when it passes:
    // "line 2: 12.5 is above the maximum 9.999 (guard line2.max in [north/5],
    // /etc/balo/guards.conf line 7)". lastShown is what the sign last showed on
    // that line (the planner takes it from SignMemory); without it, or when it
    // holds no number, the largest change cannot be checked and is passed.
    QString check(const QString& site, int signId, int displayLine, const QString& fitted,
                  const std::optional<SignMemory::Remembered>& lastShown) const;

    // The number a field or a written value shows ("  12.5 " -> 12.5); none for
    // a text without one (blanks, letters, a lone point).
    static std::optional<double> numberIn(const QString& text);

private:
    struct Section {
        QString site;    // "*" for any
        int signId = -1; // -1 for any
        std::array<LineGuard, kLineCount> lines;
    };

    QString m_fileName;
    std::vector<Section> m_sections;
    QStringList m_errors;
};

#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// What zarnctl was asked to do, read from its arguments before anything touches
// the line. Options may stand before or after the command word.
struct CommandLine {
    QString command;       // "send", "fetch", "dim", "formats", "selftest", "ports", "link", "log"
    QStringList arguments; // the command's own words
    QList<int> ids;        // --id, default {0}
    bool idsGiven = false;
    std::optional<int> port; // --port 1..4
    QString device;          // --device PATH
    std::optional<qint32> speed;
    bool dial = false;
    QString dialNumber; // empty: the stored PHONE_NUMBER
    bool verify = false;
    bool json = false;
    bool quiet = false;
    bool raw = false;
    bool save = false; // fetch --save
    QDateTime since;   // log --since
    bool help = false;
};

struct ParsedCommandLine {
    std::optional<CommandLine> line;
    QString error; // one line, when the arguments are refused
};

// args without the program name.
ParsedCommandLine parseCommandLine(const QStringList& args);

// --help text of a command ("" for the overview).
QString helpText(const QString& command);

// "2026-12-16T06:00:00+08:00", "2026-12-16T06:00", "2026-12-16" (local time).
QDateTime parseTime(const QString& text);

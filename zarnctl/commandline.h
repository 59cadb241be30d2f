#pragma once

#include "gatewaysite.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// What zarnctl was asked to do, read from its arguments before anything touches
// the line. Options may stand before or after the command word; an option that
// does not apply to the command is refused.
struct CommandLine {
    // "send", "fetch", "dim", "formats", "selftest", "priceset", "scan", "ports", "link", "log"
    QString command;
    QStringList arguments; // the command's own words
    QList<int> ids;        // --id, default {0}
    bool idsGiven = false;
    std::optional<int> port; // --port 1..4
    QString device;          // --device PATH
    std::optional<qint32> speed;
    bool dial = false;
    QString dialNumber;         // empty: the stored PHONE_NUMBER
    std::optional<bool> verify; // --verify, --no-verify; unset: the site's default
    bool json = false;
    bool quiet = false;
    bool raw = false;
    bool force = false;                 // send, priceset --force: past the price guards
    bool save = false;                  // fetch --save
    bool dryRun = false;                // --dry-run
    bool rs485 = false;                 // --rs485: a 2-wire line that echoes
    std::optional<int> waitMs;          // --wait: how long a busy line is waited for
    std::optional<int> timeoutMs;       // --timeout: how long a reply is waited for
    QDateTime since;                    // log --since
    QDateTime at;                       // log --at: the values shown at that time
    QString site;                       // --site: a gateway's files and line instead of the user's
    std::optional<GatewaySite> gateway; // that gateway, once its options are read (useGatewaySite)
    bool lineFromGateway = false;       // the line is the one the gateway's options name
    bool anyDate = false;               // priceset --any-date: a set whose date has passed goes out
    bool check = false;                 // log --check: walk the hash chain of the log (or of arguments)
    QString head;                       // log --head: a chain field the log must hold (lower case)
    bool help = false;
};

struct ParsedCommandLine {
    std::optional<CommandLine> line;
    QString error; // one line, when the arguments are refused
};

// args without the program name.
ParsedCommandLine parseCommandLine(const QStringList& args);

// --help text of a command: its usage, what it does and only the options that
// apply to it ("" for the overview of every command and option).
QString helpText(const QString& command);

// "2026-12-16T06:00:00+08:00", "2026-12-16T06:00", "2026-12-16" (local time), or
// "19:25" and "19:25:30", that time of day on today.
QDateTime parseTime(const QString& text, const QDate& today = QDate::currentDate());

// A site's name as zarnd@NAME and /etc/balo/zarnd-NAME.conf can carry it: no
// "/", no blank, nothing that a shell or a path would read otherwise.
bool validSiteName(const QString& name);

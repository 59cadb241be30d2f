#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// The audit log's hash chain (balo-audit(5)): every line ends in a chain field,
// the SHA-256 (lower-case hex) of the previous line's chain field followed by
// this line up to and with the tab before its own chain field. The first line of
// a chain follows nothing (an empty previous field). The chain runs on across
// rotation: the first line of a new zarn.log follows the last of zarn.log.1.
//
// So any changed byte, and any line removed or put in, breaks the chain at the
// next line. A site's administrator could still write the whole chain anew; the
// heads that zarnd hands out with its results ("audit") and that head office
// keeps are what such a log no longer matches.
namespace AuditChain {

constexpr int kFieldLength = 64;

// The chain field of a line: previous is the line before's chain field (empty
// at the chain's start), line the bytes up to and with the tab before the field.
QByteArray link(const QByteArray& previous, const QByteArray& line);

// A line's chain field, when it has one (a line from before the chain has
// eight or nine fields; a chained one eleven, the last its chain field).
std::optional<QByteArray> fieldOf(const QByteArray& line);

// A line of a file: "/var/lib/balo/zarnd-north/balo/zarn.log line 57".
struct Place {
    QString file;
    qint64 line = 0;
    QString text() const;
};

struct Report {
    qint64 chained = 0;     // lines with a chain field, up to the first that breaks it
    qint64 beforeChain = 0; // lines written before the chain began
    Place firstBefore;      // the first and last of those
    Place lastBefore;
    QString firstTime; // the time fields of the first and last chained line
    QString lastTime;
    // The first chained line follows lines that are no longer kept (rotated
    // away): its own field is taken as it stands.
    bool followsDropped = false;
    QByteArray head; // the chain field of the last line checked
    // The first line that breaks the chain, and why; none when intact.
    std::optional<Place> broken;
    QString why;
    // With a head to look for: where it stands, and how many lines follow it.
    std::optional<Place> headAt;
    qint64 afterHead = 0;
    // A file that could not be read (then nothing else counts).
    QString error;

    bool intact() const { return error.isEmpty() && !broken; }
};

// Walks files in the order given, as one log (AuditLog::files for a log and
// its rotated files).
Report check(const QStringList& files, const QByteArray& head = {});

} // namespace AuditChain

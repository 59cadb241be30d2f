#pragma once

#include "protocol.h"
#include "signstate.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <array>
#include <map>
#include <optional>
#include <utility>

struct JobOutcome;
struct JobRequest;

// What each sign last reported or was given, per sign line, Sign ID and display
// line: its values and its Display formats, each with where it came from and
// when. The job planner fits values to the formats remembered here (a sign's own
// format beats ZARN.INI's mask) and checks price guards against the values.
//
// The memory itself lives in memory; toJson/fromJson and load/save give it a
// file form for a state directory, written atomically (temporary file, fsync,
// rename), and a corrupt or foreign file is refused with a clear message and
// left alone, never a crash. A sign's "state" (a gateway's, SignState) is
// optional in the file: files from before it load as they are, and readers
// from before it pass over it.
//
// How the front ends use it:
// - zarnctl keeps one file for the user, defaultPath()
//   (${XDG_STATE_HOME:-$HOME/.local/state}/balo/signs.json): load() before
//   planning (a refused file gives an empty memory and a warning to print once),
//   remember() each outcome, save() at the end. Sign lines are keyed by the port
//   name the audit log uses ("COM1", or the device path given by --device).
// - zarnd keeps a SignMemory object for the life of the gateway, in place of its
//   map of formats per sign, and may save it under its own state directory with
//   the same save()/load(); its line key is its port name too.
// - The console has its own fields and masks and does not use it.
class SignMemory {
public:
    // Where a remembered text came from. The order is the file's vocabulary:
    // "fetch", "verify", "send", "formats".
    enum class Source {
        Fetch,   // a system-data reply (a fetch, or the one before a send that keeps lines)
        Verify,  // the reply read to verify a send or a formats job
        Send,    // a value written by a send that was not verified
        Formats, // a format written by a formats job that was not verified
    };

    struct Remembered {
        QString text; // as the sign keeps it (8 characters from a reply) or as sent
        Source source = Source::Fetch;
        QDateTime time;
        // A value that a forced send put there: what the line showed before it.
        // Sending that again undoes the forced change (the planner lets it past
        // the change guard); it stays while the line shows the forced value.
        std::optional<QString> beforeForced;
        bool operator==(const Remembered&) const = default;
    };

    struct Sign {
        std::array<std::optional<Remembered>, kLineCount> values;
        std::array<std::optional<Remembered>, kLineCount> formats;
        // What a gateway keeps of the sign: desired, reported, its read-backs
        // and attention (SignWatch); empty for zarnctl.
        SignState state;
        bool operator==(const Sign&) const = default;
    };

    // A loaded file: the memory, and a warning when the file was refused (then
    // the memory is empty and the file is left as it is).
    struct Loaded;

    static constexpr qint64 kMaxFileBytes = 4 * 1024 * 1024;

    static QString defaultPath();
    static QString sourceName(Source source);
    static std::optional<Source> sourceFromName(const QString& name);

    bool isEmpty() const { return m_signs.empty(); }
    // Nothing when the sign was never heard of on that line.
    const Sign* sign(const QString& line, int signId) const;
    // The Sign IDs known on a line, ascending.
    QList<int> signIds(const QString& line) const;
    // A sign's state; the sign becomes known on the line.
    SignState& state(const QString& line, int signId);
    // Line 1..6; nothing when not known.
    std::optional<Remembered> value(const QString& line, int signId, int displayLine) const;
    std::optional<Remembered> format(const QString& line, int signId, int displayLine) const;

    // Takes in what a finished job showed of its sign: a reply's values and
    // formats (Fetch, or Verify after a verify), the values of a send that went
    // out unverified (Send), the formats of a formats job (Formats). A job that
    // failed before writing teaches nothing. The lines a forced send went past
    // their guards on keep what they showed before (Remembered::beforeForced).
    void remember(const QString& line, const JobRequest& request, const JobOutcome& outcome,
                  const QDateTime& time);
    // The plain steps, for a front end with its own idea of a job (and tests).
    void rememberReply(const QString& line, int signId, const Protocol::SystemData& data, Source source,
                       const QDateTime& time);
    void rememberText(const QString& line, int signId, bool isFormat, int displayLine, const QString& text,
                      Source source, const QDateTime& time);

    QJsonObject toJson() const;
    // Nothing, and the reason in *error, for a document that is not a sign memory.
    static std::optional<SignMemory> fromJson(const QJsonObject& json, QString* error);

    // A missing file is an empty memory without a warning.
    static Loaded load(const QString& path);
    // Atomic: the old file stays whole until the new one is complete on disk.
    // The file is the user's alone (0600). False and the reason in *error.
    bool save(const QString& path, QString* error) const;

private:
    Sign& signAt(const QString& line, int signId);
    void rememberOutcome(const QString& line, const JobRequest& request, const JobOutcome& outcome,
                         const QDateTime& time);

    std::map<std::pair<QString, int>, Sign> m_signs;
};

struct SignMemory::Loaded {
    SignMemory memory;
    QString warning; // "<path>: not valid JSON at byte 17; ignored"
};

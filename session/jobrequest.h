#pragma once

#include "protocol.h"
#include "readback.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>

// The six lines of a send: a text per line as it goes out (already fitted, or
// raw as a field holds it), or nothing to keep what the sign shows now.
using LineValues = std::array<std::optional<QString>, kLineCount>;

// Dimming in the sign's own levels 1..5.
struct Dimming {
    bool fixed = false; // false: photo sensor with day and night level
    int dayLevel = 1;
    int nightLevel = 1;
    int fixedLevel = 1;
};

// One job for one sign, from plain inputs.
struct JobRequest {
    SignJob job = SignJob::sjSendValues;
    int signId = 0;
    LineValues values; // sjSendValues
    LineTexts formats; // sjDownloadFormats: the six Display formats
    // sjSendValues: the Display format each value was fitted to (the sign's
    // own as far as known, else ZARN.INI's); a verify expects the sign to show
    // the values under them. None for a kept line (it keeps the format the sign
    // reported before the send) and for a value sent raw (only the value counts).
    std::array<std::optional<QString>, kLineCount> fittedFormats;
    Dimming dimming; // sjSendDimming
    // sjSendValues with kept lines: the reply of the fetch that ran just before
    // (PlannedRun); the kept lines are taken from it and nothing is fetched
    // first. Without it the job fetches them itself.
    std::optional<Protocol::SystemData> shown;
    // sjSendValues and sjDownloadFormats: fetch the system data afterwards and
    // compare; a difference fails the job.
    bool verify = false;
    // The same fetch and comparison, for the sign's reported state: the
    // outcome says whether the sign shows what was written (confirmed), and
    // the job succeeds either way once its message went out.
    bool readBack = false;
    // sjUploadSystemData: store the six formats into the session's settings and
    // save them, as the console's upload does.
    bool saveFormats = false;
    // The price guards a forced send went past (JobPlanner); the audit log
    // records the message as "written (forced: ...)".
    QStringList forcedGuards;
    // What the planner let through and why (Plan::notes), for the front end's answer.
    QStringList notes;
    // The price set the job belongs to; the audit log records it with each message.
    QString setName;
    // Who asked for it (a user's name, at most 64 printable characters; see
    // RequestCheck::byRefusal); the audit log records it with each message.
    QString by;
};

// What became of one job for one sign.
struct JobOutcome {
    int id = 0;
    SignJob job = SignJob::sjSendValues;
    bool ok = false;
    // Refused before anything went to the line (a bad value, a brace, a busy
    // session): a usage error rather than a line fault.
    bool refused = false;
    QByteArray message;           // the job's own message (not the fetches around it)
    std::optional<bool> verified; // set when the job verified (JobRequest::verify)
    // Set when the job's write was read back (verify or readBack): the sign shows what was written.
    std::optional<bool> confirmed;
    QList<int> differingLines;                      // 1..6, when verification found differences
    QString error;                                  // the cause in words when !ok
    std::optional<Protocol::SystemData> systemData; // the last reply read, if any
    QString auditHead; // the audit log's chain field after the job's own lines; empty without a log
    // What the sign should show once a send's or a formats job's message went
    // out: a send's values (kept lines as the sign showed them) under the
    // formats they were fitted to, a formats job's formats. None when nothing
    // went out, and for the other jobs.
    std::optional<ReadBack::ExpectedLines> written;
    // A read-back (JobRequest::readBack) after the job that got no reply: the cause.
    QString readBackError;
    // 1..6: the lines whose values were fitted again, to the formats that the
    // fetch before the send found on the sign (PlannedRun).
    QList<int> refittedLines;
};

// "fetch", "send", "dim", "formats", "selftest".
QString jobName(SignJob job);
// The values a job writes, a kept line ("nothing given") as empty text.
LineTexts presentValues(const LineValues& values);
std::optional<SignJob> jobFromName(const QString& name);
// {"id":5,"job":"send","ok":true,"message":"...","verified":true[,"differing":[2],"refitted":[1],
// "error":"..."]} plus "values" and "formats" arrays for a fetch.
QJsonObject toJson(const JobOutcome& outcome);
// [1, 3]: display lines as a result lists them ("differing", "refitted").
QJsonArray lineNumbers(const QList<int>& lines);

#pragma once

#include <QJsonObject>
#include <QString>

// Everything zarnctl prints. Texts from outside (a sign's reply, a device path,
// a cause the system gives, the user's own arguments) may hold control
// characters: every line goes out through TextEscape, so nothing in it can move
// the cursor, drive the terminal or start a line of its own.
//
// Quiet means nothing printed when all went well: results and notes are
// dropped, failures still go to standard error, one line each.
class Output {
public:
    explicit Output(bool quiet = false) : m_quiet(quiet) { }

    bool quiet() const { return m_quiet; }

    // A result on standard output.
    void result(const QString& line) const;
    // One JSON object on one line of standard output; characters that do not
    // print are written as \u escapes, which mean the same in JSON.
    void json(const QJsonObject& object) const;
    // A failure on standard error, "zarnctl: " first.
    void failure(const QString& line) const;
    // A note or progress on standard error.
    void note(const QString& line) const;
    // Progress that rewrites one terminal line: on a terminal the line is
    // replaced each time; elsewhere each step is a line of its own.
    void progress(const QString& line) const;
    // Ends a run of progress() on a terminal.
    void endProgress() const;

    // Standard error is a terminal.
    static bool errorIsTerminal();

private:
    bool m_quiet;
};

// A cause as one line: some causes (a missing permission and its remedy) are
// written on lines of their own; a failure is printed as one line, so the lines
// are joined with a blank. Other control characters stay for the escape.
QString oneLineCause(const QString& cause);

// "sign 05": how every line of output names a sign.
QString signLabel(int id);

// A JSON object as one line in which only printable ASCII is written raw.
QByteArray terminalSafeJson(const QJsonObject& object);

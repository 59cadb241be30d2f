#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <variant>

// Reads the sign protocol from a byte stream that may arrive in any pieces.
//
// A message is ten '@', the header "{D<id>,M=TVQ}" (two or more digits),
// commands in braces and the end mark "{E}". The parser hands out a message
// only once its "{E}" has arrived, so a message broken off half-way changes
// nothing on the sign. Whatever it cannot read it reports with the bytes
// concerned and drops; it never guesses. It resynchronises on a run of ten
// '@': such a run always starts a new message, even in the middle of another.

struct SignMessageCommand {
    enum class Kind { SystemData, Value, Format, DimPhotoSensor, DimFixed, SelfTest };
    Kind kind = Kind::SystemData;
    int line = 0;    // Value, Format: 1..6
    QByteArray text; // Value, Format: as sent, padding included
    int levels[2]{}; // DimPhotoSensor: day, night; DimFixed: the level
};

struct SignMessage {
    int signId = 0;
    QList<SignMessageCommand> commands;
    QByteArray bytes; // the whole message as received
};

struct ParseProblem {
    QString what;
    QByteArray bytes; // what was dropped
};

using ParseResult = std::variant<SignMessage, ParseProblem>;

class SignParser {
public:
    // A message still without its end mark beyond this size is dropped.
    static constexpr qsizetype kMaxMessage = 4096;

    QList<ParseResult> feed(QByteArrayView bytes);

private:
    enum class Step { Progress, NeedMore };
    Step step(QList<ParseResult>& out);
    Step parseMessage(QList<ParseResult>& out);
    Step dropUntilNextMessage(qsizetype from, const QString& why, QList<ParseResult>& out);
    void drop(qsizetype count, const QString& why, QList<ParseResult>& out);

    QByteArray m_buffer;
};

// Bytes as a readable log text: printable ASCII as is, the rest as \xNN.
// Beyond maxShown bytes the text ends with the count of the bytes left out.
QString escapeBytes(QByteArrayView bytes, qsizetype maxShown = 160);

#pragma once

#include "settings.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <array>

// The five transmission jobs by their position in the pending flags (1..5);
// position 6 has no job.
enum class SignJob {
    sjUploadSystemData = 1,
    sjSendValues,
    sjSendDimming,
    sjDownloadFormats,
    sjStartSelfTest
};

using LineTexts = std::array<QString, kLineCount>;

// What travels on the line between the console and a sign. Every message is
// header + commands + "{E}"; every text field is at least eight characters,
// filled with blanks on the right and never cut.
namespace Protocol {

constexpr int kReplyLength = 97;
constexpr int kSignIdCount = 100;

// "00" .. "99": a sign's ID as the lists show it; an item's index is the ID.
QStringList signIdTexts();

QByteArray header(int signId);                                  // "@@@@@@@@@@{D05,M=TVQ}"
QByteArray systemDataRequest(int signId);                       // H{US}{E}
QByteArray sendValues(int signId, const LineTexts& values);     // H{N1,...}..{N6,...}{E}
QByteArray sendDimming(int signId, const ConsoleSettings& dim); // H{S DM=A,d,n}{E} or H{S DM=M,f}{E}
// The six Display formats, already converted back from the fields' edit masks by
// EditMaskToFormat: the caller does that, because the masks are what the sign's
// lines show now.
QByteArray downloadFormats(int signId, const LineTexts& formats); // H{F1,...}..{F6,...}{E}
QByteArray startSelfTest(int signId);                             // H{QT}{E}

// The protocol has no escape: what a field may hold is checked before a message
// is built (ValueCheck in the session library).

// The system-data reply: position 1 is skipped, then per line an eight-character
// value and an eight-character Display format, taken as they stand. Expects at
// least kReplyLength bytes (the scheduler hands over exactly that many); bytes
// after them are ignored, and from a shorter text the missing positions give
// shorter or empty texts rather than reading past the end.
struct SystemData {
    LineTexts values;
    LineTexts formats;
};
SystemData parseReply(const QByteArray& reply);

// Bytes on the line are single-byte characters (Latin-1); a character outside
// Latin-1 goes out as "?".
QByteArray toLine(const QString& text);
QString fromLine(const QByteArray& bytes);

} // namespace Protocol

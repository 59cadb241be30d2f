#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringView>

// Outside text (a sign's reply, a publisher's request id, a file's contents)
// made safe to print or log: nothing in it can start a new line, move the
// cursor or drive a terminal. One rule for every front end and log.
namespace TextEscape {

// Bytes as Latin-1 text: "\\" for a backslash, "\t" and "\n" for tab and line
// feed, "\xNN" for every other byte below 0x20, DEL and 0x80..0x9F.
QString bytes(QByteArrayView bytes);

// Text: the same escapes for the same characters, and "\u{XXXX}" for any other
// character that does not print (line and paragraph separators, format
// characters such as bidi overrides, unpaired surrogates).
QString text(QStringView text);

// The way back, for a reader of what was written with bytes() or text() (the
// audit log): each escape above gives its character again; a backslash before
// any other character stands for that character. For bytes(), take the
// result's Latin-1 bytes.
QString unescaped(QStringView escaped);

} // namespace TextEscape

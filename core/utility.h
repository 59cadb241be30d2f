#pragma once

#include "inifile.h"

#include <QDateTime>
#include <QString>

// Plain text helpers of the console.
namespace Utility {

// The text without its trailing blanks (code 32 only; tabs stay).
QString RTrim(const QString& text);

// The full path of fileName in directory. The directory loses its trailing
// blanks; an empty one means the current directory. No other normalisation.
QString JoinPath(const QString& directory, const QString& fileName);

// Section, key and value pass through buffers of this many characters and a
// terminator: a longer value read comes back cut to kIniLongestValue characters;
// a longer text written is cut to kIniBufferChars.
constexpr int kIniBufferChars = 200;
constexpr int kIniLongestValue = kIniBufferChars - 1;

// The settings file's read and write, through those buffers.
QString ReadIniString(const QString& section, const QString& key, const QString& defaultValue,
                      const QString& fileName);
bool WriteIniString(const QString& section, const QString& key, const QString& value,
                    const QString& fileName);
// Several keys in one replacement of the file; raises ESaveError naming the file
// and the cause, and leaves the file as it was, when it cannot write them all.
void WriteIniStrings(QList<IniFile::Entry> entries, const QString& fileName);

// Status bar texts: "2001/03/09" and "07:05".
QString CurrentDateText(const QDateTime& now = QDateTime::currentDateTime());
QString CurrentTimeText(const QDateTime& now = QDateTime::currentDateTime());

} // namespace Utility

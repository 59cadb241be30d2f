#pragma once

#include <QDateTime>
#include <QString>

// Plain text helpers of the console.
namespace Utility {

// The text without its trailing blanks (code 32 only; tabs stay).
QString RTrim(const QString& text);

// The full path of fileName in directory. The directory loses its trailing
// blanks; an empty one means the current directory. No other normalisation.
QString JoinPath(const QString& directory, const QString& fileName);

// The settings file's read and write, through 200-character buffers: a longer
// value read comes back cut to 199 characters; a longer text written is cut to 200.
QString ReadIniString(const QString& section, const QString& key, const QString& defaultValue,
                      const QString& fileName);
bool WriteIniString(const QString& section, const QString& key, const QString& value,
                    const QString& fileName);

// Status bar texts: "2001/03/09" and "07:05".
QString CurrentDateText(const QDateTime& now = QDateTime::currentDateTime());
QString CurrentTimeText(const QDateTime& now = QDateTime::currentDateTime());

} // namespace Utility

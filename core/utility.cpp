#include "utility.h"

#include "inifile.h"
#include "windirs.h"

namespace {

// Section, key and value pass through the buffers. The file name does not: a
// settings folder of any length must work, and a cut path would name a different
// file. A cut never splits a character outside the Basic Multilingual Plane.
QString fitted(const QString& text)
{
    qsizetype length = qMin<qsizetype>(text.size(), Utility::kIniBufferChars);
    if (length < text.size() && text[length - 1].isHighSurrogate())
        --length;
    return text.left(length);
}

} // namespace

namespace Utility {

QString RTrim(const QString& text)
{
    qsizetype length = text.size();
    while (length > 0 && text[length - 1] == QLatin1Char(' '))
        --length;
    return text.left(length);
}

QString JoinPath(const QString& directory, const QString& fileName)
{
    QString joined = RTrim(directory);
    if (joined.isEmpty())
        joined = WinDirs::currentDirectory();
    if (!joined.endsWith(QLatin1Char('/')))
        joined += QLatin1Char('/');
    return joined + fileName;
}

QString ReadIniString(const QString& section, const QString& key, const QString& defaultValue,
                      const QString& fileName)
{
    return IniFile::readString(fitted(section), fitted(key), fitted(defaultValue), kIniBufferChars, fileName);
}

bool WriteIniString(const QString& section, const QString& key, const QString& value, const QString& fileName)
{
    return IniFile::writeString(fitted(section), fitted(key), fitted(value), fileName);
}

void WriteIniStrings(QList<IniFile::Entry> entries, const QString& fileName)
{
    for (IniFile::Entry& entry : entries)
        entry = {fitted(entry.section), fitted(entry.key), fitted(entry.value)};
    IniFile::writeStrings(fileName, entries);
}

QString CurrentDateText(const QDateTime& now)
{
    const QDate date = now.date();
    return QString::asprintf("%4.4d/%2.2d/%2.2d", date.year(), date.month(), date.day());
}

QString CurrentTimeText(const QDateTime& now)
{
    const QTime time = now.time();
    return QString::asprintf("%2.2d:%2.2d", time.hour(), time.minute());
}

} // namespace Utility

#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// The private-profile (INI) service that the settings file rests on.
//
// Encodings. Every file is read and written in its own encoding: a file with a
// UTF-8 byte order mark, or whose bytes are valid UTF-8, is UTF-8; any other file
// is in the legacy code page named by the environment variable BALO_CODEPAGE
// (a number such as 950, 1252, 936, 932, or a converter name such as "Big5"),
// 950 when it is unset, as the files of the DOS and Windows era were. A new file
// is UTF-8. Double-byte characters stay whole: a second byte that looks like "]"
// or "\" is never taken for syntax.
//
// Reading follows the rules Windows users' files rely on: sections and keys are
// matched without regard to case, blanks around keys and values are dropped, and
// one pair of matching quotes around a value is removed. CR, LF and CR LF each end
// a line, a NUL ends the text of its line, and end-of-file marks (^Z) at the end
// of the file belong to no line. A value longer than the buffer comes back cut to
// bufferSize - 1 characters.
//
// Writing changes only the value of its key (or adds the key at the end of its
// section, or the section at the end of the file); every other byte stays, line
// ends and end-of-file marks included. Writing the text that a key already reads
// leaves the key's bytes as they are, so a value whose bytes cannot be decoded
// survives any number of saves. A text that the file's encoding cannot hold is
// refused and the file stays as it was. Line breaks, NUL and ^Z in what is written
// become blanks, so no value can add or change another key.
//
// A write holds an exclusive flock on "<file>.lock" beside the file from its read
// to its rename, so that two programs never interleave their read-modify-write
// cycles. The new file is written beside the old one, flushed and renamed over it,
// so a reader never sees a half-written file.
namespace IniFile {

struct Entry {
    QString section;
    QString key;
    QString value;
};

QString readString(const QString& section, const QString& key, const QString& defaultValue, int bufferSize,
                   const QString& path);

// Writes the entries in their order, as the same number of writeString calls
// would, but in one replacement of the file. All of them go in the encoding the
// file had before: where an entry removes the file's last legacy character, a
// later one still goes in its code page, not in UTF-8 as a single write then
// would. Raises ESaveError, whose message names the file and the cause, and
// leaves the file as it was, when any entry cannot be written.
void writeStrings(const QString& path, const QList<Entry>& entries);

// One entry; false where writeStrings would raise.
bool writeString(const QString& section, const QString& key, const QString& value, const QString& path);

// How a file of these bytes is read and written: "UTF-8" or "code page 950".
QString encodingOf(const QByteArray& bytes);

} // namespace IniFile

#pragma once

#include <QString>

// The private-profile (INI) service that the settings file rests on.
//
// Reading follows the rules Windows users' files rely on: sections and keys are
// matched without regard to case, blanks around keys and values are dropped, and
// one pair of matching quotes around a value is removed. A value longer than the
// buffer comes back cut to bufferSize - 1 characters.
//
// Writing changes only the line of its key (or adds the key at the end of its
// section, or the section at the end of the file); every other byte stays. The new
// file is written beside the old one, flushed and renamed over it, so a reader
// never sees a half-written file. Line breaks and NUL in what is written are
// replaced by blanks, so no value can add or change another key.
namespace IniFile {

QString readString(const QString& section, const QString& key, const QString& defaultValue,
                   int bufferSize, const QString& path);

bool writeString(const QString& section, const QString& key, const QString& value,
                 const QString& path);

} // namespace IniFile

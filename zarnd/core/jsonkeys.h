#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// JSON readers keep the last of two equal keys in an object, so
// {"op":"fetch","op":"selftest"} would run the self test while a person reading
// it sees a fetch. A command must say each thing once.
namespace JsonKeys {

// The first key that an object of the text gives twice, at any depth, compared
// after its escapes are decoded ("op" and "\u006fp" are one key). The text
// must be valid JSON (checked by the reader first).
std::optional<QString> repeated(const QByteArray& json);

} // namespace JsonKeys

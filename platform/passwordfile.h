#pragma once

#include <QString>

#include <optional>

// A password from the first line of a file. As ssh does with a private key, a
// file that the group or other users may read or write is refused, whoever
// they are; so is an empty one.
std::optional<QString> readPasswordFile(const QString& path, QString* error);

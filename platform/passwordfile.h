#pragma once

#include <QString>

#include <optional>

// A password from the first line of a file. As ssh does with a private key, a
// file that the group or other users may read or write is refused, whoever
// they are; so is an empty one. "-" reads standard input: a file that root
// opened for a program that may not open it itself, as in
// `runuser -u zarnd -- zarnd --check ... --password-file - < FILE`.
std::optional<QString> readPasswordFile(const QString& path, QString* error);

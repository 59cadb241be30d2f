#pragma once

#include <QByteArray>
#include <QString>

// The two steps every file that must survive a power cut takes on POSIX.
namespace DurableFile {

// Writes every byte to fd, going on after a short write or a signal; false,
// with errno set, when the system refuses.
bool writeAll(int fd, const QByteArray& bytes);

// A renamed file's new directory entry is on disk only once its directory
// is: call after the rename. False when the directory cannot be synced.
bool syncDirectory(const QString& directory);

} // namespace DurableFile

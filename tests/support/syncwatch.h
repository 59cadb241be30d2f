#pragma once

#include <QString>
#include <QStringList>

// What a test's own code asks of the disk when it replaces a file: every
// rename() and every fsync() or fdatasync() while a SyncWatch lives. The
// functions are the test executable's own (syncwatch.cpp), put in front of the
// C library's for every caller in the process; each call is recorded, then
// passed on unchanged. A test links the library `syncwatch` to have them.
class SyncWatch {
public:
    SyncWatch();
    ~SyncWatch();
    SyncWatch(const SyncWatch&) = delete;
    SyncWatch& operator=(const SyncWatch&) = delete;

    // Each call in order: "rename <folder of the new name>" or "sync <path>",
    // the paths with their links resolved.
    QStringList calls() const;
    // Why the renames seen are not durable: none was made, or one was not
    // followed by a sync of the folder that holds its new name. Empty when
    // every rename was.
    QString unsyncedRename() const;
};

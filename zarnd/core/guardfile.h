#pragma once

#include "guards.h"

#include <QString>

#include <functional>

// The gateway's price guard file (balo-guards(5)), read at every check so that
// an edit counts from the next check on. A missing file is no guards, unless
// it was there before: a file that was there and is gone (moved away, deleted
// by mistake) still stands for guards someone meant to have, so it refuses
// every send, as an unreadable file does, until it is back.
class GuardFile {
public:
    using Logger = std::function<void(const QString&)>;

    GuardFile() = default;
    // Looks once whether the file is there now (at start).
    GuardFile(QString path, Logger log);

    bool isSet() const { return !m_path.isEmpty(); }
    // The guards as the file is now; says in the log when it goes and when it is back.
    Guards load();

private:
    QString m_path;
    Logger m_log;
    bool m_seen = false; // it was there at some check
    bool m_gone = false; // it was there and is gone
};

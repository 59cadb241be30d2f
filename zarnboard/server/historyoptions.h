#pragma once

#include "historylocation.h"
#include "optiontable.h"

#include <QString>

#include <optional>
#include <span>

// The board's history options: where the history is kept, how long, and the
// broker user its recorder reads with.
struct HistoryOptions {
    static constexpr int kDefaultKeepDays = 400;
    static std::span<const ValueOption> table();

    // Set by the command line (zarnboard records by default); a board made
    // in code without it keeps no history.
    std::optional<HistoryLocation> location;
    QString recorderUser; // empty: the recorder connects without a user name
    QString recorderPassword;
    QString recorderId; // in the recorder's client id; default: this host's name
    int keepDays = kDefaultKeepDays;
    qsizetype maxBacklog = 100000; // events waiting for the store, at most

    // One option of table(); false with the reason.
    bool apply(const QString& name, const QString& value, QString* error);
    // Once every option is read: the default file, the password files.
    bool finish(QString* error);

private:
    QString m_url;
    QString m_passwordFile;
    QString m_recorderPasswordFile;
};

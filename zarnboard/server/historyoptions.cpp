/*
 * Turns the history options of the command line into the settings of a HistoryOptions. apply()
 * takes one name and value at a time, checks what it can judge alone and stores the rest as given.
 * finish() has to run after the last apply(): it parses the location, reads the password files and
 * fills in the recorder id. Because of that split the options may come in any order. Both return
 * false with a reason in error when something is refused.
 */
#include "historyoptions.h"

#include "passwordfile.h"

#include <QRegularExpression>
#include <QSysInfo>

namespace {

const ValueOption kHistoryOptions[] = {
    {"--history", "URL",
     "where the history is kept: sqlite:PATH or postgresql://USER@HOST[:PORT]/DB[?sslmode=...] (default "
     "sqlite:$STATE_DIRECTORY/history.db under the unit, else sqlite:$XDG_STATE_HOME/balo/history.db)"},
    {"--history-password-file", "FILE", "the PostgreSQL user's password, first line of FILE (mode 600)"},
    {"--recorder-user", "USER", "the broker user the history is recorded with: one that may read balo/#"},
    {"--recorder-password-file", "FILE", "that user's password, first line of FILE (mode 600)"},
    {"--recorder-id", "NAME", "this board's recorder among a chain's boards (default: the host's name)"},
    {"--keep-days", "N", "prune the history older than N days, once a day (default 400; 0 keeps it all)"},
};

// A hundred years counted as leap years, 36600 days; apply() puts the same number in its refusal.
constexpr int kMaxKeepDays = 100 * 366;

} // namespace

std::span<const ValueOption> HistoryOptions::table()
{
    return kHistoryOptions;
}

bool HistoryOptions::apply(const QString& name, const QString& value, QString* error)
{
    if (name == QLatin1String("--history"))
        m_url = value;
    else if (name == QLatin1String("--history-password-file"))
        m_passwordFile = value;
    else if (name == QLatin1String("--recorder-user"))
        recorderUser = value;
    else if (name == QLatin1String("--recorder-password-file"))
        m_recorderPasswordFile = value;
    else if (name == QLatin1String("--recorder-id")) {
        // Static, so the pattern is built once and not at each call.
        static const QRegularExpression kId(QStringLiteral("^[A-Za-z0-9_.-]{1,64}$"));
        if (!kId.match(value).hasMatch()) {
            *error = QStringLiteral("--recorder-id is 1 to 64 letters, digits, '.', '_' or '-'");
            return false;
        }
        recorderId = value;
    } else {
        // The last branch takes any name not matched above, so a new row in kHistoryOptions needs
        // its own branch before this one, or its value is read as a number of days.
        bool ok = false;
        keepDays = value.toInt(&ok);
        if (!ok || keepDays < 0 || keepDays > kMaxKeepDays) {
            *error = QStringLiteral("--keep-days wants a number of days from 0 to %1").arg(kMaxKeepDays);
            return false;
        }
    }
    return true;
}

bool HistoryOptions::finish(QString* error)
{
    // A URL that was not given and one given empty are treated alike: both get the SQLite default.
    location = HistoryLocation::parse(m_url.isEmpty() ? QStringLiteral("sqlite:") + HistoryLocation::defaultPath() : m_url,
                                      error);
    if (!location)
        return false;
    if (!m_passwordFile.isEmpty()) {
        // This check needs the parsed location, so it cannot be made in apply().
        if (location->driver != HistoryLocation::Driver::Postgres) {
            *error = QStringLiteral("--history-password-file goes with a postgresql:// history");
            return false;
        }
        const std::optional<QString> password = readPasswordFile(m_passwordFile, error);
        if (!password)
            return false;
        location->password = *password;
    }
    if (!m_recorderPasswordFile.isEmpty()) {
        // A user without a password file is accepted; a password file without a user is not.
        if (recorderUser.isEmpty()) {
            *error = QStringLiteral("--recorder-password-file goes with --recorder-user");
            return false;
        }
        const std::optional<QString> password = readPasswordFile(m_recorderPasswordFile, error);
        if (!password)
            return false;
        recorderPassword = *password;
    }
    // Only a host name taken as the default is rewritten, to the characters --recorder-id accepts:
    // "my host" becomes "my_host".
    if (recorderId.isEmpty()) {
        recorderId = QSysInfo::machineHostName();
        recorderId.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9_.-]")), QStringLiteral("_"));
    }
    return true;
}

/*
 * Reads the --history text into a HistoryLocation, writes one back as text for display, and picks
 * a file when none is named. The prefix decides how parse goes on: after sqlite: the rest is the
 * path, while other text must be a strict PostgreSQL URL whose parameters are checked and joined
 * into one option string. parse leaves the password field empty, so its caller has to fill it from
 * elsewhere.
 */
#include "historylocation.h"

#include <QDir>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

namespace {

// libpq's parameters a URL may set; the rest (host, user, password, dbname)
// come from the URL's own parts, and a password never does.
const QStringList kLibpqParameters = {
    "sslmode",  "sslrootcert", "sslcert",         "sslkey",      "sslcrl", "sslcompression",
    "sslsni",   "requiressl",  "connect_timeout", "application_name",     "target_session_attrs",
    "keepalives", "keepalives_idle", "gssencmode", "channel_binding",
};

std::optional<HistoryLocation> refuse(QString* error, const QString& reason)
{
    *error = reason;
    return std::nullopt;
}

} // namespace

std::optional<HistoryLocation> HistoryLocation::parse(const QString& url, QString* error)
{
    HistoryLocation location;
    if (url.startsWith(QLatin1String("sqlite:"))) {
        // The prefix is 7 characters long. What follows is taken literally, without percent
        // decoding: sqlite:/a%20b names the file /a%20b.
        location.path = url.mid(7);
        if (location.path.isEmpty() || location.path.contains(QChar(0)))
            return refuse(error, QStringLiteral("--history sqlite: needs the file's path, e.g. sqlite:/var/lib/balo/zarnboard/history.db"));
        return location;
    }
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || (parsed.scheme() != QLatin1String("postgresql") && parsed.scheme() != QLatin1String("postgres")))
        return refuse(error, QStringLiteral("--history \"%1\" is neither sqlite:PATH nor postgresql://USER@HOST[:PORT]/DB").arg(url));
    if (!parsed.password().isEmpty())
        return refuse(error, QStringLiteral("--history: no password in the URL (anyone on this machine can read the command line); "
                                            "give --history-password-file"));
    location.driver = Driver::Postgres;
    location.user = parsed.userName();
    location.host = parsed.host();
    location.port = parsed.port(5432);
    // Drops the leading slash: "/balo" becomes "balo". A URL without a path leaves an empty name,
    // which the pattern below refuses, as it does a name with a further slash.
    location.database = parsed.path().mid(1);
    static const QRegularExpression kName(QStringLiteral("^[A-Za-z0-9_.-]{1,63}$"));
    if (location.user.isEmpty() || location.host.isEmpty() || !kName.match(location.database).hasMatch())
        return refuse(error, QStringLiteral("--history \"%1\" is not postgresql://USER@HOST[:PORT]/DB").arg(url));
    QStringList options;
    // Values are decoded before they are checked, so a semicolon written as %3B is found as well.
    for (const auto& [name, value] : QUrlQuery(parsed).queryItems(QUrl::FullyDecoded)) {
        if (!kLibpqParameters.contains(name))
            return refuse(error, QStringLiteral("--history: \"%1\" is not a connection parameter this board passes on").arg(name));
        // These two characters separate the options in connectOptions, so a value that held them
        // could set a further option. Two accepted parameters become, for example,
        // "connect_timeout=5;sslmode=require".
        if (value.contains(QLatin1Char(';')) || value.contains(QLatin1Char('=')) || value.contains(QChar(0)))
            return refuse(error, QStringLiteral("--history: the value of %1 may not hold ; or =").arg(name));
        options.append(name + QLatin1Char('=') + value);
    }
    location.connectOptions = options.join(QLatin1Char(';'));
    return location;
}

QString HistoryLocation::defaultPath()
{
    // systemd separates several state directories with colons; the first is used.
    const QString unitDir = qEnvironmentVariable("STATE_DIRECTORY").section(QLatin1Char(':'), 0, 0);
    if (!unitDir.isEmpty())
        return QDir(unitDir).filePath(QStringLiteral("history.db"));
    QString stateHome = qEnvironmentVariable("XDG_STATE_HOME");
    if (stateHome.isEmpty())
        stateHome = QDir::homePath() + QStringLiteral("/.local/state");
    return QDir(stateHome).filePath(QStringLiteral("balo/history.db"));
}

QString HistoryLocation::toString() const
{
    if (driver == Driver::Sqlite)
        return QStringLiteral("sqlite:%1").arg(path);
    // The connection parameters are left out, so parsing this text again gives a location without
    // them.
    return QStringLiteral("postgresql://%1@%2:%3/%4").arg(user, host).arg(port).arg(database);
}

#pragma once

#include <QString>

#include <optional>

// Where the history is kept, as --history names it:
//   sqlite:PATH                                  one board's own file
//   postgresql://USER@HOST[:PORT]/DB[?PARAM=V&…] a server that several boards write
// The PARAMs are libpq's connection parameters (sslmode, sslrootcert, sslcert,
// sslkey, connect_timeout, …), so TLS is set up as for any libpq client; the
// PG* environment variables count as well. The password never comes in the
// URL (the command line is visible to every user of the machine): it is read
// from --history-password-file, or libpq's ~/.pgpass.
struct HistoryLocation {
    enum class Driver { Sqlite, Postgres };

    Driver driver = Driver::Sqlite;
    QString path; // sqlite
    QString user; // postgresql
    QString host;
    int port = 5432;
    QString database;
    QString connectOptions; // libpq's parameters, as Qt's PostgreSQL driver takes them: "a=b;c=d"
    QString password;

    static std::optional<HistoryLocation> parse(const QString& url, QString* error);
    // The file under a systemd unit ($STATE_DIRECTORY), otherwise in the user's state directory.
    static QString defaultPath();
    // For the log and the page: never with the password.
    QString toString() const;
};

#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A PostgreSQL server of the test's own: Debian's initdb and pg_ctl (from
// /usr/lib/postgresql/<version>/bin, never another pg_ctl on PATH) make a
// cluster in a temporary folder and start it on a free 127.0.0.1 port, with a
// database "history" and a login "board" whose password is password().
// PostgreSQL refuses to run as root: as root the server runs as "nobody"
// (through runuser), its folder handed to that user. skipReason() says why
// there is no server, for QSKIP.
class PostgresServer {
public:
    PostgresServer();
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    bool isRunning() const { return m_running; }
    QString skipReason() const { return m_skipReason; }
    quint16 port() const { return m_port; }
    static QString password() { return QStringLiteral("board-secret"); }
    // postgresql://board@127.0.0.1:PORT/history
    QString url() const;

    // Stops the server ("fast": connections are cut) and starts it again on the same port.
    bool stop();
    bool start();

    // psql as the superuser over the server's own socket; its output.
    QString psql(const QString& sql, bool* ok = nullptr) const;

private:
    bool run(const QString& program, const QStringList& arguments, QString* output = nullptr) const;
    QString binary(const QString& name) const;

    QTemporaryDir m_dir;
    QString m_binDir;
    bool m_asNobody = false;
    bool m_running = false;
    quint16 m_port = 0;
    QString m_skipReason;
};

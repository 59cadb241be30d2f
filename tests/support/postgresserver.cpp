/*
 * Sets up a throwaway database cluster in the constructor: it finds the programs, runs initdb,
 * starts the server on a free port, then makes the role and the database over the local socket.
 * The first step that fails records its reason and ends the setup. Every PostgreSQL program goes
 * through run(), which switches user when the test is root. start() and stop() work on the same
 * data folder and m_port, so a restart keeps both.
 */
#include "postgresserver.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>

#include <pwd.h>
#include <unistd.h>

namespace {

// Port 0 lets the kernel choose. The probe closes on return, so another process can take the port
// before PostgreSQL binds it; the constructor therefore retries with a new one.
quint16 freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// The newest of Debian's PostgreSQL versions installed.
QString debianBinDir()
{
    QDir root(QStringLiteral("/usr/lib/postgresql"));
    QStringList versions = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // Compared as numbers: as text, "9" would come before "15" in this descending order. A name
    // that is no number counts as 0 and goes last.
    std::sort(versions.begin(), versions.end(), [](const QString& a, const QString& b) { return a.toInt() > b.toInt(); });
    for (const QString& version : versions)
        if (QFile::exists(root.filePath(version + QStringLiteral("/bin/pg_ctl"))))
            return root.filePath(version + QStringLiteral("/bin"));
    return {};
}

} // namespace

PostgresServer::PostgresServer() : m_binDir(debianBinDir())
{
    if (m_binDir.isEmpty()) {
        m_skipReason = QStringLiteral("Debian's postgresql is not installed (/usr/lib/postgresql/*/bin/pg_ctl)");
        return;
    }
    // Must be set before the first run(), which reads it to choose the user.
    m_asNobody = geteuid() == 0;
    if (m_asNobody) {
        const passwd* nobody = getpwnam("nobody");
        if (!nobody || !QFile::exists(QStringLiteral("/usr/sbin/runuser"))
            || chown(QFile::encodeName(m_dir.path()).constData(), nobody->pw_uid, nobody->pw_gid) != 0) {
            m_skipReason = QStringLiteral("as root, PostgreSQL needs the user nobody and runuser to run as it");
            return;
        }
    }
    const QString passwordFile = m_dir.filePath(QStringLiteral("pwfile"));
    QFile file(passwordFile);
    file.open(QIODevice::WriteOnly);
    file.write("postgres-secret\n");
    file.close();
    if (m_asNobody)
        run(QStringLiteral("/usr/bin/chown"), {QStringLiteral("nobody"), passwordFile});
    QString output;
    // Socket logins are trusted, so psql() needs no password, while TCP clients of url() must give
    // one.
    if (!run(binary(QStringLiteral("initdb")),
             {"-D", m_dir.filePath("data"), "-U", "postgres", "--auth-local=trust", "--auth-host=scram-sha-256",
              "--pwfile", passwordFile, "-E", "UTF8", "--no-sync", "--locale=C"},
             &output)) {
        m_skipReason = QStringLiteral("initdb failed: %1").arg(output.trimmed());
        return;
    }
    for (int attempt = 0; attempt < 5 && !m_running; ++attempt) {
        m_port = freePort();
        m_running = start();
    }
    if (!m_running) {
        m_skipReason = QStringLiteral("the PostgreSQL server did not start (see %1/log)").arg(m_dir.path());
        return;
    }
    bool ok = false;
    // Two calls, role first: the database names it as owner, and CREATE DATABASE cannot run inside
    // the single transaction that psql makes of several statements in one -c.
    psql(QStringLiteral("CREATE ROLE board LOGIN PASSWORD '%1'").arg(password()), &ok);
    if (ok)
        psql(QStringLiteral("CREATE DATABASE history OWNER board"), &ok);
    if (!ok) {
        m_skipReason = QStringLiteral("cannot make the test's database");
        stop();
    }
}

PostgresServer::~PostgresServer()
{
    stop();
}

QString PostgresServer::binary(const QString& name) const
{
    return m_binDir + QLatin1Char('/') + name;
}

bool PostgresServer::run(const QString& program, const QStringList& arguments, QString* output) const
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setWorkingDirectory(m_dir.path());
    if (m_asNobody)
        process.start(QStringLiteral("/usr/sbin/runuser"), QStringList{"-u", "nobody", "--", program} + arguments);
    else
        process.start(program, arguments);
    const bool finished = process.waitForFinished(60000);
    if (output)
        *output = QString::fromLocal8Bit(process.readAll());
    // A program that cannot start, crashes, exceeds 60 seconds or exits non-zero counts as failed;
    // output then holds whatever it printed, errors included.
    return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QString PostgresServer::url() const
{
    return QStringLiteral("postgresql://board@127.0.0.1:%1/history").arg(m_port);
}

bool PostgresServer::start()
{
    // The socket goes into the temporary folder, where psql() looks for it through -h.
    const QString options = QStringLiteral("-p %1 -k %2 -c listen_addresses=127.0.0.1 -c fsync=off")
                                .arg(m_port)
                                .arg(m_dir.path());
    return run(binary(QStringLiteral("pg_ctl")),
               {"-D", m_dir.filePath("data"), "-l", m_dir.filePath("log"), "-o", options, "-w", "-t", "60", "start"});
}

bool PostgresServer::stop()
{
    // Without a pid file there is nothing to stop, which counts as success, so the destructor can
    // call this after a failed setup.
    if (m_binDir.isEmpty() || !QFile::exists(m_dir.filePath("data/postmaster.pid")))
        return true;
    return run(binary(QStringLiteral("pg_ctl")), {"-D", m_dir.filePath("data"), "-m", "fast", "-w", "stop"});
}

QString PostgresServer::psql(const QString& sql, bool* ok) const
{
    // The switches leave bare rows without headers: SELECT 1 gives "1".
    QString output;
    const bool done = run(binary(QStringLiteral("psql")),
                          {"-h", m_dir.path(), "-p", QString::number(m_port), "-U", "postgres", "-d", "postgres",
                           "-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1", "-c", sql},
                          &output);
    if (ok)
        *ok = done;
    return output.trimmed();
}

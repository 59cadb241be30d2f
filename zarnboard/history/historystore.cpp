/*
 * Keeps sign events in a SQL database, SQLite or PostgreSQL, and reads them back by sign, by
 * moment or newest first. open() has to succeed before the rest: it connects under the object's
 * connection name, sets up the session and brings the schema up to date. write() then passes a
 * batch through one transaction, giving events their sign's row number, dropping repeats and
 * inserting the rest under a unique key. Two in-memory maps, of row numbers and of chain ends,
 * spare look-ups and must agree with the store, so close() and a rolled-back write() empty both,
 * and prune() the chain ends. The row readers select one shared column list and run through
 * rows().
 */
#include "historystore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

// Each step takes the schema from the version before it to its own.
struct Migration {
    // A store already at this version skips the step, so a change to a step's SQL never reaches
    // existing stores; a schema change needs a new step.
    int version;
    QStringList sqlite;
    QStringList postgres;
};

// Steps run in array order, so versions must ascend. The last one has to equal kSchemaVersion:
// with a step 2 here and the constant still 1, the first open would write version 2 and the next
// would refuse the store as too new.
const Migration kMigrations[] = {
    {1,
     {"CREATE TABLE IF NOT EXISTS history_signs (ref INTEGER PRIMARY KEY, site TEXT NOT NULL, sign INTEGER NOT NULL, "
      "UNIQUE (site, sign))",
      "CREATE TABLE IF NOT EXISTS history_events (id INTEGER PRIMARY KEY, key BLOB NOT NULL UNIQUE, "
      "ref INTEGER NOT NULL REFERENCES history_signs (ref), kind INTEGER NOT NULL, time BIGINT NOT NULL, "
      "received BIGINT NOT NULL, payload TEXT NOT NULL)",
      "CREATE INDEX IF NOT EXISTS history_events_by_sign ON history_events (ref, kind, time)",
      "CREATE INDEX IF NOT EXISTS history_results_by_time ON history_events (time) WHERE kind = 2"},
     {"CREATE TABLE IF NOT EXISTS history_signs (ref BIGSERIAL PRIMARY KEY, site TEXT NOT NULL, sign INTEGER NOT NULL, "
      "UNIQUE (site, sign))",
      "CREATE TABLE IF NOT EXISTS history_events (id BIGSERIAL PRIMARY KEY, key BYTEA NOT NULL UNIQUE, "
      "ref BIGINT NOT NULL REFERENCES history_signs (ref), kind INTEGER NOT NULL, time BIGINT NOT NULL, "
      "received BIGINT NOT NULL, payload TEXT NOT NULL)",
      // The id too: PostgreSQL's index, unlike SQLite's, does not hold the row's id,
      // and the last event of a sign is found by (time, id).
      "CREATE INDEX IF NOT EXISTS history_events_by_sign ON history_events (ref, kind, time, id)",
      "CREATE INDEX IF NOT EXISTS history_results_by_time ON history_events (time) WHERE kind = 2"}},
};

// A constant of the board's own for PostgreSQL's advisory lock around a migration.
constexpr qint64 kMigrationLock = 0x62616c6f68697374; // "balohist"

// Prefers the database's own message, since text() also carries the driver's wording, and falls
// back to text() when the database said nothing, as when the driver itself failed.
QString failure(const QSqlError& error)
{
    const QString text = error.databaseText().trimmed();
    return text.isEmpty() ? error.text().trimmed() : text;
}

// The kinds as text for an SQL IN list, because one placeholder cannot stand for a list: kinds
// numbered 0 and 2 give "0,2". Only enum numbers get into the SQL this way. The list must not be
// empty, as PostgreSQL rejects "IN ()".
QString kindsList(const QList<HistoryEvent::Kind>& kinds)
{
    QStringList numbers;
    for (HistoryEvent::Kind kind : kinds)
        numbers.append(QString::number(int(kind)));
    return numbers.join(QLatin1Char(','));
}

// rows() reads these by position, so a change of order or number here needs the same change there.
// A query that uses them must name the events table e and the signs table s.
const char* const kRowColumns = "e.id, e.kind, s.site, s.sign, e.time, e.received, e.payload";

} // namespace

HistoryStore::HistoryStore(HistoryLocation location, QString connectionName)
    : m_location(std::move(location)), m_name(std::move(connectionName))
{
}

HistoryStore::~HistoryStore()
{
    close();
}

bool HistoryStore::isOpen() const
{
    // Asks contains() first, because database() warns about a name it does not know. The false
    // keeps a mere question from opening the connection.
    return QSqlDatabase::contains(m_name) && QSqlDatabase::database(m_name, false).isOpen();
}

int HistoryStore::schemaVersion() const
{
    return m_version;
}

void HistoryStore::close()
{
    // Another board may write or prune while this one is disconnected, so nothing remembered here
    // may outlive the connection.
    m_refs.clear();
    m_chains.clear();
    if (!QSqlDatabase::contains(m_name))
        return;
    {
        // The inner block ends this handle before removeDatabase(), which Qt wants called only
        // when no QSqlDatabase or query still uses the connection.
        QSqlDatabase db = QSqlDatabase::database(m_name, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_name);
}

bool HistoryStore::open(QString* error)
{
    // Drops an earlier connection first, so open() also serves as a reconnect and addDatabase()
    // does not meet its own name again.
    close();
    if (connectAndMigrate(error))
        return true;
    // The connecting is a method of its own so that its local database handle is gone by now and
    // close() can remove the connection, half set up or not.
    close();
    return false;
}

bool HistoryStore::connectAndMigrate(QString* error)
{
    const bool pg = postgres();
    QSqlDatabase db = QSqlDatabase::addDatabase(pg ? QStringLiteral("QPSQL") : QStringLiteral("QSQLITE"), m_name);
    if (!db.isValid()) {
        *error = QStringLiteral("Qt has no %1 driver (install libqt6sql6-%2)")
                     .arg(pg ? "PostgreSQL" : "SQLite", pg ? "psql" : "sqlite");
        return false;
    }
    if (pg) {
        db.setHostName(m_location.host);
        db.setPort(m_location.port);
        db.setDatabaseName(m_location.database);
        db.setUserName(m_location.user);
        db.setPassword(m_location.password);
        // A server that is away must not hold the writer for long; the
        // location's own parameters (TLS, a time-out of its own) come after.
        QString options = QStringLiteral("connect_timeout=5");
        // Qt separates options with semicolons, so a location that asks for "sslmode=require"
        // gives "connect_timeout=5;sslmode=require".
        if (!m_location.connectOptions.isEmpty())
            options += QLatin1Char(';') + m_location.connectOptions;
        db.setConnectOptions(options);
    } else {
        // SQLite creates a missing database file but not its folder. mkpath() also succeeds when
        // the folder is already there.
        const QString folder = QFileInfo(m_location.path).absolutePath();
        if (!QDir().mkpath(folder)) {
            *error = QStringLiteral("cannot make the folder %1").arg(folder);
            return false;
        }
        // What was shown and who asked is the office's own: the file is its owner's alone.
        QFile file(m_location.path);
        // Makes the file empty, ahead of SQLite, so that its permissions can be set before any
        // data is in it; SQLite takes an empty file as a new database. A file that exists keeps
        // the permissions it has.
        if (!file.exists() && file.open(QIODevice::WriteOnly))
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        db.setDatabaseName(m_location.path);
        // Milliseconds: a statement that finds the file locked retries for up to five seconds
        // before it fails.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    }
    if (!db.open()) {
        *error = QStringLiteral("cannot open %1: %2").arg(m_location.toString(), failure(db.lastError()));
        return false;
    }
    // The schema's "already exists, skipping" is no news for the board's log.
    if (pg && !exec(QStringLiteral("SET client_min_messages TO warning"), error))
        return false;
    if (!pg && !(exec(QStringLiteral("PRAGMA journal_mode=WAL"), error)
                 && exec(QStringLiteral("PRAGMA synchronous=NORMAL"), error)
                 && exec(QStringLiteral("PRAGMA foreign_keys=ON"), error)))
        return false;
    return migrate(error);
}

// SQLite: BEGIN IMMEDIATE takes the write lock at once, so a second writer on
// the file waits for it (the busy time-out) instead of failing at its first
// write; Qt's commit() and rollback() end either kind.
bool HistoryStore::begin(QString* error)
{
    QSqlDatabase db = QSqlDatabase::database(m_name, false);
    if (postgres() ? db.transaction() : exec(QStringLiteral("BEGIN IMMEDIATE"), error))
        return true;
    // exec() has already filled in the error for SQLite; only the transaction() path still has to.
    if (postgres())
        *error = QStringLiteral("%1: %2").arg(m_location.toString(), failure(db.lastError()));
    return false;
}

// For statements without bound values or a result to read. The query ends with the call, so it
// leaves no statement active on the connection.
bool HistoryStore::exec(const QString& sql, QString* error)
{
    QSqlQuery query(QSqlDatabase::database(m_name, false));
    if (query.exec(sql))
        return true;
    *error = QStringLiteral("%1: %2").arg(m_location.toString(), failure(query.lastError()));
    return false;
}

bool HistoryStore::migrate(QString* error)
{
    // Runs the check and the steps in a single transaction, so a failure in any step takes back
    // the earlier ones too and the stored version still matches the tables.
    QSqlDatabase db = QSqlDatabase::database(m_name, false);
    if (!begin(error))
        return false;
    const auto fail = [&](const QString& why) {
        db.rollback();
        *error = why;
        return false;
    };
    QString why;
    // Comes before anything is read or created: a second board waits here, then reads the version
    // the first one committed and finds no step left to do. The lock ends with the transaction, so
    // nothing has to release it.
    if (postgres() && !exec(QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(kMigrationLock), &why))
        return fail(why);
    if (!exec(QStringLiteral("CREATE TABLE IF NOT EXISTS history_schema (version INTEGER NOT NULL)"), &why))
        return fail(why);
    QSqlQuery version(db);
    if (!version.exec(QStringLiteral("SELECT version FROM history_schema")))
        return fail(failure(version.lastError()));
    // A new store has the table but no row and counts as version 0, so every step runs. Whether
    // there was a row also decides between UPDATE and INSERT below, which keeps the table at one
    // row.
    const bool hasRow = version.next();
    m_version = hasRow ? version.value(0).toInt() : 0;
    // Ends the read, so that it is not still active while tables are created and the transaction
    // commits.
    version.finish();
    // A newer schema may differ in ways this code does not know, so the store is refused before
    // any step touches it.
    if (m_version > kSchemaVersion)
        return fail(QStringLiteral("%1 holds history of schema version %2, newer than this board's %3: "
                                   "a newer board wrote it; upgrade this one")
                        .arg(m_location.toString())
                        .arg(m_version)
                        .arg(kSchemaVersion));
    for (const Migration& step : kMigrations) {
        if (step.version <= m_version)
            continue;
        for (const QString& sql : postgres() ? step.postgres : step.sqlite)
            if (!exec(sql, &why))
                return fail(QStringLiteral("schema version %1: %2").arg(step.version).arg(why));
        m_version = step.version;
    }
    if (!exec(hasRow ? QStringLiteral("UPDATE history_schema SET version = %1").arg(m_version)
                     : QStringLiteral("INSERT INTO history_schema (version) VALUES (%1)").arg(m_version),
              &why))
        return fail(why);
    if (!db.commit())
        return fail(failure(db.lastError()));
    return true;
}

// The row number of a sign in history_signs, adding the row at first sight. write() calls it
// inside its transaction, so a new row is undone with the batch, and the remembered number has to
// go then as well.
std::optional<qint64> HistoryStore::refOf(const QString& site, int sign, QString* error)
{
    // The sign number comes after the last slash, so two different pairs cannot share a name even
    // if a site contains slashes.
    const QString name = site + QLatin1Char('/') + QString::number(sign);
    if (const auto found = m_refs.constFind(name); found != m_refs.constEnd())
        return *found;
    QSqlDatabase db = QSqlDatabase::database(m_name, false);
    QSqlQuery insert(db);
    insert.prepare(QStringLiteral("INSERT INTO history_signs (site, sign) VALUES (?, ?) ON CONFLICT (site, sign) DO NOTHING"));
    insert.addBindValue(site);
    insert.addBindValue(sign);
    QSqlQuery select(db);
    select.prepare(QStringLiteral("SELECT ref FROM history_signs WHERE site = ? AND sign = ?"));
    select.addBindValue(site);
    select.addBindValue(sign);
    // Insert first, then select: DO NOTHING makes the insert harmless when the row exists, and the
    // select finds it whether this call, an earlier run or another board added it.
    if (!insert.exec() || !select.exec() || !select.next()) {
        *error = failure(insert.lastError().isValid() ? insert.lastError() : select.lastError());
        return std::nullopt;
    }
    const qint64 ref = select.value(0).toLongLong();
    m_refs.insert(name, ref);
    return ref;
}

// The event before one of a chained kind, as this board saw its chain; first
// from the store: the last one there at or before its time, not the last of
// all, which a board that is ahead of this one may have written already.
std::optional<HistoryStore::Chain> HistoryStore::chainOf(qint64 ref, HistoryEvent::Kind kind, qint64 time,
                                                         QString* error)
{
    // Once a chain end is remembered, `time` no longer plays a part: it bounds only the first look
    // into the store, and write() moves the remembered end from then on.
    const QString name = QStringLiteral("%1/%2").arg(ref).arg(int(kind));
    if (const auto found = m_chains.constFind(name); found != m_chains.constEnd())
        return *found;
    QSqlQuery query(QSqlDatabase::database(m_name, false));
    query.prepare(QStringLiteral("SELECT key, payload, time FROM history_events WHERE ref = ? AND kind = ? AND time <= ? "
                                 "ORDER BY time DESC, id DESC LIMIT 1"));
    query.addBindValue(ref);
    query.addBindValue(int(kind));
    query.addBindValue(time);
    if (!query.exec()) {
        *error = failure(query.lastError());
        return std::nullopt;
    }
    // No earlier event is not an error: it gives a chain with an empty key and time 0, which
    // write() takes as "nothing to compare with". nullopt means that the query failed.
    Chain chain;
    if (query.next()) {
        const QByteArray payload = query.value(1).toString().toUtf8();
        // A state is kept by its content without times, because write() compares that; other kinds
        // keep the whole payload.
        chain = {query.value(0).toByteArray(),
                 kind == HistoryEvent::Kind::State ? HistoryEvent::stateContent(payload) : payload,
                 query.value(2).toLongLong()};
    }
    // The empty result is remembered too, so a sign without history is looked up once and not for
    // each event.
    m_chains.insert(name, chain);
    return chain;
}

bool HistoryStore::write(const QList<HistoryEvent>& events, int* recorded, QString* error)
{
    *recorded = 0;
    QSqlDatabase db = QSqlDatabase::database(m_name, false);
    if (!db.isOpen()) {
        *error = QStringLiteral("%1 is not open").arg(m_location.toString());
        return false;
    }
    if (!begin(error))
        return false;
    // What a rolled-back transaction wrote is not in the store: its refs and
    // chain ends are read again.
    const auto fail = [&](const QString& why) {
        // Rolls back before the maps are emptied and the error set. Without the clearing, a retry
        // could use the number of a sign row that no longer exists, or skip an event as a repeat
        // of one that was undone.
        db.rollback();
        m_refs.clear();
        m_chains.clear();
        *error = QStringLiteral("%1: %2").arg(m_location.toString(), why);
        return false;
    };
    QSqlQuery insert(db);
    if (!insert.prepare(QStringLiteral("INSERT INTO history_events (key, ref, kind, time, received, payload) "
                                       "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (key) DO NOTHING")))
        return fail(failure(insert.lastError()));
    QString why;
    for (const HistoryEvent& event : events) {
        const std::optional<qint64> ref = refOf(event.site, event.sign, &why);
        if (!ref)
            return fail(why);
        QByteArray key;
        const QString chainName = QStringLiteral("%1/%2").arg(*ref).arg(int(event.kind));
        // A chained event is written only when its payload differs from the one before, and its
        // key is made from that one's key. Payloads A, A, B, A are stored as A, B, A: the last A
        // is compared with B, not with the first A. The order of the list therefore matters.
        if (event.chained()) {
            const std::optional<Chain> last = chainOf(*ref, event.kind, event.time, &why);
            if (!last)
                return fail(why);
            if (!last->key.isEmpty() && last->payload == event.payload)
                continue; // no change
            key = event.key(last->key);
            // Moves the end on at once, so that the next event in this same batch is compared with
            // this one. It moves even if the insert below finds the key already there, since the
            // chain has still reached this event.
            m_chains.insert(chainName, Chain{key, event.payload, event.time});
        } else if (event.kind == HistoryEvent::Kind::State) {
            const std::optional<Chain> last = chainOf(*ref, event.kind, event.time, &why);
            if (!last)
                return fail(why);
            const QByteArray content = HistoryEvent::stateContent(event.payload);
            // Skipped repeats do not move the end, so the span is measured from the last state
            // written, not the last one seen: an unchanged sign still gets a row once kSameStateMs
            // or more has passed. A state older than the end is not skipped here, even with the
            // same content.
            if (!last->key.isEmpty() && last->payload == content && event.time >= last->time
                && event.time - last->time < HistoryEvent::kSameStateMs)
                continue; // read back again, showing the same
            key = event.key();
            // A late state is stored but does not become the end: with the end at time 1000, one
            // from 900 leaves it at 1000, and later states are still compared with the newest.
            if (event.time >= last->time)
                m_chains.insert(chainName, Chain{key, content, event.time});
        } else {
            key = event.key();
        }
        // The statement is prepared once and bound anew for each event; the positions follow the
        // column list of the INSERT. A key the store already has affects no row, so that event is
        // not counted as recorded.
        insert.bindValue(0, key);
        insert.bindValue(1, *ref);
        insert.bindValue(2, int(event.kind));
        insert.bindValue(3, event.time);
        insert.bindValue(4, event.received);
        insert.bindValue(5, QString::fromUtf8(event.payload));
        if (!insert.exec())
            return fail(failure(insert.lastError()));
        *recorded += insert.numRowsAffected() > 0 ? 1 : 0;
    }
    // Releases the prepared insert before the commit, so that no statement is active when the
    // transaction ends.
    insert.finish();
    if (!db.commit())
        return fail(failure(db.lastError()));
    return true;
}

// With cutoff 25 and one sign's states at 10, 20 and 30, the state at 10 goes because 20 replaced
// it; 20 stays as the last before the cutoff, and 30 is not touched. Of two at the same time, the
// higher id counts as later. Kinds other than state and status lose everything before 25.
bool HistoryStore::prune(qint64 cutoff, qint64* removed, QString* error)
{
    *removed = 0;
    QSqlDatabase db = QSqlDatabase::database(m_name, false);
    // A state or status before the cutoff goes only when a later one, also
    // before it, took its place: the one left says what stood at the cutoff.
    const QString sql = QStringLiteral(
        "DELETE FROM history_events WHERE time < ? AND (kind NOT IN (%1, %2) OR EXISTS ("
        "SELECT 1 FROM history_events later WHERE later.ref = history_events.ref AND later.kind = history_events.kind "
        "AND later.time < ? AND (later.time > history_events.time OR (later.time = history_events.time "
        "AND later.id > history_events.id))))")
                            .arg(int(HistoryEvent::Kind::State))
                            .arg(int(HistoryEvent::Kind::Status));
    QSqlQuery query(db);
    query.prepare(sql);
    // Bound twice, once for each placeholder: the rows to remove, and the later row that must
    // itself lie before the cutoff.
    query.addBindValue(cutoff);
    query.addBindValue(cutoff);
    if (!query.exec()) {
        *error = QStringLiteral("%1: %2").arg(m_location.toString(), failure(query.lastError()));
        return false;
    }
    *removed = query.numRowsAffected();
    // A remembered end may be among the removed rows, so ends are read from the store again. The
    // sign numbers stay valid, because history_signs loses no rows here.
    m_chains.clear();
    return true;
}

// Runs a query that its caller has prepared and bound, and turns each record into a Row, reading
// the columns in kRowColumns order. No match gives an empty list; nullopt means that the query
// failed.
std::optional<HistoryStore::Rows> HistoryStore::rows(QSqlQuery& query, QString* error)
{
    if (!query.exec()) {
        *error = QStringLiteral("%1: %2").arg(m_location.toString(), failure(query.lastError()));
        return std::nullopt;
    }
    Rows rows;
    while (query.next()) {
        rows.append(Row{query.value(0).toLongLong(), HistoryEvent::Kind(query.value(1).toInt()),
                        query.value(2).toString(), query.value(3).toInt(), query.value(4).toLongLong(),
                        query.value(5).toLongLong(), query.value(6).toString().toUtf8()});
    }
    return rows;
}

// Both ends of the period are included, and equal times are ordered by id. When more than `limit`
// events match, the newest are the ones left out, since the order is oldest first.
std::optional<HistoryStore::Rows> HistoryStore::events(const QString& site, int sign,
                                                       const QList<HistoryEvent::Kind>& kinds, qint64 from,
                                                       qint64 to, int limit, QString* error)
{
    QSqlQuery query(QSqlDatabase::database(m_name, false));
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("SELECT %1 FROM history_events e JOIN history_signs s ON s.ref = e.ref "
                                 "WHERE s.site = ? AND s.sign = ? AND e.kind IN (%2) AND e.time >= ? AND e.time <= ? "
                                 "ORDER BY e.time, e.id LIMIT ?")
                      .arg(QLatin1String(kRowColumns), kindsList(kinds)));
    query.addBindValue(site);
    query.addBindValue(sign);
    query.addBindValue(from);
    query.addBindValue(to);
    query.addBindValue(limit);
    return rows(query, error);
}

// A sign with no event of this kind by `at` is absent from the result and does not appear as an
// empty row. An empty site means all sites.
std::optional<HistoryStore::Rows> HistoryStore::asOf(HistoryEvent::Kind kind, qint64 at, const QString& site,
                                                     QString* error)
{
    // One look into the index per sign: a chain's tens of thousands of signs
    // stay quick however long the history behind them.
    QSqlQuery query(QSqlDatabase::database(m_name, false));
    query.setForwardOnly(true);
    const QString last = QStringLiteral("SELECT * FROM history_events WHERE ref = s.ref AND kind = ? AND time <= ? "
                                        "ORDER BY time DESC, id DESC LIMIT 1");
    // PostgreSQL can join each sign to its own subquery with LATERAL, which SQLite lacks; there
    // the subquery yields just the id and the event is joined by it. A sign without a match gives
    // NULL, which equals no id, so both forms leave it out.
    const QString from = postgres() ? QStringLiteral("history_signs s CROSS JOIN LATERAL (%1) e").arg(last)
                                    : QStringLiteral("history_signs s JOIN history_events e ON e.id = (%1)")
                                          .arg(QString(last).replace(QLatin1String("SELECT *"), QLatin1String("SELECT id")));
    query.prepare(QStringLiteral("SELECT %1 FROM %2%3 ORDER BY s.site, s.sign")
                      .arg(QLatin1String(kRowColumns), from,
                           site.isEmpty() ? QString() : QStringLiteral(" WHERE s.site = ?")));
    // Placeholders are filled in the order they stand in the text: kind and time sit in the
    // subquery within FROM, ahead of the site in WHERE.
    query.addBindValue(int(kind));
    query.addBindValue(at);
    if (!site.isEmpty())
        query.addBindValue(site);
    return rows(query, error);
}

std::optional<HistoryStore::Rows> HistoryStore::latestResults(int limit, QString* error)
{
    QSqlQuery query(QSqlDatabase::database(m_name, false));
    query.setForwardOnly(true);
    // The kind is written out, so that the results' own index serves.
    query.prepare(QStringLiteral("SELECT %1 FROM history_events e JOIN history_signs s ON s.ref = e.ref "
                                 "WHERE e.kind = %2 ORDER BY e.time DESC, e.id DESC LIMIT ?")
                      .arg(QLatin1String(kRowColumns))
                      .arg(int(HistoryEvent::Kind::Result)));
    query.addBindValue(limit);
    return rows(query, error);
}

// Counts the events of all kinds, for all signs and sites together.
std::optional<qint64> HistoryStore::count(QString* error)
{
    QSqlQuery query(QSqlDatabase::database(m_name, false));
    if (!query.exec(QStringLiteral("SELECT COUNT(*) FROM history_events")) || !query.next()) {
        *error = failure(query.lastError());
        return std::nullopt;
    }
    return query.value(0).toLongLong();
}

// Makes the database answer a trivial query, where isOpen() reports only what Qt believes of the
// connection. A false answer changes nothing here: connecting again takes a call to open().
bool HistoryStore::ping()
{
    QSqlQuery query(QSqlDatabase::database(m_name, false));
    return query.exec(QStringLiteral("SELECT 1")) && query.next();
}

#pragma once

#include "historyevent.h"
#include "historylocation.h"

#include <QHash>
#include <QList>
#include <QString>

#include <optional>

// The board's history in a SQL database through Qt SQL: SQLite for one board,
// PostgreSQL for a chain whose boards all write one store. One object is one
// connection and belongs to the thread that made it; nothing here waits for
// anything but the database.
//
// The schema is the board's own: open() creates it, or migrates an older one
// step by step, each step in a transaction (PostgreSQL: under a lock, so two
// boards starting together migrate it once). Events are unique by their key,
// so boards that record the same broker, and a board that sees a retained
// message again, write each event once.
class HistoryStore {
public:
    static constexpr int kSchemaVersion = 1;

    struct Row {
        qint64 id = 0;
        HistoryEvent::Kind kind = HistoryEvent::Kind::State;
        QString site;
        int sign = HistoryEvent::kSiteLevel;
        qint64 time = 0;
        qint64 received = 0;
        QByteArray payload;
    };
    using Rows = QList<Row>;

    HistoryStore(HistoryLocation location, QString connectionName);
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // Connects, and creates or migrates the schema.
    bool open(QString* error);
    void close();
    bool isOpen() const;
    int schemaVersion() const;

    // The events in one transaction: all of them or none. *recorded: how many
    // were new (the rest the store had, or were no change).
    bool write(const QList<HistoryEvent>& events, int* recorded, QString* error);
    // Removes what happened before cutoff, keeping for each sign and site the
    // last state and status from before it: what it showed at the cutoff.
    bool prune(qint64 cutoff, qint64* removed, QString* error);

    // One sign's (or site's) events of these kinds from `from` to `to`,
    // oldest first, at most `limit`.
    std::optional<Rows> events(const QString& site, int sign, const QList<HistoryEvent::Kind>& kinds, qint64 from,
                               qint64 to, int limit, QString* error);
    // For each sign (or site) in the store, or of one site: its last event of
    // this kind at or before `at`.
    std::optional<Rows> asOf(HistoryEvent::Kind kind, qint64 at, const QString& site, QString* error);
    // The newest results, newest first, at most limit.
    std::optional<Rows> latestResults(int limit, QString* error);
    std::optional<qint64> count(QString* error);
    // Whether the connection still answers.
    bool ping();

private:
    // The last event of a sign's kind as this board saw it.
    struct Chain {
        QByteArray key;
        QByteArray payload; // a state's: its content without times
        qint64 time = 0;
    };

    bool connectAndMigrate(QString* error);
    bool migrate(QString* error);
    bool begin(QString* error);
    bool exec(const QString& sql, QString* error);
    std::optional<qint64> refOf(const QString& site, int sign, QString* error);
    std::optional<Chain> chainOf(qint64 ref, HistoryEvent::Kind kind, qint64 time, QString* error);
    std::optional<Rows> rows(class QSqlQuery& query, QString* error);
    bool postgres() const { return m_location.driver == HistoryLocation::Driver::Postgres; }

    HistoryLocation m_location;
    QString m_name;
    int m_version = 0;
    QHash<QString, qint64> m_refs;      // "site/sign" -> its row in history_signs
    QHash<QString, Chain> m_chains;     // "ref/kind" -> the last event of a chained kind, or state, this board wrote
};

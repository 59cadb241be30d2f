#pragma once

#include "boardoptions.h"
#include "httpreply.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QUrlQuery>

#include <functional>
#include <memory>
#include <set>

class BoardMetrics;
class BoardStore;
class HistoryReader;
class HistoryRecorder;
class MqttClient;

// The board's history: a recorder with a broker connection of its own writes
// everything the gateways publish into the store (whoever is signed in), and
// the API under /api/history reads it back for a signed-in user, filtered by
// what that user's own broker connection receives. The store's work runs on
// the history library's threads; answers come back through callbacks on the
// event loop's thread.
class BoardHistory : public QObject {
    Q_OBJECT
public:
    using Logger = std::function<void(const QString&)>;
    using Readable = std::set<std::pair<QString, int>>;
    struct PastResult {
        QString site;
        int id = -1;
        QJsonObject result; // as the gateway published it, read on the reader's thread
        QDateTime received;
        bool newest = false; // its sign's newest result
    };

    static constexpr int kPastResults = 100;

    BoardHistory(const BoardOptions& options, Logger log, QObject* parent = nullptr);
    ~BoardHistory() override;

    void start();
    void stop();
    // Called every so often from the event loop: after events were dropped, reads the retained states again.
    void tick();
    void setMetrics(BoardMetrics* metrics) { m_metrics = metrics; }

    static bool handles(const QString& path);
    // A GET under /api/history for a user whose connection's store is `store`.
    void answer(const QString& path, const QUrlQuery& query, const BoardStore& store,
                std::function<void(const HttpReply&)> done);
    // The last result of each sign that `readable` holds, and the newest
    // results among them, oldest first: what a fresh sign-in shows of the past.
    void pastResults(const Readable& readable, std::function<void(const QList<PastResult>&)> done);

    // For the page: the store, its backlog, whether it takes writes, events
    // dropped, the last error, whether the recorder is connected.
    QJsonObject status() const;
    // The two numbers for the metrics and benchmarks.
    qsizetype backlog() const;
    double lastWriteSeconds() const;
    HistoryRecorder* recorder() const { return m_recorder.get(); }
    // What the recorder's connection has seen, as a signed-in user's store
    // keeps it: the board's own view of every site, for the metrics, whoever
    // is signed in (an alert at night finds no one signed in).
    const BoardStore& seen() const { return *m_seen; }

private:
    void connectRecorder();
    void recordMessage(const QString& topic, const QByteArray& payload);

    HistoryOptions m_options;
    QStringList m_sites;
    BrokerAddress m_broker;
    QString m_caFile;
    Logger m_log;
    std::unique_ptr<HistoryRecorder> m_recorder;
    std::unique_ptr<HistoryReader> m_reader;
    std::unique_ptr<MqttClient> m_mqtt;
    std::unique_ptr<BoardStore> m_seen;
    BoardMetrics* m_metrics = nullptr;
    bool m_recording = false;
    bool m_refusalSaid = false;
    qint64 m_droppedSaid = 0;
    qint64 m_droppedAtResync = 0;
    QElapsedTimer m_lastResync;
};

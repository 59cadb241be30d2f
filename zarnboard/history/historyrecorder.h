#pragma once

#include "historyevent.h"
#include "historylocation.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

class QThread;

// Writes the board's history on a thread of its own, with a connection of its
// own, so that a store that is slow or down never holds the event loop. add()
// only queues: the events wait in a bounded backlog and go to the store in
// batches, each batch one transaction. A batch the store refuses stays at the
// head of the backlog and is tried again, after 1 s, then up to every 30 s,
// over a new connection; so a store that comes back gets everything that came
// meanwhile. Only a backlog that is full loses events: what comes then is
// counted as dropped and said, not queued.
//
// The numbers below are plain, for the page and the metrics, and may be read
// from any thread.
class HistoryRecorder : public QObject {
    Q_OBJECT
public:
    struct Options {
        qsizetype maxBacklog = 100000;
        int batchSize = 1000;
        int batchDelayMs = 200; // how long the first event of a batch waits for company
        int keepDays = 400;     // 0: keep everything
        std::function<qint64()> now; // ms since the epoch; the system clock when not set
    };

    HistoryRecorder(HistoryLocation location, Options options, QObject* parent = nullptr);
    ~HistoryRecorder() override;

    // Starts the writer (it connects first, and creates or migrates the schema).
    void start();
    // Ends the writer once it has tried to write what waits, for at most timeoutMs.
    void stop(int timeoutMs = 5000);

    // Queues one event; false when the backlog is full and it was dropped.
    bool add(HistoryEvent event);

    // Events received and not yet written.
    qsizetype backlog() const { return m_backlogSize.load(); }
    // How long the last batch took to write (or to fail), in seconds.
    double lastWriteSeconds() const { return m_lastWriteSeconds.load(); }
    // Whether the last write (or connection) succeeded.
    bool writable() const { return m_writable.load(); }
    // Events lost because the backlog was full, since start.
    qint64 dropped() const { return m_dropped.load(); }
    // Events the store took as new, since start.
    qint64 recorded() const { return m_recorded.load(); }
    QString lastError() const;

    // Waits until the backlog is empty and written (tests, benchmarks, a stop).
    bool waitUntilWritten(int timeoutMs);

signals:
    // From the writer's thread, queued to the receiver's.
    void batchWritten(double seconds, bool written);
    void logLine(const QString& text);

private:
    void run();
    bool connectStore(class HistoryStore& store);
    void pruneIfDue(class HistoryStore& store);
    qint64 now() const;

    HistoryLocation m_location;
    Options m_options;
    QThread* m_thread = nullptr;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_drained;
    std::deque<HistoryEvent> m_backlog;
    bool m_stopping = false;
    bool m_writing = false;
    QString m_lastError;
    qint64 m_lastPrune = 0;
    bool m_unopenedSaid = false; // the writer's thread's own

    std::atomic<qsizetype> m_backlogSize{0};
    std::atomic<double> m_lastWriteSeconds{0};
    std::atomic<bool> m_writable{false};
    std::atomic<qint64> m_dropped{0};
    std::atomic<qint64> m_recorded{0};
};

/*
 * Queues events in memory and writes them to the store from a single writer thread, in the order
 * they came. add appends under m_mutex and wakes run, which copies a batch from the front, writes
 * it with the mutex released and erases it only once the store has taken it. m_wake tells the
 * writer of new events or a stop, and m_drained tells those who wait that the backlog may be
 * empty.
 */
#include "historyrecorder.h"

#include "historystore.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <chrono>

namespace {

constexpr int kFirstRetryMs = 1000;
constexpr int kMaxRetryMs = 30000;
constexpr qint64 kDayMs = 24LL * 3600 * 1000;

} // namespace

HistoryRecorder::HistoryRecorder(HistoryLocation location, Options options, QObject* parent)
    : QObject(parent), m_location(std::move(location)), m_options(std::move(options))
{
}

HistoryRecorder::~HistoryRecorder()
{
    stop();
}

qint64 HistoryRecorder::now() const
{
    return m_options.now ? m_options.now() : QDateTime::currentMSecsSinceEpoch();
}

void HistoryRecorder::start()
{
    if (m_thread)
        return;
    m_thread = QThread::create([this] { run(); });
    m_thread->setObjectName(QStringLiteral("history-writer"));
    m_thread->start();
}

void HistoryRecorder::stop(int timeoutMs)
{
    if (!m_thread)
        return;
    // The timeout bounds this wait alone. Afterwards a writer whose last write succeeded goes on
    // until the backlog is empty or a write fails, and the wait for the thread has no limit.
    waitUntilWritten(timeoutMs);
    {
        // Set under the mutex, so that the writer cannot miss it between testing its condition and
        // going to sleep.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread->wait();
    delete m_thread;
    m_thread = nullptr;
}

bool HistoryRecorder::add(HistoryEvent event)
{
    {
        std::lock_guard lock(m_mutex);
        // A batch being written still counts, since it stays in the backlog until the store has
        // it.
        if (qsizetype(m_backlog.size()) >= m_options.maxBacklog) {
            m_dropped.fetch_add(1);
            return false;
        }
        m_backlog.push_back(std::move(event));
        m_backlogSize.store(qsizetype(m_backlog.size()));
    }
    m_wake.notify_one();
    return true;
}

QString HistoryRecorder::lastError() const
{
    std::lock_guard lock(m_mutex);
    return m_lastError;
}

bool HistoryRecorder::waitUntilWritten(int timeoutMs)
{
    std::unique_lock lock(m_mutex);
    return m_drained.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [this] { return m_backlog.empty() && !m_writing; });
}

bool HistoryRecorder::connectStore(HistoryStore& store)
{
    QString error;
    QElapsedTimer timer;
    timer.start();
    const bool opened = store.open(&error);
    if (!opened) {
        m_writable.store(false);
        m_lastWriteSeconds.store(timer.nsecsElapsed() / 1e9);
        {
            std::lock_guard lock(m_mutex);
            m_lastError = error;
        }
        // Said once while the store stays away, not at every try.
        if (!m_unopenedSaid)
            emit logLine(QStringLiteral("history: %1").arg(error));
        m_unopenedSaid = true;
        return false;
    }
    // Lets the next failure to open be logged again.
    m_unopenedSaid = false;
    emit logLine(QStringLiteral("history: recording into %1 (schema version %2)")
                     .arg(m_location.toString())
                     .arg(store.schemaVersion()));
    return true;
}

void HistoryRecorder::pruneIfDue(HistoryStore& store)
{
    const qint64 at = now();
    // m_lastPrune is 0 until a prune has succeeded, so the first pass prunes at once. A failed
    // prune leaves it as it was, and the next pass tries again.
    if (m_options.keepDays <= 0 || (m_lastPrune && at - m_lastPrune < kDayMs))
        return;
    qint64 removed = 0;
    QString error;
    if (store.prune(at - m_options.keepDays * kDayMs, &removed, &error)) {
        m_lastPrune = at;
        if (removed)
            emit logLine(QStringLiteral("history: pruned %1 event(s) older than %2 days").arg(removed).arg(m_options.keepDays));
    } else {
        emit logLine(QStringLiteral("history: pruning failed: %1").arg(error));
    }
}

void HistoryRecorder::run()
{
    HistoryStore store(m_location, QStringLiteral("history-writer-%1").arg(quintptr(this)));
    int retryMs = kFirstRetryMs;
    // Connected at once: the schema is made, and a store that cannot be used is said, before any event comes.
    bool failing = !connectStore(store);
    if (!failing)
        m_writable.store(true);
    std::unique_lock lock(m_mutex);
    while (true) {
        const auto waitMs = std::chrono::milliseconds(failing ? retryMs : m_options.batchDelayMs);
        // While the store fails, new events do not cut the wait short, only a stop does. Otherwise
        // the writer sleeps until an event comes, or for an hour at most (kDayMs / 24 is 3600000
        // ms). Either wait may end with an empty backlog; the pass then goes on with an empty
        // batch, so that a quiet board also prunes and reconnects.
        if (failing || m_backlog.empty()) {
            m_drained.notify_all();
            m_wake.wait_for(lock, failing ? waitMs : std::chrono::milliseconds(kDayMs / 24),
                            [this, failing] { return m_stopping || (!failing && !m_backlog.empty()); });
        }
        // A stop lets a working store take all that waits, but gives up on a failing one with the
        // backlog unwritten.
        if (m_stopping && (failing || m_backlog.empty()))
            break;
        // A batch gathers for a moment, unless it is full already.
        if (!failing && qsizetype(m_backlog.size()) < m_options.batchSize && !m_stopping)
            m_wake.wait_for(lock, waitMs, [this] {
                return m_stopping || qsizetype(m_backlog.size()) >= m_options.batchSize;
            });
        const qsizetype take = std::min<qsizetype>(m_options.batchSize, qsizetype(m_backlog.size()));
        // A copy, so that a failed write loses nothing. add only appends and only this thread
        // erases, so the same events are still at the front when the lock is taken again.
        const QList<HistoryEvent> batch(m_backlog.begin(), m_backlog.begin() + take);
        m_writing = true;
        // Released so that add never waits for the store. connectStore and lastError lock the
        // mutex themselves and would deadlock if it were still held.
        lock.unlock();

        QElapsedTimer timer;
        timer.start();
        bool written = false;
        int recorded = 0;
        QString error;
        if (store.isOpen() || connectStore(store)) {
            pruneIfDue(store);
            written = store.write(batch, &recorded, &error);
            if (!written)
                store.close(); // a new connection for the next try
        } else {
            error = lastError();
        }
        const double seconds = timer.nsecsElapsed() / 1e9;
        m_lastWriteSeconds.store(seconds);
        if (written || !error.isEmpty())
            emit batchWritten(seconds, written);
        if (written) {
            m_recorded.fetch_add(recorded);
            if (failing)
                emit logLine(QStringLiteral("history: the store takes writes again; catching up"));
            failing = false;
            retryMs = kFirstRetryMs;
        } else {
            // The first failure after a success keeps the wait at 1000 ms; further ones double it
            // to 2000, 4000, 8000 and 16000, then hold it at 30000. Only that first failure is
            // logged here.
            if (failing)
                retryMs = std::min(kMaxRetryMs, retryMs * 2);
            else
                emit logLine(QStringLiteral("history: cannot write %1 event(s), kept in the backlog: %2")
                                 .arg(batch.size())
                                 .arg(error));
            failing = true;
        }
        m_writable.store(written);

        lock.lock();
        m_writing = false;
        if (written) {
            m_backlog.erase(m_backlog.begin(), m_backlog.begin() + take);
            m_backlogSize.store(qsizetype(m_backlog.size()));
            // While the writer is still catching up, the last error stays readable.
            if (m_backlog.empty())
                m_lastError.clear();
        } else if (!error.isEmpty()) {
            m_lastError = error;
        }
        if (!written && m_stopping)
            break;
    }
    m_drained.notify_all();
}

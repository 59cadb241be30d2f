/*
 * Runs jobs against a history store one at a time on a separate thread. post queues a job for the
 * worker, which makes its store at the first job and checks the connection before each one.
 */
#include "historyreader.h"

#include "historystore.h"

#include <QThread>

#include <memory>

// Lives on the reader's thread, where its store's connection was made.
class HistoryReader::Worker : public QObject {
public:
    explicit Worker(HistoryLocation location) : m_location(std::move(location)) { }

    void run(const std::function<void(HistoryStore&, const QString&)>& job)
    {
        // Made here and not in the constructor, which runs on the caller's thread: a Qt SQL
        // connection may be used only on the thread that created it.
        if (!m_store)
            m_store = std::make_unique<HistoryStore>(m_location, QStringLiteral("history-reader-%1").arg(quintptr(this)));
        QString error;
        // A connection that was lost (a restarted server) is made again for the next question.
        if (!m_store->isOpen() || !m_store->ping())
            m_store->open(&error);
        // The job runs even when the store could not be opened, so that the asker still gets an
        // answer.
        job(*m_store, m_store->isOpen() ? QString() : error);
    }

    void finish() { m_store.reset(); }

private:
    HistoryLocation m_location;
    std::unique_ptr<HistoryStore> m_store;
};

HistoryReader::HistoryReader(HistoryLocation location, QObject* parent)
    : QObject(parent), m_location(std::move(location)), m_thread(new QThread), m_worker(new Worker(m_location))
{
    m_thread->setObjectName(QStringLiteral("history-reader"));
    m_worker->moveToThread(m_thread);
    m_thread->start();
}

HistoryReader::~HistoryReader()
{
    // Waits behind the jobs already posted, then closes the store on its own thread. A blocking
    // call to the current thread deadlocks, so a job must not destroy the reader.
    QMetaObject::invokeMethod(m_worker, [worker = m_worker] { worker->finish(); }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    delete m_worker;
    delete m_thread;
}

void HistoryReader::post(std::function<void(HistoryStore&, const QString&)> job)
{
    QMetaObject::invokeMethod(m_worker, [worker = m_worker, job = std::move(job)] { worker->run(job); },
                              Qt::QueuedConnection);
}

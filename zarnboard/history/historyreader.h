#pragma once

#include "historylocation.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <functional>

class HistoryStore;
class QThread;

// Reads the board's history on a thread of its own, with a connection of its
// own: a long question (a chain "as of" a time, a year's export) never holds
// the event loop, nor waits behind the writer's batches. Questions are
// answered in the order asked; each runs on the reader's thread and hands its
// answer to `done` on the thread of `context`, unless the context is gone.
class HistoryReader : public QObject {
    Q_OBJECT
public:
    explicit HistoryReader(HistoryLocation location, QObject* parent = nullptr);
    ~HistoryReader() override;

    // work gets the store, open, or a reason why it cannot be.
    template <typename Answer>
    void ask(QObject* context, std::function<Answer(HistoryStore&, const QString& unopened)> work,
             std::function<void(const Answer&)> done)
    {
        QPointer<QObject> guard(context);
        post([guard, work = std::move(work), done = std::move(done)](HistoryStore& store, const QString& unopened) {
            Answer answer = work(store, unopened);
            if (guard)
                QMetaObject::invokeMethod(guard.data(), [guard, done, answer] {
                    if (guard)
                        done(answer);
                }, Qt::QueuedConnection);
        });
    }

private:
    void post(std::function<void(HistoryStore&, const QString&)> job);

    class Worker;
    HistoryLocation m_location;
    QThread* m_thread = nullptr;
    Worker* m_worker = nullptr;
};

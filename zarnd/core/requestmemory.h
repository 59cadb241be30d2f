#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <deque>
#include <optional>
#include <vector>

// The answers to the commands taken, by sign and request id, so that a command
// the broker delivers again (after a lost acknowledgement, a restart, a
// retained copy) is not carried out twice, and a client that lost a result can
// ask for it again with the same request id. An id counts per sign: the same id
// for two signs is two commands.
//
// Each id is kept with a digest of its command, so that an id used again for
// other contents (a date-based id shared by two offices) is told apart from a
// repeat. Answers kept from before digests were kept have none and count as
// repeats.
//
// A command still waiting is always known; of the finished ones the last
// kRemembered are, the oldest forgotten first.
class RequestMemory {
public:
    static constexpr int kRemembered = 1000;

    struct Recall {
        bool finished = false;
        QByteArray answer; // the last answer published; empty while a waiting command has none
        QByteArray digest; // of the command the id was taken for; empty when not known
    };
    struct Finished {
        int signId = 0;
        QString requestId;
        QByteArray answer;
        QByteArray digest;
    };

    // A command's digest: of its JSON with the keys in order and no blanks, so
    // that the same command written another way is still a repeat.
    static QByteArray digestOf(const QByteArray& payload);

    std::optional<Recall> recall(int signId, const QString& requestId) const;
    // A command taken and not finished yet, with the answer it got so far (none,
    // or that it is scheduled).
    void waiting(int signId, const QString& requestId, const QByteArray& answer = {},
                 const QByteArray& digest = {});
    // Its final answer: it leaves the waiting ones and joins the finished.
    void finished(int signId, const QString& requestId, const QByteArray& answer,
                  const QByteArray& digest = {});

    int finishedCount() const { return int(m_order.size()); }
    int waitingCount() const { return int(m_waiting.size()); }
    // The finished answers, oldest first (to write them down again).
    std::vector<Finished> finishedAnswers() const;

private:
    static QString key(int signId, const QString& requestId);

    QHash<QString, Recall> m_waiting;
    QHash<QString, Finished> m_finished;
    std::deque<QString> m_order; // keys of m_finished, oldest first
};

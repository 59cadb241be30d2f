#pragma once

#include "commandjournal.h"

#include <QObject>
#include <QTimer>

#include <functional>

// A command's last answer (its result, its refusal when its turn came, the
// answer to its cancel) is published only once the journal has it on disk, so a
// result published is never followed by the command running again.
//
// When the disk refuses the record (a full disk), the command stays in the
// journal as it was, and what is published in place of its result says so: it
// is not recorded, it follows once the journal takes it, and the command runs
// again if the gateway stops first. The journal is tried again every
// kRetryMs, and before every later record; the held results then go out in
// their order, ahead of anything recorded after them.
class DurableAnswers : public QObject {
    Q_OBJECT
public:
    // signId's result topic, the payload.
    using Publisher = std::function<void(int signId, const QByteArray& payload)>;
    using Logger = std::function<void(const QString&)>;

    static constexpr int kRetryMs = 5000;

    DurableAnswers(CommandJournal& journal, Publisher publish, Logger log, std::function<QString()> timeText,
                   QObject* parent = nullptr);

    // The command's last answer: recorded, then published; or held, and the
    // notice that it is not recorded published instead.
    void finish(qint64 seq, int signId, const QByteArray& answer);
    // The answer to a cancel, which must be recorded now or not at all: false,
    // with the reason, leaves the cancelled command in the journal as it was.
    bool finishNow(qint64 seq, int signId, const QByteArray& answer, QString* error);
    // Publishes the held answers that a later record (a command taken) wrote first.
    void publishRecorded();
    // Tries the held answers once more (at a stop, and on the timer).
    void retry();

    // What goes out in place of an answer the disk refused.
    static QByteArray notRecorded(const QByteArray& answer, const QString& error, const QString& time);

private:
    CommandJournal& m_journal;
    Publisher m_publish;
    Logger m_log;
    std::function<QString()> m_timeText;
    QTimer m_retry;
};

/*
 * Publishes an answer only after the journal has accepted it; otherwise sends a notice in its
 * place and keeps trying. Both finish methods give the answer to the journal first, then let
 * publishRecorded send out any held answers that were written along the way, and publish their own
 * answer last. The single-shot timer is armed when finish is refused or a retry fails, and stopped
 * once the journal holds nothing.
 */
#include "durableanswers.h"

#include "orderedjson.h"

#include <QJsonDocument>
#include <QJsonObject>

DurableAnswers::DurableAnswers(CommandJournal& journal, Publisher publish, Logger log,
                               std::function<QString()> timeText, QObject* parent)
    : QObject(parent), m_journal(journal), m_publish(std::move(publish)), m_log(std::move(log)),
      m_timeText(std::move(timeText))
{
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &DurableAnswers::retry);
}

void DurableAnswers::finish(qint64 seq, int signId, const QByteArray& answer)
{
    QString error;
    const bool recorded = m_journal.finish(seq, answer, &error);
    // Held answers go out before this one, so results are published in the order they were
    // recorded.
    publishRecorded();
    if (recorded) {
        m_publish(signId, answer);
        return;
    }
    const QByteArray notice = notRecorded(answer, error, m_timeText());
    m_journal.answerMeanwhile(seq, notice);
    m_log(QStringLiteral("journal: %1; the result is held, not published").arg(error));
    m_publish(signId, notice);
    // Starting a running timer begins its wait again, so the next try comes kRetryMs (5 s) after
    // the latest refusal.
    m_retry.start(kRetryMs);
}

bool DurableAnswers::finishNow(qint64 seq, int signId, const QByteArray& answer, QString* error)
{
    // With Drop the journal is not asked to hold a refused answer, so no notice is sent and no
    // retry is armed here; the caller acts on the false.
    const bool recorded = m_journal.finish(seq, answer, error, CommandJournal::Refused::Drop);
    publishRecorded();
    if (recorded)
        m_publish(signId, answer);
    return recorded;
}

void DurableAnswers::publishRecorded()
{
    const std::vector<CommandJournal::Recorded> recorded = m_journal.takeRecorded();
    if (!recorded.empty())
        m_log(QStringLiteral("journal: the disk takes records again; %1 held result(s) published")
                  .arg(recorded.size()));
    for (const CommandJournal::Recorded& done : recorded)
        m_publish(done.signId, done.answer);
    if (!m_journal.holds())
        m_retry.stop();
}

void DurableAnswers::retry()
{
    QString error;
    // With nothing held the timer is not started again, which ends the retries.
    if (!m_journal.holds())
        return;
    if (m_journal.writeHeld(&error))
        publishRecorded();
    else
        m_retry.start(kRetryMs);
}

QByteArray DurableAnswers::notRecorded(const QByteArray& answer, const QString& error, const QString& time)
{
    const QJsonObject given = QJsonDocument::fromJson(answer).object();
    OrderedJson notice;
    if (given.contains("request_id"))
        notice.add("request_id", given["request_id"]);
    return notice.add("op", given["op"])
        .add("ok", false)
        .add("recorded", false)
        .add("time", time)
        .add("error", QStringLiteral("the result cannot be recorded (%1), so it is not published: it is "
                                     "published once the journal takes it, and if the gateway stops before "
                                     "that, the command runs again at its next start")
                          .arg(error))
        .toJson();
}

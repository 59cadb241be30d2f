// The gateway's scheduled commands: a command with "at" waits in the schedule
// until its time, is listed retained on balo/<site>/sign/<id>/schedule, and may
// be cancelled until it runs. It is in the journal from the moment it is taken,
// like every command, so a restart keeps it.

#include "gateway.h"

#include "orderedjson.h"
#include "rfc3339.h"

#include <QTimer>

void Gateway::setUpSchedule()
{
    m_scheduleTimer = new QTimer(this);
    m_scheduleTimer->setSingleShot(true);
    m_scheduleTimer->setTimerType(Qt::PreciseTimer);
    connect(m_scheduleTimer, &QTimer::timeout, this, &Gateway::onScheduleTick);
}

bool Gateway::isScheduled(const SignCommand& command) const
{
    return command.at && *command.at > m_now();
}

// The answer that a command is taken to run at its time; its result follows then.
QByteArray Gateway::scheduledAnswer(const SignCommand& command) const
{
    return OrderedJson()
        .add("request_id", command.requestId.value_or(QString()))
        .add("op", SignCommand::opName(command.op))
        .add("ok", true)
        .add("scheduled", true)
        .add("at", Rfc3339::format(*command.at))
        .add("time", timeText())
        .toJson();
}

// A command due later than its pause waits in the schedule (announced on the
// sign's list unless the caller publishes the lists itself); one whose time has
// come goes ahead of those without a time; any other to the end of the queue.
void Gateway::enqueue(Queued queued, bool announce)
{
    const SignCommand& command = queued.command;
    if (!command.at) {
        m_queue.push(std::move(queued));
        return;
    }
    if (m_now().msecsTo(*command.at) <= m_session.sendPause()) {
        const qint64 dueMs = command.at->toMSecsSinceEpoch();
        m_queue.pushDue(dueMs, queued.seq, std::move(queued));
        return;
    }
    const int signId = command.signId;
    m_schedule.add({queued.seq, std::move(queued.command), queued.received});
    if (announce)
        publishSchedule(signId);
    armSchedule();
}

void Gateway::onScheduleTick()
{
    std::set<int> changed;
    for (Schedule::Entry& entry : m_schedule.tick(m_session.sendPause())) {
        m_log(QStringLiteral("%1: its time has come").arg(describe(entry.command)));
        changed.insert(entry.command.signId);
        const qint64 dueMs = entry.command.at.value_or(entry.received).toMSecsSinceEpoch();
        m_queue.pushDue(dueMs, entry.seq, {std::move(entry.command), {}, entry.seq, entry.received});
    }
    for (int signId : changed)
        publishSchedule(signId);
    armSchedule();
    if (!changed.empty())
        startNext();
}

void Gateway::armSchedule()
{
    if (const std::optional<int> ms = m_schedule.nextTickMs(m_session.sendPause()))
        m_scheduleTimer->start(*ms);
    else
        m_scheduleTimer->stop();
}

void Gateway::cancel(const ParsedCommand& parsed)
{
    const SignCommand& command = *parsed.command;
    const std::optional<Schedule::Entry> removed = m_schedule.cancel(command.signId, *command.requestId);
    if (!removed) {
        refuse(parsed.replyTopic, parsed.op, command.requestId, command.signId,
               QStringLiteral("no pending command %1").arg(*command.requestId));
        return;
    }
    // The answer to the cancel is the scheduled command's last: a repeat of it gets this.
    const QByteArray cancelled = OrderedJson()
                                     .add("request_id", *command.requestId)
                                     .add("op", parsed.op)
                                     .add("ok", true)
                                     .add("time", timeText())
                                     .toJson();
    QString error;
    if (!m_answers.finishNow(removed->seq, command.signId, cancelled, &error)) {
        m_schedule.add(*removed); // not cancelled: it runs at its time, as the journal says
        refuse(parsed.replyTopic, parsed.op, command.requestId, command.signId,
               QStringLiteral("the cancel cannot be recorded, so %1 stays scheduled: %2")
                   .arg(*command.requestId, error));
        return;
    }
    m_log(QStringLiteral("%1: cancelled").arg(describe(removed->command)));
    publishSchedule(command.signId);
    armSchedule();
}

void Gateway::publishSchedule(int signId)
{
    m_publish(m_parser.scheduleTopic(signId), m_schedule.listing(signId), true);
}

// A list retained at the broker that is not this gateway's (left from before a
// kill, or published by someone else) is put right.
void Gateway::scheduleSeen(int signId, const QByteArray& payload)
{
    if (payload != m_schedule.listing(signId))
        publishSchedule(signId);
}

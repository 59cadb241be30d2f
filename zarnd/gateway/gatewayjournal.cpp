// The gateway's journal: what it holds from before a restart runs first, and
// a command's last answer leaves it before it is published (DurableAnswers).

#include "gateway.h"

bool Gateway::openJournal(const QString& dir, QString* error)
{
    if (!m_journal.open(dir, error))
        return false;
    for (const QString& warning : m_journal.warnings())
        m_log(QStringLiteral("journal: %1").arg(warning));
    // Once the event loop runs: the broker client and the line are set up by
    // then. Only what the journal held now: a command taken meanwhile is queued.
    std::vector<CommandJournal::Entry> entries;
    for (const auto& [seq, entry] : m_journal.waiting())
        entries.push_back(entry);
    QMetaObject::invokeMethod(
        this, [this, entries = std::move(entries)] { resumeJournal(entries); }, Qt::QueuedConnection);
    return true;
}

// The commands taken before a restart and not finished run first, in the order
// they were taken; one that no longer passes its checks is answered as refused.
void Gateway::resumeJournal(const std::vector<CommandJournal::Entry>& entries)
{
    if (!entries.empty())
        m_log(QStringLiteral("journal: %1 command(s) taken before the restart run now").arg(entries.size()));
    for (const CommandJournal::Entry& entry : entries) {
        const ParsedCommand parsed =
            m_parser.parse(m_parser.commandTopic(entry.signId), entry.payload, CommandParser::Source::Journal);
        // Damage may have taken the record of its end: it may have run and been
        // answered, and running it again could put back an older price.
        const QString refusal =
            !entry.damage.isEmpty()
                ? QStringLiteral(
                      "not run: %1, so it may have run and been answered already; publish it again "
                      "with a new request_id if it is still wanted")
                      .arg(entry.damage)
                : parsed.refusal;
        if (!parsed.command || !entry.damage.isEmpty()) {
            answer(entry.seq, entry.signId,
                   refuse({}, parsed.op, parsed.requestId, entry.signId, refusal, false));
            continue;
        }
        enqueue({*parsed.command, {}, entry.seq, entry.received}, false);
    }
    for (int signId : m_schedule.signs())
        publishSchedule(signId);
    startNext();
}

// A command's last answer leaves the journal before it is published: a result
// published is never followed by the command running again.
void Gateway::answer(qint64 seq, int signId, const QByteArray& payload)
{
    m_answers.finish(seq, signId, payload);
}

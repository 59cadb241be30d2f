/*
 * Decides for the signs of one line which to read back next, when, and which to write again. The
 * states live in the SignMemory: wrote() and readBack() pass events on to a sign's state, due()
 * and msUntilDue() work out the schedule from it, and updateAttention() applies the rules as time
 * passes. Sending is left to the caller, who runs the jobs heal() returns and reports the outcomes
 * back.
 */
#include "signwatch.h"

SignWatch::SignWatch(SignMemory& memory, QString line, Settings settings)
    : m_memory(memory), m_line(std::move(line)), m_settings(settings)
{ }

// Sets the start only once, so a sign already in the memory keeps its first time, from which
// staleness is counted.
void SignWatch::watch(int signId, const QDateTime& now)
{
    SignState& state = m_memory.state(m_line, signId);
    if (!state.watchedSince.isValid())
        state.watchedSince = now;
}

// Each ID returned has an entry in the memory; due(), msUntilDue() and report() rely on that when
// they use sign() without a null check.
QList<int> SignWatch::watched() const
{
    QList<int> ids;
    for (int id : m_memory.signIds(m_line)) {
        if (isWatched(id))
            ids << id;
    }
    return ids;
}

// Every sign the memory knows counts: it answered, or took a send.
bool SignWatch::isWatched(int signId) const
{
    return m_memory.sign(m_line, signId) != nullptr;
}

std::optional<QDateTime> SignWatch::dueAt(const SignState& state, const QDateTime& now) const
{
    // A sign never read back is due at once, ranked by how long it has been watched. Both returns
    // give a time, which msUntilDue() relies on.
    if (!state.lastReadBack)
        return state.watchedSince.isValid() ? std::min(state.watchedSince, now) : now;
    // A wall clock set back does not hold a sign off for the time it jumped.
    return std::min(*state.lastReadBack, now).addMSecs(m_settings.periodMs);
}

std::optional<int> SignWatch::due(const QDateTime& now) const
{
    if (!readsBack())
        return std::nullopt;
    std::optional<int> first;
    QDateTime firstAt;
    for (int id : watched()) {
        const std::optional<QDateTime> at = dueAt(m_memory.sign(m_line, id)->state, now);
        // The longest overdue sign wins, so none is passed over for good; on a tie the first in
        // the list stays.
        if (at && *at <= now && (!first || *at < firstAt)) {
            first = id;
            firstAt = *at;
        }
    }
    return first;
}

std::optional<qint64> SignWatch::msUntilDue(const QDateTime& now) const
{
    if (!readsBack())
        return std::nullopt;
    std::optional<qint64> soonest;
    for (int id : watched()) {
        const std::optional<QDateTime> at = dueAt(m_memory.sign(m_line, id)->state, now);
        // An overdue sign counts as 0, never as a negative wait.
        const qint64 ms = std::max<qint64>(0, now.msecsTo(*at));
        if (!soonest || ms < *soonest)
            soonest = ms;
    }
    return soonest;
}

void SignWatch::wrote(int signId, const ReadBack::ExpectedLines& lines, const QString& requestId,
                      const QString& by, const QDateTime& now)
{
    watch(signId, now);
    m_memory.state(m_line, signId).wrote(lines, requestId, by, now);
}

void SignWatch::readBack(int signId, const std::optional<Protocol::SystemData>& reply, const QDateTime& now)
{
    watch(signId, now);
    m_memory.state(m_line, signId).readBack(reply, now);
}

// Has to be called as time passes too, not only after a read-back: a sign turns stale without any
// event.
QList<int> SignWatch::updateAttention(const QDateTime& now)
{
    QList<int> changed;
    for (int id : watched()) {
        if (m_memory.state(m_line, id).updateAttention(now, m_settings.periodMs))
            changed << id;
    }
    return changed;
}

QList<JobRequest> SignWatch::heal(int signId, const QDateTime& now)
{
    if (!m_settings.heal || !isWatched(signId))
        return {};
    SignState& state = m_memory.state(m_line, signId);
    // Only a version the sign once showed is written again. A non-empty differences() also
    // guarantees that reported is set, which the loop below dereferences.
    if (!state.desired || !state.desired->confirmedAt || state.differences().isEmpty())
        return {};
    // With an interval of 600000 ms, a heal 240000 ms ago blocks this one. A last heal later than
    // now, after the clock was set back, does not block.
    if (state.lastHeal && state.lastHeal->msecsTo(now) < m_settings.healIntervalMs && *state.lastHeal <= now)
        return {};
    // Counted when the jobs are made, so a heal that fails also waits out the interval.
    state.lastHeal = now;
    const ReadBack::ExpectedLines& desired = state.desired->lines;
    QList<JobRequest> jobs;
    JobRequest formats;
    formats.job = SignJob::sjDownloadFormats;
    formats.signId = signId;
    bool anyFormat = false;
    JobRequest values;
    values.job = SignJob::sjSendValues;
    values.signId = signId;
    values.readBack = true;
    for (int n = 0; n < kLineCount; ++n) {
        anyFormat = anyFormat || desired[n].format;
        // The job carries six formats, so a line without a desired one gets the format the sign
        // last showed and keeps it.
        formats.formats[n] = desired[n].format.value_or(state.reported->shown.formats[n]);
        values.values[n] = desired[n].value;
        values.fittedFormats[n] = desired[n].format;
    }
    // Formats go first: the values are fitted to them, and a session sends no values to a sign
    // that has other formats.
    if (anyFormat)
        jobs << formats;
    jobs << values;
    return jobs;
}

QList<SignWatch::Report> SignWatch::report() const
{
    QList<Report> reports;
    for (int id : watched()) {
        const SignState& state = m_memory.sign(m_line, id)->state;
        reports << Report{id, state.attention, state.attentionSince, state.lastConfirmed};
    }
    return reports;
}

// Null for a sign the memory does not know; otherwise it points at the memory's own state, not a
// copy.
const SignState* SignWatch::state(int signId) const
{
    const SignMemory::Sign* sign = m_memory.sign(m_line, signId);
    return sign ? &sign->state : nullptr;
}

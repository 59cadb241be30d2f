/*
 * Keeps waiting commands in a map sorted by time and then seq, so the first entry is the next to
 * run. tick() takes from that front whatever is due, and nextTickMs() reads the same front to say
 * how long the caller may sleep; both need the same leadMs to agree. Cancelling removes an entry,
 * while the listing and the sign set only read.
 */
#include "schedule.h"

#include "orderedjson.h"
#include "rfc3339.h"

#include <QJsonArray>

Schedule::Schedule(std::function<QDateTime()> now) : m_now(std::move(now)) { }

void Schedule::add(Entry entry)
{
    // A command without "at" is filed under the time it was received. The key is built before the
    // entry is moved away.
    const Key key{entry.command.at.value_or(entry.received).toMSecsSinceEpoch(), entry.seq};
    m_entries.insert_or_assign(key, std::move(entry));
}

std::optional<Schedule::Entry> Schedule::cancel(int signId, const QString& requestId)
{
    // The map is sorted by time, not by id, so this walks it in run order and takes the first
    // match.
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (it->second.command.signId == signId && it->second.command.requestId == requestId) {
            Entry entry = std::move(it->second);
            m_entries.erase(it);
            return entry;
        }
    }
    return std::nullopt;
}

std::vector<Schedule::Entry> Schedule::tick(int leadMs)
{
    // The clock is read once for the whole batch. With leadMs 2000 at 10:00:00.000, entries up to
    // and including 10:00:02.000 are due.
    const qint64 dueBy = m_now().toMSecsSinceEpoch() + leadMs;
    std::vector<Entry> due;
    while (!m_entries.empty() && m_entries.begin()->first.first <= dueBy) {
        due.push_back(std::move(m_entries.begin()->second));
        m_entries.erase(m_entries.begin());
    }
    return due;
}

std::optional<int> Schedule::nextTickMs(int leadMs) const
{
    if (m_entries.empty())
        return std::nullopt;
    const qint64 untilDue = m_entries.begin()->first.first - leadMs - m_now().toMSecsSinceEpoch();
    // An overdue entry gives 0, one due in 250 ms gives 250, one an hour away gives 1000. Clamping
    // comes before the cast because a distant time in ms would not fit an int.
    return int(std::clamp<qint64>(untilDue, 0, kMaxWaitMs));
}

std::optional<QDateTime> Schedule::nextAt() const
{
    if (m_entries.empty())
        return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(m_entries.begin()->first.first);
}

std::set<int> Schedule::signs() const
{
    std::set<int> ids;
    for (const auto& [key, entry] : m_entries)
        ids.insert(entry.command.signId);
    return ids;
}

QByteArray Schedule::listing(int signId) const
{
    // Each item keeps its keys in order, so the list is written out by hand.
    QByteArrayList items;
    for (const auto& [key, entry] : m_entries) {
        const SignCommand& command = entry.command;
        if (command.signId != signId)
            continue;
        OrderedJson item;
        item.add("request_id", command.requestId.value_or(QString()))
            .add("op", SignCommand::opName(command.op))
            .add("at", Rfc3339::format(command.at.value_or(entry.received)));
        if (command.op == SignCommand::Op::Send) {
            QJsonArray values;
            // A line without a value is listed as null, so the later values keep their line
            // positions.
            for (const std::optional<QString>& value : command.values)
                values.append(value ? QJsonValue(*value) : QJsonValue());
            item.add("values", values);
        }
        if (command.priceSet)
            item.add("name", command.priceSet->name);
        items.append(item.toJson());
    }
    return "{\"pending\":[" + items.join(',') + "]}";
}

#pragma once

#include "signcommand.h"

#include <QByteArray>
#include <QDateTime>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

// The commands that wait for their time ("at"), in the order they run: by
// time, and in the order they were taken for the same time.
//
// Plain: the gateway's timer calls tick(), which hands out what has come due by
// the injected wall clock. Times are absolute, so a jump of the wall clock (NTP,
// a changed time zone) only changes what tick() finds due: a command leaves the
// schedule when it is handed out and is never handed out twice. The timer waits
// at most kMaxWaitMs, so a jump is noticed within that.
class Schedule {
public:
    static constexpr int kMaxWaitMs = 1000;

    struct Entry {
        qint64 seq = 0; // the order it was taken in (the journal's)
        SignCommand command;
        QDateTime received;
    };

    explicit Schedule(std::function<QDateTime()> now);

    void add(Entry entry);
    // The waiting command of that sign and request id, taken out; nothing when
    // there is none.
    std::optional<Entry> cancel(int signId, const QString& requestId);
    // What has come due, in run order; it leaves the schedule. leadMs: how long
    // before its time a command is due (the pause before a message is written,
    // so that the message goes out on time).
    std::vector<Entry> tick(int leadMs = 0);
    // How long the timer may wait before the next tick(); nothing when nothing waits.
    std::optional<int> nextTickMs(int leadMs = 0) const;

    // The time of the first command to run; nothing when nothing waits.
    std::optional<QDateTime> nextAt() const;

    bool isEmpty() const { return m_entries.empty(); }
    qsizetype size() const { return qsizetype(m_entries.size()); }
    std::set<int> signs() const;
    // Retained on balo/<site>/sign/<id>/schedule:
    // {"pending":[{"request_id":"r1","op":"send","at":"2026-12-17T06:00:00+01:00","values":["1.239",null,...]}]}
    // in run order; "values" for a send only, "name" for a price set (on
    // balo/<site>/priceset/schedule); {"pending":[]} when none.
    QByteArray listing(int signId) const;

private:
    using Key = std::pair<qint64, qint64>; // the time in ms since the epoch, the seq

    std::function<QDateTime()> m_now;
    std::map<Key, Entry> m_entries;
};

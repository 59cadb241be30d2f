#pragma once

#include <QtGlobal>

#include <deque>
#include <map>
#include <utility>

// The order in which the commands taken run. A command whose time ("at") has
// come runs next, ahead of every command without a time, however long those
// have waited: its time is a promise, theirs is "as soon as may be". When
// several are due at once they run by their time, and in the order they were
// taken for the same time. The commands without a time follow, in the order
// they were taken.
template <typename T> class DueFirstQueue {
public:
    // A command whose time has come: dueMs is its time (ms since the epoch),
    // seq the order it was taken in.
    void pushDue(qint64 dueMs, qint64 seq, T item) { m_due.insert_or_assign({dueMs, seq}, std::move(item)); }
    // A command without a time.
    void push(T item) { m_plain.push_back(std::move(item)); }

    bool empty() const { return m_due.empty() && m_plain.empty(); }
    qsizetype size() const { return qsizetype(m_due.size() + m_plain.size()); }
    T& front() { return m_due.empty() ? m_plain.front() : m_due.begin()->second; }
    void popFront()
    {
        if (m_due.empty())
            m_plain.pop_front();
        else
            m_due.erase(m_due.begin());
    }

private:
    std::map<std::pair<qint64, qint64>, T> m_due;
    std::deque<T> m_plain;
};

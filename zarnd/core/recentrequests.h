#pragma once

#include <QSet>
#include <QString>

#include <deque>

// The request ids of the last commands taken, so that a command the broker
// delivers again (after a lost acknowledgement, say) is not carried out twice.
// An id counts per sign: the same id for two signs is two commands.
class RecentRequests {
public:
    static constexpr int kRemembered = 1000;

    // True when (signId, requestId) is among the last kRemembered; otherwise
    // remembers it, forgetting the oldest beyond that.
    bool seenBefore(int signId, const QString& requestId);
    int size() const { return int(m_order.size()); }

private:
    std::deque<QString> m_order;
    QSet<QString> m_known;
};

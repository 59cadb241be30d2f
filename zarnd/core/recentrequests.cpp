/*
 * Remembers recent keys in a set for lookup and a deque for age, changed together so the oldest
 * can go.
 */
#include "recentrequests.h"

bool RecentRequests::seenBefore(int signId, const QString& requestId)
{
    const QString key = QString::number(signId) + QLatin1Char('/') + requestId;
    if (m_known.contains(key))
        return true;
    m_known.insert(key);
    m_order.push_back(key);
    if (m_order.size() > size_t(kRemembered)) {
        m_known.remove(m_order.front());
        m_order.pop_front();
    }
    return false;
}

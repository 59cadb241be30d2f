/*
 * Keeps a growing wait per user name and per address in one map, where the prefixes u: and a: keep
 * equal texts apart; the longer wait counts.
 */
#include "loginthrottle.h"

int LoginThrottle::waitFor(const QString& key, const QDateTime& now) const
{
    const auto found = m_records.find(key);
    if (found == m_records.end())
        return 0;
    const qint64 ms = now.msecsTo(found->second.notBefore);
    // Rounds up, so that 1 ms left still counts as 1 s.
    return ms <= 0 ? 0 : int((ms + 999) / 1000);
}

int LoginThrottle::waitSeconds(const QString& user, const QString& address, const QDateTime& now) const
{
    return qMax(waitFor(userKey(user), now), waitFor(addressKey(address), now));
}

void LoginThrottle::fail(const QString& key, const QDateTime& now)
{
    Record& record = m_records[key];
    ++record.failures;
    int wait = kFirstWaitSeconds;
    // Failures 1, 2 and 3 give 1, 2 and 4 s; the ninth gives 256, the tenth 512, cut to 300.
    // Stopping there keeps wait from overflowing.
    for (int i = 1; i < record.failures && wait < kMaxWaitSeconds; ++i)
        wait *= 2;
    record.notBefore = now.addSecs(qMin(wait, kMaxWaitSeconds));
}

void LoginThrottle::failed(const QString& user, const QString& address, const QDateTime& now)
{
    fail(userKey(user), now);
    fail(addressKey(address), now);
}

void LoginThrottle::succeeded(const QString& user, const QString& address)
{
    m_records.erase(userKey(user));
    m_records.erase(addressKey(address));
}

void LoginThrottle::tick(const QDateTime& now)
{
    std::erase_if(m_records, [&](const auto& entry) {
        return entry.second.notBefore.secsTo(now) > kForgetAfterSeconds;
    });
}

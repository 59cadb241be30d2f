/*
 * Keeps failure records in one map under two kinds of key, user with address and address alone,
 * and works out from them how long the next try must wait. A caller asks hold() first, calls
 * begin() when the try may go on, and finish() with the same user and address once the outcome is
 * known. begin() saves the earlier records, so that finish() can put them back after an unanswered
 * try.
 */
#include "loginthrottle.h"

int LoginThrottle::waitFor(const QString& key, const QDateTime& now) const
{
    const auto found = m_records.find(key);
    if (found == m_records.end())
        return 0;
    const qint64 ms = now.msecsTo(found->second.notBefore);
    // Rounded up, so that 1 ms left still gives 1 s and a running wait is not reported as 0.
    return ms <= 0 ? 0 : int((ms + 999) / 1000);
}

std::optional<LoginThrottle::Hold> LoginThrottle::hold(const QString& user, const QString& address,
                                                       const QDateTime& now) const
{
    const bool underWay = m_underWay.contains(userKey(user)) || m_underWay.contains(addressKey(address));
    const int seconds = qMax(waitFor(pairKey(user, address), now), waitFor(addressKey(address), now));
    if (!underWay && seconds == 0)
        return std::nullopt;
    return Hold{qMax(seconds, underWay ? kFirstWaitSeconds : 0), underWay};
}

std::optional<LoginThrottle::Record> LoginThrottle::fail(const QString& key, const QDateTime& now)
{
    const auto found = m_records.find(key);
    std::optional<Record> before;
    if (found != m_records.end())
        before = found->second;
    Record& record = m_records[key];
    ++record.failures;
    // Doubles once for each earlier failure: the third gives 4 s, the ninth 256 s, and the tenth
    // reaches 512 s and is cut to 300. Stopping at the bound also keeps wait from overflowing.
    int wait = kFirstWaitSeconds;
    for (int i = 1; i < record.failures && wait < kMaxWaitSeconds; ++i)
        wait *= 2;
    record.notBefore = now.addSecs(qMin(wait, kMaxWaitSeconds));
    return before;
}

void LoginThrottle::restore(const QString& key, const std::optional<Record>& record)
{
    if (record)
        m_records[key] = *record;
    else
        m_records.erase(key);
}

void LoginThrottle::begin(const QString& user, const QString& address, const QDateTime& now)
{
    m_underWay.insert(userKey(user));
    m_underWay.insert(addressKey(address));
    m_countedAt[pairKey(user, address)] = Before{fail(pairKey(user, address), now), fail(addressKey(address), now)};
}

void LoginThrottle::finish(const QString& user, const QString& address, Outcome outcome)
{
    m_underWay.erase(userKey(user));
    m_underWay.erase(addressKey(address));
    const QString pair = pairKey(user, address);
    // Without a matching begin() there is nothing to settle, so a second finish() changes no
    // record.
    const auto counted = m_countedAt.find(pair);
    if (counted == m_countedAt.end())
        return;
    const Before before = counted->second;
    m_countedAt.erase(counted);
    switch (outcome) {
    case Outcome::SignedIn:
        m_records.erase(pair);
        m_records.erase(addressKey(address));
        break;
    case Outcome::Refused:
        break;
    case Outcome::Unanswered:
        restore(pair, before.pair);
        restore(addressKey(address), before.address);
        break;
    }
}

void LoginThrottle::tick(const QDateTime& now)
{
    // secsTo() is negative while a wait still runs, so such a record stays.
    std::erase_if(m_records, [&](const auto& entry) {
        return !m_countedAt.contains(entry.first) && entry.second.notBefore.secsTo(now) > kForgetAfterSeconds;
    });
}

#pragma once

#include <QDateTime>
#include <QString>

#include <map>
#include <optional>
#include <set>

// Slows down guessing at the sign-in. After a failed sign-in, the same user
// name from the same client address, and any sign-in from that address, must
// wait before the next try: 1 s after the first failure, doubling with each
// further one up to 5 minutes. Failures are kept per user and address, so that
// someone elsewhere cannot hold a user back by failing as them.
//
// A sign-in counts as failed from the moment it starts (begin()) until it is
// finished: tries sent together cannot all reach the broker before the first
// answer. Only one sign-in of a user name, and one from an address, is under
// way at a time. A try during a wait, or while another is under way, is turned
// away without asking the broker.
class LoginThrottle {
public:
    static constexpr int kFirstWaitSeconds = 1;
    static constexpr int kMaxWaitSeconds = 300;
    // Records are forgotten this long after their wait ended.
    static constexpr int kForgetAfterSeconds = 3600;

    enum class Outcome {
        SignedIn,   // clears the records of the user at that address, and of the address
        Refused,    // the broker said no: the failure stands
        Unanswered, // the broker could not be asked: the failure is taken back
    };
    struct Hold {
        int seconds = 0;       // until the next try may be made
        bool underWay = false; // another sign-in of the user or from the address is not finished
    };

    // Why user may not try from address now; nullopt: they may.
    std::optional<Hold> hold(const QString& user, const QString& address, const QDateTime& now) const;
    // A sign-in starts: it counts as failed until finish().
    void begin(const QString& user, const QString& address, const QDateTime& now);
    void finish(const QString& user, const QString& address, Outcome outcome);
    // Forgets the records whose wait ended long ago.
    void tick(const QDateTime& now);
    qsizetype size() const { return qsizetype(m_records.size()); }

private:
    struct Record {
        int failures = 0;
        QDateTime notBefore;
    };
    // The records as they were before a sign-in under way was counted.
    struct Before {
        std::optional<Record> pair;
        std::optional<Record> address;
    };
    static QString pairKey(const QString& user, const QString& address)
    {
        // A user name holds no control character, so the line feed cannot be part of one.
        return QStringLiteral("p:") + user + QLatin1Char('\n') + address;
    }
    static QString userKey(const QString& user) { return QStringLiteral("u:") + user; }
    static QString addressKey(const QString& address) { return QStringLiteral("a:") + address; }
    int waitFor(const QString& key, const QDateTime& now) const;
    std::optional<Record> fail(const QString& key, const QDateTime& now);
    void restore(const QString& key, const std::optional<Record>& record);

    std::map<QString, Record> m_records;
    std::set<QString> m_underWay;          // user and address keys
    std::map<QString, Before> m_countedAt; // by pair key
};

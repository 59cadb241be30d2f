#pragma once

#include <QDateTime>
#include <QString>

#include <map>

// Slows down guessing at the sign-in: after a failed sign-in, the same user
// name and the same client address must each wait before the next try, 1 s
// after the first failure, doubling with each further one up to 5 minutes. A
// try during the wait is turned away without asking the broker. A successful
// sign-in clears the user's and the address's record.
class LoginThrottle {
public:
    static constexpr int kFirstWaitSeconds = 1;
    static constexpr int kMaxWaitSeconds = 300;
    // Records are forgotten this long after their wait ended.
    static constexpr int kForgetAfterSeconds = 3600;

    // Seconds left before user may try again from address; 0: now.
    int waitSeconds(const QString& user, const QString& address, const QDateTime& now) const;
    void failed(const QString& user, const QString& address, const QDateTime& now);
    void succeeded(const QString& user, const QString& address);
    // Forgets the records whose wait ended long ago.
    void tick(const QDateTime& now);
    qsizetype size() const { return qsizetype(m_records.size()); }

private:
    struct Record {
        int failures = 0;
        QDateTime notBefore;
    };
    static QString userKey(const QString& user) { return QStringLiteral("u:") + user; }
    static QString addressKey(const QString& address) { return QStringLiteral("a:") + address; }
    int waitFor(const QString& key, const QDateTime& now) const;
    void fail(const QString& key, const QDateTime& now);

    std::map<QString, Record> m_records;
};

#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <map>

// The signed-in sessions: a random token each, handed to the browser in a
// cookie, and the user it belongs to. Only a hash of each token is kept, so
// the table does not hold what would let someone in. A session ends after
// idleSeconds without a request, unless a page of it is open: a board on the
// wall stays signed in while it shows. Every session ends lifetimeSeconds
// after its sign-in, open pages or not.
class SessionTable {
public:
    static constexpr int kMaxSessionsPerUser = 16;
    static constexpr int kMaxPagesPerSession = 8;

    struct Session {
        QString user;
        QDateTime lastUsed;
        int openPages = 0;
        QDateTime opened;
    };

    SessionTable(int idleSeconds, int lifetimeSeconds)
        : m_idleSeconds(idleSeconds), m_lifetimeSeconds(lifetimeSeconds)
    { }

    // A new session for user; returns its token (43 characters, URL-safe).
    QString open(const QString& user, const QDateTime& now);
    // The session of token, its idle time restarted; nullptr when there is none
    // or it has expired.
    Session* use(const QString& token, const QDateTime& now);
    // The key a session is known by elsewhere (the hash of its token).
    static QByteArray keyOf(const QString& token);
    Session* byKey(const QByteArray& key);
    const Session* byKey(const QByteArray& key) const;
    void close(const QByteArray& key) { m_sessions.erase(key); }
    // Removes the sessions idle for too long or past their lifetime; returns
    // their keys.
    QList<QByteArray> expire(const QDateTime& now);
    // The sessions past their lifetime (still in the table).
    QList<QByteArray> outlived(const QDateTime& now) const;
    qsizetype size() const { return qsizetype(m_sessions.size()); }
    int idleSeconds() const { return m_idleSeconds; }
    QDateTime endOf(const Session& session) const { return session.opened.addSecs(m_lifetimeSeconds); }
    // How many sessions user has, and the key of the one without an open page
    // that was used least recently (empty: every one has a page open).
    qsizetype countOf(const QString& user) const;
    QByteArray leastRecentlyUsedWithoutPage(const QString& user) const;

private:
    bool expired(const Session& session, const QDateTime& now) const;

    int m_idleSeconds;
    int m_lifetimeSeconds;
    std::map<QByteArray, Session> m_sessions;
};

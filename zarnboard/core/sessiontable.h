#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <map>

// The signed-in sessions: a random token each, handed to the browser in a
// cookie, and the user it belongs to. Only a hash of each token is kept, so
// the table does not hold what would let someone in. A session ends after
// idleSeconds without a request, unless a page of it is open: a board on the
// wall stays signed in while it shows.
class SessionTable {
public:
    struct Session {
        QString user;
        QDateTime lastUsed;
        int openPages = 0;
    };

    explicit SessionTable(int idleSeconds) : m_idleSeconds(idleSeconds) { }

    // A new session for user; returns its token (43 characters, URL-safe).
    QString open(const QString& user, const QDateTime& now);
    // The session of token, its idle time restarted; nullptr when there is none
    // or it has expired.
    Session* use(const QString& token, const QDateTime& now);
    // The key a session is known by elsewhere (the hash of its token).
    static QByteArray keyOf(const QString& token);
    Session* byKey(const QByteArray& key);
    void close(const QByteArray& key) { m_sessions.erase(key); }
    // Removes the sessions idle for too long; returns their keys.
    QList<QByteArray> expire(const QDateTime& now);
    qsizetype size() const { return qsizetype(m_sessions.size()); }
    int idleSeconds() const { return m_idleSeconds; }

private:
    bool expired(const Session& session, const QDateTime& now) const;

    int m_idleSeconds;
    std::map<QByteArray, Session> m_sessions;
};

#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

// The board's rules for HTTP, in one place: the headers every response
// carries, the session cookie, which Origin may talk to the board, and the
// reading of request heads and sign-in forms.
namespace HttpPolicy {

using Headers = QList<QPair<QByteArray, QByteArray>>;

inline constexpr char kCookieName[] = "zarnboard_session";
// Under HTTPS the cookie's name carries this prefix: browsers then take it only
// with Secure and Path=/ and without Domain, so no other host can set it.
inline constexpr char kSecureCookiePrefix[] = "__Host-";
inline constexpr qsizetype kMaxHeadBytes = 16 * 1024;
// A body's bound for a sign-in form and any request but commands (whose
// bound is CommandPlanner::kMaxBodyBytes).
inline constexpr qsizetype kMaxSmallBodyBytes = 8 * 1024;

// What one connection, and all of them, may hold on to.
struct ConnectionLimits {
    int headTimeoutMs = 10000; // from a head's first byte (or the connection) to its end
    int bodyTimeoutMs = 30000; // from the end of a head to the end of its body
    int idleTimeoutMs = 30000; // between requests, with nothing read or written
    int maxPerAddress = 32;    // open connections from one client address
    int maxTotal = 512;        // open connections in all, pages included
    // A page that has not taken this much of what it was sent is closed.
    qint64 maxPageBacklogBytes = 8 * 1024 * 1024;
};

// Scripts, styles and connections from the board itself only, no inline
// script or style, no frames, no plug-ins, forms post back to the board only.
QByteArray contentSecurityPolicy();
// Every response's security headers; https adds Strict-Transport-Security.
Headers securityHeaders(bool https);

// The session cookie's name: with the __Host- prefix when secure.
QByteArray cookieName(bool secure);
// Set-Cookie for a new session: HttpOnly, SameSite=Strict, Secure and the
// __Host- prefix under HTTPS.
QByteArray sessionCookie(const QString& token, bool secure);
// Set-Cookie that removes the session cookie.
QByteArray clearedCookie(bool secure);
// The session token in a Cookie header; empty when there is none.
QString sessionToken(const QByteArray& cookieHeader, bool secure);

// Whether a request whose Origin header is origin (empty: none sent) may act:
// only the page's origins ("https://board.example.com"), never one that the
// request names itself in its Host header.
bool originAllowed(const QByteArray& origin, const QStringList& allowed);

// The address a request comes from: the peer's, unless the peer is one of the
// trusted proxies, which name the client in X-Forwarded-For (the last address
// there that is not itself a trusted proxy).
QString clientAddress(const QString& peer, const QByteArray& forwardedFor, const QStringList& trustedProxies);

// A request head (up to and without the blank line): its path and one header.
struct RequestHead {
    QByteArray method;
    QByteArray path; // without the query
    QByteArray header(const QByteArray& name) const;
    // Every header of that name, in order.
    Headers all(const QByteArray& name) const;
    // Upgrade: websocket with Connection: upgrade, as Qt HTTP Server reads it.
    bool isWebSocketUpgrade() const;
    Headers headers;
};
// Refuses a malformed request line, a header line without a name that is a
// token, and a folded header (a line that starts with a space or a tab).
std::optional<RequestHead> parseHead(const QByteArray& head);
// The largest body that request may have.
qsizetype maxBodyBytes(const RequestHead& head);

// The fields of an application/x-www-form-urlencoded body.
struct LoginForm {
    QString user;
    QString password;
};
// Refuses an empty or over-long user name or password, and either with a
// control character (a NUL would cut the name short on its way to the broker).
std::optional<LoginForm> parseLoginForm(const QByteArray& body, QString* refusal);

} // namespace HttpPolicy

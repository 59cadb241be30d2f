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
inline constexpr qsizetype kMaxHeadBytes = 16 * 1024;

// Scripts, styles and connections from the board itself only, no inline
// script or style, no frames, no plug-ins, forms post back to the board only.
QByteArray contentSecurityPolicy();
// Every response's security headers; https adds Strict-Transport-Security.
Headers securityHeaders(bool https);

// Set-Cookie for a new session: HttpOnly, SameSite=Strict, Secure under HTTPS.
QByteArray sessionCookie(const QString& token, bool secure);
// Set-Cookie that removes the session cookie.
QByteArray clearedCookie(bool secure);
// The session token in a Cookie header; empty when there is none.
QString sessionToken(const QByteArray& cookieHeader);

// Whether a request whose Origin header is origin (empty: none sent) may act.
// allowed: the configured origins ("https://board.example.com"); when empty,
// only the board's own origin, built from the Host header and the scheme.
bool originAllowed(const QByteArray& origin, const QByteArray& host, bool https, const QStringList& allowed);

// A request head (up to and without the blank line): its path and one header.
struct RequestHead {
    QByteArray method;
    QByteArray path; // without the query
    QByteArray header(const QByteArray& name) const;
    bool isWebSocketUpgrade() const;
    Headers headers;
};
std::optional<RequestHead> parseHead(const QByteArray& head);

// The fields of an application/x-www-form-urlencoded body.
struct LoginForm {
    QString user;
    QString password;
};
std::optional<LoginForm> parseLoginForm(const QByteArray& body, QString* refusal);

} // namespace HttpPolicy

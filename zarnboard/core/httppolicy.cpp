/*
 * Decides what the board sends and accepts at the HTTP level, in functions that keep no state
 * between calls. For requests, parseHead() yields a RequestHead, whose header() can supply the
 * Cookie and Origin texts that sessionToken() and originAllowed() work on. For responses, the
 * other functions build the security headers and the cookie texts.
 */
#include "httppolicy.h"

#include <QUrl>
#include <QUrlQuery>

namespace HttpPolicy {

namespace {

constexpr qsizetype kMaxUserLength = 256;
constexpr qsizetype kMaxPasswordLength = 1024;

QByteArray trimmed(const QByteArray& text)
{
    return text.trimmed();
}

} // namespace

QByteArray contentSecurityPolicy()
{
    // form-action, frame-ancestors and base-uri do not fall back to default-src, so each has to be
    // named.
    return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
           "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";
}

Headers securityHeaders(bool https)
{
    Headers headers{{"Content-Security-Policy", contentSecurityPolicy()},
                    {"X-Content-Type-Options", "nosniff"},
                    {"X-Frame-Options", "DENY"},
                    {"Referrer-Policy", "no-referrer"},
                    {"Cross-Origin-Opener-Policy", "same-origin"},
                    {"Cache-Control", "no-store"}};
    if (https)
        headers.emplaceBack("Strict-Transport-Security", "max-age=31536000");
    return headers;
}

QByteArray sessionCookie(const QString& token, bool secure)
{
    return QByteArray(kCookieName) + '=' + token.toLatin1() + "; Path=/; HttpOnly; SameSite=Strict"
           + (secure ? "; Secure" : "");
}

QByteArray clearedCookie(bool secure)
{
    // Path repeats that of sessionCookie(): a browser replaces a cookie only when name, domain and
    // path agree, and Max-Age=0 then deletes it.
    return QByteArray(kCookieName) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict"
           + (secure ? "; Secure" : "");
}

QString sessionToken(const QByteArray& cookieHeader)
{
    for (const QByteArray& pair : cookieHeader.split(';')) {
        const qsizetype equals = pair.indexOf('=');
        if (equals > 0 && trimmed(pair.left(equals)) == kCookieName)
            return QString::fromLatin1(trimmed(pair.mid(equals + 1)));
    }
    return {};
}

bool originAllowed(const QByteArray& origin, const QByteArray& host, bool https, const QStringList& allowed)
{
    if (origin.isEmpty())
        return true; // not a browser's cross-site request: browsers always send it there
    const QString given = QString::fromLatin1(origin).toLower();
    // A configured list replaces the board's own origin instead of adding to it, and Host is then
    // not looked at.
    if (!allowed.isEmpty()) {
        for (const QString& entry : allowed)
            if (given == entry.toLower())
                return true;
        return false;
    }
    if (host.isEmpty())
        return false;
    // Scheme and port take part in the comparison, so with https false a page that a proxy serves
    // over HTTPS does not match and needs a configured origin.
    const QString own =
        QStringLiteral("%1://%2").arg(https ? "https" : "http", QString::fromLatin1(host).toLower());
    return given == own;
}

QByteArray RequestHead::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

bool RequestHead::isWebSocketUpgrade() const
{
    return header("Upgrade").compare("websocket", Qt::CaseInsensitive) == 0;
}

std::optional<RequestHead> parseHead(const QByteArray& head)
{
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> request = trimmed(lines.value(0)).split(' ');
    // The line is split at single spaces, so a doubled space yields a fourth part and the head is
    // refused.
    if (request.size() != 3 || !request[2].startsWith("HTTP/1."))
        return std::nullopt;
    RequestHead parsed;
    parsed.method = request[0];
    const qsizetype query = request[1].indexOf('?');
    parsed.path = query < 0 ? request[1] : request[1].left(query);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = trimmed(lines[i]);
        if (line.isEmpty())
            continue;
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            return std::nullopt;
        // Only the first colon separates, so a Host value keeps its port.
        parsed.headers.emplaceBack(trimmed(line.left(colon)), trimmed(line.mid(colon + 1)));
    }
    return parsed;
}

std::optional<LoginForm> parseLoginForm(const QByteArray& body, QString* refusal)
{
    QByteArray plusAsSpace = body;
    // A form writes a space as + and a real plus as %2B. The swap must come before decoding, or
    // real pluses would turn into spaces too: a+b%2Bc gives "a b+c".
    plusAsSpace.replace('+', ' ');
    const QUrlQuery query(QString::fromUtf8(plusAsSpace));
    LoginForm form{query.queryItemValue("user", QUrl::FullyDecoded),
                   query.queryItemValue("password", QUrl::FullyDecoded)};
    if (form.user.isEmpty() || form.password.isEmpty()) {
        *refusal = QStringLiteral("sign in with the form fields user and password");
        return std::nullopt;
    }
    if (form.user.size() > kMaxUserLength || form.password.size() > kMaxPasswordLength) {
        *refusal = QStringLiteral("the user name or password is too long");
        return std::nullopt;
    }
    return form;
}

} // namespace HttpPolicy

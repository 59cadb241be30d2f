/*
 * Answers the board's HTTP questions without keeping state: which headers and cookies go out,
 * where a request comes from, and what its head or sign-in form holds. parseHead() turns raw bytes
 * into a RequestHead, which maxBodyBytes() and the header lookups then read. The cookie functions
 * share cookieName(), so a cookie is set, found and cleared under one name only if the same secure
 * flag is passed each time.
 */
#include "httppolicy.h"

#include "commandplanner.h"

#include <QHostAddress>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

namespace HttpPolicy {

namespace {

constexpr qsizetype kMaxUserLength = 256;
constexpr qsizetype kMaxPasswordLength = 1024;

QByteArray trimmed(const QByteArray& text)
{
    return text.trimmed();
}

// A header name: RFC 9110's token characters.
bool isToken(const QByteArray& name)
{
    static const QByteArray kSymbols = "!#$%&'*+-.^_`|~";
    return !name.isEmpty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
               || kSymbols.contains(c);
    });
}

bool hasControlCharacter(const QString& text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) {
        return c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() <= 0x9f);
    });
}

// Brings an address to the one spelling QHostAddress gives it, since addresses are compared as
// text; text that is no address gives an empty string.
QString normalAddress(const QString& text)
{
    const QHostAddress address(text.trimmed());
    return address.isNull() ? QString() : address.toString();
}

} // namespace

QByteArray contentSecurityPolicy()
{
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
    // Browsers heed this header only over HTTPS; 31536000 seconds are 365 days.
    if (https)
        headers.emplaceBack("Strict-Transport-Security", "max-age=31536000");
    return headers;
}

QByteArray cookieName(bool secure)
{
    return secure ? QByteArray(kSecureCookiePrefix) + kCookieName : QByteArray(kCookieName);
}

QByteArray sessionCookie(const QString& token, bool secure)
{
    return cookieName(secure) + '=' + token.toLatin1() + "; Path=/; HttpOnly; SameSite=Strict"
           + (secure ? "; Secure" : "");
}

QByteArray clearedCookie(bool secure)
{
    // Name and Path must match those of sessionCookie(), or the browser keeps the old cookie;
    // Max-Age=0 makes it expire at once.
    return cookieName(secure) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" + (secure ? "; Secure" : "");
}

QString sessionToken(const QByteArray& cookieHeader, bool secure)
{
    const QByteArray name = cookieName(secure);
    for (const QByteArray& pair : cookieHeader.split(';')) {
        const qsizetype equals = pair.indexOf('=');
        if (equals > 0 && trimmed(pair.left(equals)) == name)
            return QString::fromLatin1(trimmed(pair.mid(equals + 1)));
    }
    return {};
}

bool originAllowed(const QByteArray& origin, const QStringList& allowed)
{
    if (origin.isEmpty())
        return true; // not a browser's cross-site request: browsers always send it there
    const QString given = QString::fromLatin1(origin);
    return std::any_of(allowed.begin(), allowed.end(),
                       [&](const QString& entry) { return given.compare(entry, Qt::CaseInsensitive) == 0; });
}

// Reads the hops from right to left, because each proxy appends the address it saw. With peer P1,
// trusted P1 and P2, and the header "X, C, P2", P2 is passed over and C is returned; X is not
// looked at, as the client could have written it. Entries of trustedProxies are compared as they
// stand, so they need the spelling normalAddress() gives.
QString clientAddress(const QString& peer, const QByteArray& forwardedFor, const QStringList& trustedProxies)
{
    QString client = normalAddress(peer);
    if (!trustedProxies.contains(client))
        return client;
    const QList<QByteArray> hops = forwardedFor.split(',');
    for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
        const QString address = normalAddress(QString::fromLatin1(*hop));
        if (address.isEmpty())
            return client; // not an address: the nearest one vouched for stands
        client = address;
        if (!trustedProxies.contains(address))
            return address;
    }
    return client;
}

// The first header of that name wins. An absent header and one with an empty value look the same
// here; all() tells them apart.
QByteArray RequestHead::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

Headers RequestHead::all(const QByteArray& name) const
{
    Headers found;
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            found.emplaceBack(key, value);
    return found;
}

bool RequestHead::isWebSocketUpgrade() const
{
    return header("Upgrade").compare("websocket", Qt::CaseInsensitive) == 0
           && header("Connection").toLower().contains("upgrade");
}

std::optional<RequestHead> parseHead(const QByteArray& head)
{
    const QList<QByteArray> lines = head.split('\n');
    // Two spaces in a row give an extra, empty part, so such a request line is refused.
    const QList<QByteArray> request = trimmed(lines.value(0)).split(' ');
    if (request.size() != 3 || !request[2].startsWith("HTTP/1."))
        return std::nullopt;
    RequestHead parsed;
    parsed.method = request[0];
    const qsizetype query = request[1].indexOf('?');
    parsed.path = query < 0 ? request[1] : request[1].left(query);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& raw = lines[i];
        // Looked for in the raw line, since trimming would hide the leading space.
        if (raw.startsWith(' ') || raw.startsWith('\t'))
            return std::nullopt;
        const QByteArray line = trimmed(raw);
        if (line.isEmpty())
            continue;
        // Only the first colon splits, so a value may hold more of them. A space before the colon
        // stays in the name and fails isToken().
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || !isToken(line.left(colon)))
            return std::nullopt;
        parsed.headers.emplaceBack(line.left(colon), trimmed(line.mid(colon + 1)));
    }
    return parsed;
}

qsizetype maxBodyBytes(const RequestHead& head)
{
    if (head.method == "POST" && head.path == "/api/commands")
        return CommandPlanner::kMaxBodyBytes;
    return kMaxSmallBodyBytes;
}

std::optional<LoginForm> parseLoginForm(const QByteArray& body, QString* refusal)
{
    // QUrlQuery leaves a plus as it is, so it is turned into a space before percent-decoding:
    // "a+b%2Bc" becomes "a b+c". Doing it afterwards would turn the decoded %2B into a space as
    // well.
    QByteArray plusAsSpace = body;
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
    // Checked on the decoded text, so that "%00" is caught too.
    if (hasControlCharacter(form.user) || hasControlCharacter(form.password)) {
        *refusal = QStringLiteral("the user name or password holds a control character");
        return std::nullopt;
    }
    return form;
}

} // namespace HttpPolicy

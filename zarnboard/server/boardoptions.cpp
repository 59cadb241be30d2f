/*
 * Turns the command line into a BoardOptions, or into an error text at the first thing that is
 * wrong. parse() walks the words once: the two flags are handled on the spot, a history option
 * goes to HistoryOptions, and every other value goes through applyValue() to its own parser. Rules
 * that join several options are checked only after that walk, so the order on the command line
 * does not matter to them. The remaining methods derive from the finished options what a caller
 * needs: the page's origins, whether cookies must be secure, warnings and the help text.
 */
#include "boardoptions.h"

#include "optiontable.h"

#include <QFileInfo>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QUrl>

namespace {

// Options that take a value, in the order --help lists them.
const ValueOption kValueOptions[] = {
    {"--listen", "ADDR:PORT", "where the board listens (default 127.0.0.1:8080)"},
    {"--broker", "URL", "mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (default mqtt://localhost:1883)"},
    {"--cafile", "FILE", "CA certificates for mqtts:// (default: the system's)"},
    {"--cert", "FILE", "the board's certificate chain (PEM): serve HTTPS"},
    {"--key", "FILE", "the private key of --cert (PEM)"},
    {"--sites", "LIST", "show only these sites, comma-separated (default: every site a user may see)"},
    {"--office", "USERS", "the users who may retire a site, comma-separated (default: office)"},
    {"--origin", "URL",
     "the page's origin when a proxy serves it, e.g. https://board.example.com (repeatable)"},
    {"--idle-timeout", "SECONDS", "end a session after this long without use (default 1800)"},
    {"--max-session-hours", "HOURS", "end every session this long after its sign-in (default 12)"},
    {"--trusted-proxy", "ADDR[,ADDR...]",
     "proxies whose X-Forwarded-For names the client (repeatable; default: none)"},
    {"--metrics", "ADDR:PORT",
     "serve Prometheus metrics on http://ADDR:PORT/metrics, e.g. 127.0.0.1:9465 (default: off; loopback "
     "only, unless --metrics-allow-remote)"},
};

// Both limits come to seven days: 604800 seconds and 168 hours. The range checks in applyValue()
// and their error texts use the same constants, so a changed limit shows in the message too.
constexpr int kMaxIdleSeconds = 7 * 24 * 3600;
constexpr int kMaxSessionHours = 7 * 24;

// Takes a literal address only, since QHostAddress resolves no names: "localhost:8080" is refused.
// Port 0 is refused as well, so the board cannot be started on a port the system picks. The
// options are written only once everything has passed.
bool parseListen(BoardOptions& options, const QString& value, QString* error)
{
    // The last colon separates the port, because an IPv6 address has colons of its own:
    // "[::1]:8080" splits into "[::1]" and "8080", and the brackets then come off, as QHostAddress
    // wants "::1". With no colon the index is -1, which the check below refuses together with an
    // empty host.
    const qsizetype colon = value.lastIndexOf(QLatin1Char(':'));
    QString host = value.left(colon);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    bool portOk = false;
    const uint port = value.mid(colon + 1).toUInt(&portOk);
    const QHostAddress address(host);
    if (colon <= 0 || !portOk || port == 0 || port > 65535 || address.isNull()) {
        *error = QStringLiteral("--listen \"%1\" is not ADDRESS:PORT, such as 127.0.0.1:8080").arg(value);
        return false;
    }
    options.listenAddress = address;
    options.listenPort = quint16(port);
    return true;
}

// Accepts a scheme, a host and an optional port; a path other than "/" is refused, because a
// browser's Origin header never carries one. Each call appends, which makes the option repeatable.
bool parseOrigin(BoardOptions& options, const QString& value, QString* error)
{
    const QUrl url(value, QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        || url.host().isEmpty() || !(url.path().isEmpty() || url.path() == QLatin1String("/"))) {
        *error = QStringLiteral("--origin \"%1\" is not http(s)://HOST[:PORT]").arg(value);
        return false;
    }
    options.origins.append(url.adjusted(QUrl::StripTrailingSlash).toString(QUrl::FullyEncoded));
    return true;
}

// Adds to the list, so repeated options accumulate. A bad entry fails the whole option even when
// earlier ones were already appended; parse() then drops the options altogether.
bool parseTrustedProxies(BoardOptions& options, const QString& value, QString* error)
{
    for (const QString& text : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QHostAddress address(text.trimmed());
        if (address.isNull()) {
            *error = QStringLiteral("--trusted-proxy \"%1\" is not an IP address").arg(text);
            return false;
        }
        // Stored as QHostAddress writes it rather than as typed, so different spellings of one
        // IPv6 address become the same text.
        options.trustedProxies.append(address.toString());
    }
    // The comma operator sets the error and yields false, so a value such as "," fails when no
    // address has been given so far.
    return !options.trustedProxies.isEmpty()
           || (*error = QStringLiteral("--trusted-proxy names no address"), false);
}

bool readableFile(const QString& path, const char* option, QString* error)
{
    if (QFileInfo(path).isReadable())
        return true;
    *error = QStringLiteral("%1: cannot read %2").arg(QLatin1String(option), path);
    return false;
}

// Expects a name that parse() has found in kValueOptions. The branches return one by one and
// whatever is left is read as --idle-timeout, so a new table entry needs its own branch here, or
// its value would be taken for seconds.
bool applyValue(BoardOptions& options, const QString& name, const QString& value, QString* error)
{
    if (name == QLatin1String("--listen"))
        return parseListen(options, value, error);
    if (name == QLatin1String("--broker")) {
        // An empty host is how a failed parse shows here; the error text is then the one
        // BrokerAddress::parse was handed to fill.
        options.broker = BrokerAddress::parse(value, error);
        return !options.broker.host.isEmpty();
    }
    if (name == QLatin1String("--cafile")) {
        options.caFile = value;
        return readableFile(value, "--cafile", error);
    }
    if (name == QLatin1String("--cert")) {
        options.certFile = value;
        return readableFile(value, "--cert", error);
    }
    if (name == QLatin1String("--key")) {
        options.keyFile = value;
        return readableFile(value, "--key", error);
    }
    if (name == QLatin1String("--sites")) {
        // Replaces the list, so the last --sites wins. Empty parts vanish ("a,,b" gives two
        // sites), but blanks around a name are kept as part of it.
        options.sites = value.split(QLatin1Char(','), Qt::SkipEmptyParts);
        for (const QString& site : options.sites) {
            // A site's name becomes one level of an MQTT topic: "/" would split it into two
            // levels, and "+" or "#" would act as wildcards in a subscription.
            if (site.contains(QLatin1Char('/')) || site.contains(QLatin1Char('+'))
                || site.contains(QLatin1Char('#'))) {
                *error = QStringLiteral("--sites: \"%1\" is not a site name (no /, + or #)").arg(site);
                return false;
            }
        }
        return !options.sites.isEmpty() || (*error = QStringLiteral("--sites names no site"), false);
    }
    if (name == QLatin1String("--office")) {
        // A value without names, such as ",", is accepted and leaves the list empty;
        // BoardServer::retire() then refuses every user.
        options.officeUsers = value.split(QLatin1Char(','), Qt::SkipEmptyParts);
        return true;
    }
    if (name == QLatin1String("--origin"))
        return parseOrigin(options, value, error);
    if (name == QLatin1String("--trusted-proxy"))
        return parseTrustedProxies(options, value, error);
    if (name == QLatin1String("--metrics")) {
        // The empty address only marks that metrics were asked for. Whether a remote address is
        // allowed depends on --metrics-allow-remote, which may come later on the command line, so
        // parse() reads metricsText after the loop.
        options.metrics = MetricsAddress{}; // checked once every option is read
        options.metricsText = value;
        return true;
    }
    bool ok = false;
    if (name == QLatin1String("--max-session-hours")) {
        options.maxSessionHours = value.toInt(&ok);
        if (!ok || options.maxSessionHours < 1 || options.maxSessionHours > kMaxSessionHours) {
            *error = QStringLiteral("--max-session-hours wants hours from 1 to %1").arg(kMaxSessionHours);
            return false;
        }
        return true;
    }
    options.idleSeconds = value.toInt(&ok);
    if (!ok || options.idleSeconds < 1 || options.idleSeconds > kMaxIdleSeconds) {
        *error = QStringLiteral("--idle-timeout wants seconds from 1 to %1").arg(kMaxIdleSeconds);
        return false;
    }
    return true;
}

bool isLoopback(const QHostAddress& address)
{
    return address.isLoopback();
}

} // namespace

// One https origin is enough, even beside http ones: behind a TLS proxy the board itself speaks
// plain HTTP while the browser is on https.
bool BoardOptions::secureCookies() const
{
    if (https())
        return true;
    for (const QString& origin : origins)
        if (origin.startsWith(QLatin1String("https://")))
            return true;
    return false;
}

QStringList BoardOptions::pageOrigins(quint16 port) const
{
    if (!origins.isEmpty())
        return origins;
    QList<QHostAddress> addresses{listenAddress};
    QStringList names;
    if (listenAddress.isLoopback())
        names << QStringLiteral("localhost");
    // A wildcard address is no host a browser would name, so it is replaced by the addresses of
    // all the machine's interfaces, plus its host name with and without the domain.
    if (listenAddress == QHostAddress::Any || listenAddress == QHostAddress::AnyIPv4
        || listenAddress == QHostAddress::AnyIPv6) {
        addresses = QNetworkInterface::allAddresses();
        names << QHostInfo::localHostName();
        if (!QHostInfo::localDomainName().isEmpty())
            names << QHostInfo::localHostName() + QLatin1Char('.') + QHostInfo::localDomainName();
    }
    for (const QHostAddress& address : addresses) {
        if (!address.scopeId().isEmpty())
            continue; // a link-local address is no host of a URL
        // An IPv6 address stands in brackets in a URL, otherwise its colons would run into the
        // port's.
        if (address.protocol() == QAbstractSocket::IPv6Protocol)
            names << QStringLiteral("[%1]").arg(address.toString());
        else
            names << address.toString();
    }
    QStringList own;
    const QString scheme = https() ? QStringLiteral("https") : QStringLiteral("http");
    // A browser leaves the scheme's own port out of an origin.
    const QString portText = port == (https() ? 443 : 80) ? QString() : QStringLiteral(":%1").arg(port);
    // Browsers write the host of an origin in lower case, while the machine's own name may hold
    // capitals.
    for (const QString& name : names)
        own << scheme + QStringLiteral("://") + name.toLower() + portText;
    return own;
}

// These do not stop the start: parse() accepts such a broker, and the caller decides where the
// texts go. The list is empty when the broker uses TLS or is on loopback.
QStringList BoardOptions::warnings() const
{
    QStringList said;
    if (!broker.tls && !broker.isLoopback())
        said << QStringLiteral("the users' passwords go to %1 unencrypted; anyone on the way can read them: "
                               "use mqtts://")
                    .arg(broker.toString());
    return said;
}

// Expects the arguments without the program's name, since the first word is already read as an
// option. On failure the half-filled options are discarded and only the error is left.
std::optional<BoardOptions> BoardOptions::parse(const QStringList& arguments, QString* error)
{
    BoardOptions options;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const OptionWord word = splitOptionWord(arguments[i]);
        const QString& name = word.name;
        QString value = word.value.value_or(QString());
        const bool inline_ = word.value.has_value();
        // A flag counts only without an attached value; with one it falls through to the table
        // lookup below, where kValueOptions does not list it.
        if (name == QLatin1String("--allow-http") && !inline_) {
            options.allowHttp = true;
            continue;
        }
        if (name == QLatin1String("--metrics-allow-remote") && !inline_) {
            options.metricsAllowRemote = true;
            continue;
        }
        const bool historyOption = findOption(HistoryOptions::table(), name);
        if (!findOption(kValueOptions, name) && !historyOption) {
            *error = QStringLiteral("unknown option \"%1\"").arg(name);
            return std::nullopt;
        }
        if (!inline_) {
            if (i + 1 >= arguments.size()) {
                *error = QStringLiteral("%1 needs a value").arg(name);
                return std::nullopt;
            }
            // The next word is taken whatever it looks like: in "--cafile --cert", "--cert"
            // becomes the file name. Advancing i keeps it from being read again as an option.
            value = arguments[++i];
        }
        if (historyOption ? !options.history.apply(name, value, error) : !applyValue(options, name, value, error))
            return std::nullopt;
    }
    if (!options.history.finish(error))
        return std::nullopt;
    // Replaces the marker left by applyValue() with the real address, now that the remote flag is
    // known. The flag without --metrics is refused rather than ignored.
    if (options.metrics) {
        options.metrics = MetricsAddress::parse(options.metricsText, options.metricsAllowRemote, error);
        if (!options.metrics)
            return std::nullopt;
    } else if (options.metricsAllowRemote) {
        *error = QStringLiteral("--metrics-allow-remote needs --metrics");
        return std::nullopt;
    }
    // The two sides differ only when exactly one of the files was given.
    if (options.certFile.isEmpty() != options.keyFile.isEmpty()) {
        *error = QStringLiteral("--cert and --key go together");
        return std::nullopt;
    }
    if (!options.https() && !options.allowHttp && !isLoopback(options.listenAddress)) {
        *error =
            QStringLiteral("without --cert the board listens on loopback only: passwords would cross the "
                           "network in clear (give --allow-http behind a TLS proxy)");
        return std::nullopt;
    }
    return options;
}

QString BoardOptions::usage()
{
    QString text = QStringLiteral(
        "Usage: zarnboard [options]\n"
        "The head office's board: every site's signs in a browser page. See zarnboard(8).\n\n");
    text += optionHelp(kValueOptions);
    text += optionHelp(HistoryOptions::table());
    // The flags take no value and so are not in the tables that optionHelp() prints; a new flag
    // needs a line here as well as its test in parse().
    text += QStringLiteral(
        "  --allow-http\n      plain HTTP on an address other than loopback (behind a TLS proxy)\n"
        "  --metrics-allow-remote\n      let --metrics listen on an address other machines reach\n"
        "  --help\n      this text\n");
    return text;
}

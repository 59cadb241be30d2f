// The broker's address as the programs take it: mqtt://HOST[:PORT] or
// mqtts://HOST[:PORT].

#include "mqttclient.h"

#include <QUrl>

namespace {

// Turns broker address text into host, port and TLS flag, and back into text. The scheme decides
// TLS, and TLS chooses the port when the address names none.
constexpr quint16 kPlainPort = 1883;
constexpr quint16 kTlsPort = 8883;

} // namespace

BrokerAddress BrokerAddress::parse(const QString& text, QString* error)
{
    // StrictMode makes malformed text an invalid URL instead of having Qt repair it.
    const QUrl url(text, QUrl::StrictMode);
    BrokerAddress address;
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("mqtt") && scheme != QLatin1String("mqtts"))) {
        *error = QStringLiteral("broker address \"%1\" is not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]")
                     .arg(text);
        return {};
    }
    if (!url.userInfo().isEmpty()) {
        *error = QStringLiteral(
            "the broker address carries a user or password; use --username and --password-file");
        return {};
    }
    if (url.host().isEmpty() || (!url.path().isEmpty() && url.path() != QLatin1String("/"))
        || url.hasQuery()) {
        *error = QStringLiteral("broker address \"%1\" is not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]")
                     .arg(text);
        return {};
    }
    address.tls = scheme == QLatin1String("mqtts");
    address.host = url.host();
    address.port = quint16(url.port(address.tls ? kTlsPort : kPlainPort));
    return address;
}

bool BrokerAddress::isLoopback() const
{
    return host == QLatin1String("localhost") || host.startsWith(QLatin1String("127."))
           || host == QLatin1String("::1");
}

QString BrokerAddress::toString() const
{
    const QString shown = host.contains(QLatin1Char(':')) ? QStringLiteral("[%1]").arg(host) : host;
    return QStringLiteral("%1://%2:%3").arg(tls ? "mqtts" : "mqtt", shown).arg(port);
}

#pragma once

#include "historyoptions.h"
#include "httppolicy.h"
#include "metricsendpoint.h"
#include "mqttclient.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <optional>

// zarnboard's command line.
struct BoardOptions {
    QHostAddress listenAddress = QHostAddress::LocalHost;
    quint16 listenPort = 8080;
    BrokerAddress broker{QStringLiteral("localhost"), 1883, false};
    QString caFile;
    QString certFile; // --cert and --key: HTTPS
    QString keyFile;
    QStringList sites;   // empty: every site the user may see
    // --office: the users who may retire a site on the page (the broker's ACL
    // must also let them clear its retained topics).
    QStringList officeUsers{QStringLiteral("office")};
    QStringList origins; // --origin: the page's origins behind a proxy
    int idleSeconds = 1800;
    int maxSessionHours = 12;
    bool allowHttp = false;     // plain HTTP on an address other than loopback
    QStringList trustedProxies; // --trusted-proxy: their X-Forwarded-For is believed
    HttpPolicy::ConnectionLimits limits;
    std::optional<MetricsAddress> metrics; // --metrics; off when not given
    QString metricsText;                   // --metrics as given
    bool metricsAllowRemote = false;       // --metrics-allow-remote
    HistoryOptions history;                // --history and the recorder's options

    bool https() const { return !certFile.isEmpty(); }
    // Cookies are marked Secure (and take the __Host- prefix) when the browser
    // reaches the board over HTTPS, directly or through a proxy named by
    // --origin.
    bool secureCookies() const;
    // The origins a page of the board has: those of --origin, else the
    // board's own listening address and port (localhost too for a loopback
    // address; every address of this machine, and its name, for a wildcard).
    QStringList pageOrigins(quint16 port) const;
    // What should be said at start (a password that crosses the network in clear).
    QStringList warnings() const;

    // Parses the arguments (without the program name); on a mistake returns
    // nothing with a one-line reason in *error.
    static std::optional<BoardOptions> parse(const QStringList& arguments, QString* error);
    static QString usage();
};

#pragma once

#include "comport.h"
#include "gateway.h"
#include "settings.h"
#include "signport.h"
#include "metricsendpoint.h"
#include "mqttclient.h"

#include <QString>
#include <QStringList>

#include <bitset>
#include <optional>

// zarnd's command line. The password is read from its file here and never taken
// from the command line.
struct GatewayOptions {
    BrokerAddress broker;
    QString caFile;
    QString username;
    QString password;
    QString passwordFile; // --password-file as given ("-": standard input)
    QString site;
    std::bitset<100> ids;
    bool idsGiven = false;        // --ids: those signs are watched from the start too
    std::optional<int> comNumber; // --port
    QString device;               // --device
    std::optional<qint32> speed;  // --speed
    bool dial = false;            // --dial [NUMBER]
    QString dialNumber;           // empty: the stored PHONE_NUMBER
    bool rs485 = false;           // --rs485: a 2-wire line that echoes
    QString stateDir;             // --state-dir; defaultStateDir() when not given
    QueueLimits limits;           // --max-queue, --max-age
    QString guardsFile = QString::fromLatin1(kDefaultGuardsFile); // --guards
    std::optional<MetricsAddress> metrics; // --metrics; off when not given
    QString metricsText;                   // --metrics as given
    bool metricsAllowRemote = false;       // --metrics-allow-remote
    qint64 watchSeconds = 600;             // --watch: each sign read back every so often; 0 off
    bool heal = false;                     // --heal: a sign that lost what it showed is written again
    // --check: check this set-up and end (see sitecheck.h). The password file
    // is then read by the check, which reports what is wrong with it.
    bool check = false;
    // The state directory was not given: it follows from the environment.
    bool stateDirDefaulted = false;

    static constexpr const char* kDefaultGuardsFile = "/etc/balo/guards.conf";

    // Parses the arguments (without the program name). On a mistake returns
    // nothing and puts a one-line reason into *error.
    static std::optional<GatewayOptions> parse(const QStringList& arguments, QString* error);
    static QString usage();
    // The unit's state directory (systemd's $STATE_DIRECTORY) when there is one,
    // otherwise ${XDG_STATE_HOME:-~/.local/state}/balo/zarnd-<site>.
    static QString defaultStateDir(const QString& site);
    // The line as the options and ZARN.INI name it: the device or COMn, the
    // speed, RS-485; the port opens when it is first used.
    void configureLine(ComPort& port, ComPortSignPort& line, const ConsoleSettings& settings) const;
    // What the options allow but should not: one sentence each, for the log.
    QStringList warnings() const;
    // Why the state directory is where it is, when that is likely a mistake:
    // XDG_STATE_HOME set to the unit's own state directory, which the default
    // then doubles (/var/lib/balo/zarnd-east/balo/zarnd-east); empty otherwise.
    QString stateDirHint() const;

    // A site name is one topic level: not empty, no "/", "+" or "#".
    static bool isValidSite(const QString& site);
};

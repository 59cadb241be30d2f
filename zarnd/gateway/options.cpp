/*
 * Turns zarnd's command line into a checked GatewayOptions and then applies its line settings to
 * the port. parse() walks the words once: switches are taken on the spot, while options with a
 * value are looked up in kValueOptions and stored by applyValue(). Checks that involve more than
 * one option wait until the loop is over, so the order of the words does not matter to them. A
 * failure travels up as an empty optional or false, with the reason in *error. The remaining
 * methods work on the finished options, using the environment and the ZARN.INI settings where an
 * option was not given.
 */
#include "options.h"

#include "netport.h"
#include "optiontable.h"
#include "passwordfile.h"
#include "settings.h"
#include "signidlist.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>


namespace {

// Options that take a value, in the order --help lists them.
const ValueOption kValueOptions[] = {
    {"--broker", "URL", "mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (default mqtt://localhost:1883)"},
    {"--cafile", "FILE", "CA certificates for mqtts:// (default: the system's)"},
    {"--username", "NAME", "user name at the broker"},
    {"--password-file", "FILE",
     "the password, first line of FILE (open to its owner only; - reads standard input)"},
    {"--site", "NAME", "this site's name in the topics balo/<site>/... (required)"},
    {"--ids", "LIST", "the Sign IDs served, e.g. 1,4,7-9 (default 0-99)"},
    {"--port", "N", "COM port 1..4 (default from ZARN.INI)"},
    {"--device", "PATH|URL",
     "the serial device instead of a COM port, or a port on a network server: rfc2217://HOST:PORT "
     "(Telnet, RFC 2217) or tcp://HOST:PORT (raw)"},
    {"--speed", "BAUD", "line speed (default from ZARN.INI)"},
    {"--max-queue", "N",
     "at most N commands wait, scheduled ones included; one more is refused (default 1000)"},
    {"--max-age", "SECONDS",
     "a command that waited longer when its turn comes is answered \"expired\" and not run (default 3600)"},
    {"--state-dir", "DIR",
     "where the journal of commands taken and request ids answered is kept (default $STATE_DIRECTORY "
     "under systemd, otherwise "
     "~/.local/state/balo/zarnd-<site>); the sign memory is kept there too"},
    {"--guards", "FILE",
     "the price guards, see balo-guards(5) (default /etc/balo/guards.conf; a missing default means none)"},
    {"--watch", "SECONDS",
     "read every sign back every SECONDS while no command waits, and each write at once; the state "
     "says what the sign shows and whether it needs attention (default 600; 0: no read-backs)"},
    {"--metrics", "ADDR:PORT",
     "serve Prometheus metrics on http://ADDR:PORT/metrics, e.g. 127.0.0.1:9464 (default: off; loopback "
     "only, unless --metrics-allow-remote)"},
};

// Under the unit, systemd hands each instance its own site's password as the
// credential "broker-password" (LoadCredential=); where the site has none, the
// unit's default holds only a line end: no password.
constexpr const char* kPasswordCredential = "broker-password";

// Three outcomes: an empty string means there is no credential and the start goes on without a
// password, a filled string is the password, and nothing means that reading it failed, which makes
// parse() fail too.
std::optional<QString> credentialPassword(QString* error)
{
    const QString dir = qEnvironmentVariable("CREDENTIALS_DIRECTORY");
    if (dir.isEmpty())
        return QString();
    QFile file(dir + QLatin1Char('/') + QLatin1String(kPasswordCredential));
    // A file holding only white space counts as no password. One that exists but cannot be opened
    // makes the second half false, so it goes on to readPasswordFile() below instead of passing
    // for an absent credential.
    if (!file.exists() || (file.open(QIODevice::ReadOnly) && file.readAll().trimmed().isEmpty()))
        return QString();
    return readPasswordFile(file.fileName(), error);
}

// Has to stay within int, because applyValue() narrows the accepted count to int for
// limits.maxQueue.
constexpr qint64 kMaxMaxQueue = 1000000;
constexpr qint64 kMaxWatchSeconds = 7 * 24 * 3600;
// Ten years of 366 days, 316224000 seconds; the LL makes the whole product 64 bits wide.
constexpr qint64 kMaxMaxAgeSeconds = 10LL * 366 * 24 * 3600;

// A whole number from 1 to max, or nothing with the reason.
std::optional<qint64> readCount(const QString& name, const QString& value, qint64 max, QString* error)
{
    bool ok = false;
    const qint64 number = value.toLongLong(&ok);
    // ok is false for an empty text, for trailing letters and for a number too large for 64 bits,
    // so "10x" is refused, not read as 10. Zero is refused as well, which is why --watch, where 0
    // means off, does its own reading.
    if (!ok || number < 1 || number > max) {
        *error =
            QStringLiteral("%1 takes a whole number from 1 to %2, not \"%3\"").arg(name).arg(max).arg(value);
        return std::nullopt;
    }
    return number;
}

// Stores one value under the name that parse() already found in kValueOptions. False means
// refused, with the reason in *error; an option given twice keeps its last value.
bool applyValue(GatewayOptions& options, const QString& name, const QString& value, QString* error)
{
    if (name == QLatin1String("--broker")) {
        options.broker = BrokerAddress::parse(value, error);
        // The emptiness of *error alone decides success here, so the caller has to clear it before
        // the call.
        return error->isEmpty();
    }
    if (name == QLatin1String("--cafile"))
        options.caFile = value;
    else if (name == QLatin1String("--username"))
        options.username = value;
    else if (name == QLatin1String("--password-file")) {
        options.passwordFile = value; // read once every option is known
    } else if (name == QLatin1String("--site"))
        options.site = value;
    else if (name == QLatin1String("--ids")) {
        const SignIdList::Result list = SignIdList::parse(value);
        if (list.ids.isEmpty()) {
            *error = list.refusal.isEmpty() ? QStringLiteral("--ids names no sign") : list.refusal;
            return false;
        }
        // parse() starts with all hundred bits set, so they are cleared first: "1,4,7-9" leaves
        // exactly 1, 4, 7, 8 and 9. bitset::set() throws for a position past 99, so the list must
        // hold nothing outside 0 to 99.
        options.ids.reset();
        for (int id : list.ids)
            options.ids.set(size_t(id));
        options.idsGiven = true;
    } else if (name == QLatin1String("--port")) {
        bool ok = false;
        const int number = value.toInt(&ok);
        if (!ok || number < 1 || number > 4) {
            *error = QStringLiteral("--port takes 1 to 4, not \"%1\"").arg(value);
            return false;
        }
        options.comNumber = number;
    } else if (name == QLatin1String("--device")) {
        QString why;
        // Only a network name is taken apart here, so that a mistyped one is refused at the start.
        // Another device path is stored without a look at it.
        if (isNetworkPortName(value) && !parseNetAddress(value, &why)) {
            *error = QStringLiteral("--device: %1: %2").arg(value, why);
            return false;
        }
        options.device = value;
    } else if (name == QLatin1String("--speed")) {
        bool ok = false;
        const qint32 speed = value.toInt(&ok);
        // The speed must be one of the entries in BaudRates, not just lie between the two ends
        // that the message names: 1000 is refused.
        if (!ok || std::find(BaudRates.begin(), BaudRates.end(), speed) == BaudRates.end()) {
            *error = QStringLiteral("--speed takes one of 150 .. 115200, not \"%1\"").arg(value);
            return false;
        }
        options.speed = speed;
    } else if (name == QLatin1String("--max-queue")) {
        const std::optional<qint64> count = readCount(name, value, kMaxMaxQueue, error);
        if (!count)
            return false;
        options.limits.maxQueue = int(*count);
    } else if (name == QLatin1String("--max-age")) {
        const std::optional<qint64> seconds = readCount(name, value, kMaxMaxAgeSeconds, error);
        if (!seconds)
            return false;
        options.limits.maxAgeSeconds = *seconds;
    } else if (name == QLatin1String("--state-dir")) {
        // An empty stateDir later stands for "not given" and gets the default, so an empty value
        // must be refused here or it would silently turn into that default.
        if (value.isEmpty()) {
            *error = QStringLiteral("--state-dir needs a directory");
            return false;
        }
        options.stateDir = value;
    } else if (name == QLatin1String("--watch")) {
        bool ok = false;
        const qint64 seconds = value.toLongLong(&ok);
        if (!ok || seconds < 0 || seconds > kMaxWatchSeconds) {
            *error = QStringLiteral("--watch takes a whole number of seconds from 0 to %1, not \"%2\"")
                         .arg(kMaxWatchSeconds)
                         .arg(value);
            return false;
        }
        options.watchSeconds = seconds;
    } else if (name == QLatin1String("--metrics")) {
        // An empty address only marks that the option was given. The text cannot be judged yet,
        // because --metrics-allow-remote may still follow it.
        options.metrics = MetricsAddress{}; // checked once every option is read
        options.metricsText = value;
    } else if (name == QLatin1String("--guards")) {
        // A guard file that was asked for must not quietly go missing.
        if (!QFileInfo::exists(value)) {
            *error = QStringLiteral("--guards: %1 does not exist").arg(value);
            return false;
        }
        options.guardsFile = value;
    }
    // Also reached when no branch matched: a new entry in kValueOptions needs its own branch
    // above, or its value is accepted and dropped.
    return true;
}

} // namespace

bool GatewayOptions::isValidSite(const QString& site)
{
    // In MQTT "/" separates topic levels, "+" and "#" are wildcards, and a topic may not hold the
    // null character. A site with one of them would change which topics balo/<site>/... stands
    // for.
    return !site.isEmpty() && !site.contains(QLatin1Char('/')) && !site.contains(QLatin1Char('+'))
           && !site.contains(QLatin1Char('#')) && !site.contains(QChar(0));
}

QString GatewayOptions::defaultStateDir(const QString& site)
{
    // systemd lists the unit's StateDirectory= entries separated by colons.
    const QString unitDir = qEnvironmentVariable("STATE_DIRECTORY").section(QLatin1Char(':'), 0, 0);
    // With "/var/lib/a:/var/lib/b" this is "/var/lib/a". The site is not appended, as it is in the
    // fallback below, so the unit has to give each instance a directory of its own.
    if (!unitDir.isEmpty())
        return unitDir;
    QString stateHome = qEnvironmentVariable("XDG_STATE_HOME");
    if (stateHome.isEmpty())
        stateHome = QDir::homePath() + QStringLiteral("/.local/state");
    return QStringLiteral("%1/balo/zarnd-%2").arg(stateHome, site);
}

std::optional<GatewayOptions> GatewayOptions::parse(const QStringList& arguments, QString* error)
{
    GatewayOptions options;
    options.broker.host = QStringLiteral("localhost");
    // Without --ids all of 0 to 99 are served; idsGiven stays false and tells this apart from a
    // list that happens to name them all.
    options.ids.set();
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        auto [name, value] = splitOptionWord(arguments[i]);
        // Has to come before the lookup: the unknown-option message quotes the whole word, and
        // would print a password written into it.
        if (name == QLatin1String("--password")) {
            *error = QStringLiteral(
                "a password on the command line is visible to every user; use --password-file");
            return std::nullopt;
        }
        // A switch counts only without a value. With one attached it falls through to the lookup,
        // where it is not in the table, and is refused as unknown.
        if (name == QLatin1String("--check") && !value) {
            options.check = true;
            continue;
        }
        if (name == QLatin1String("--rs485") && !value) {
            options.rs485 = true;
            continue;
        }
        if (name == QLatin1String("--heal") && !value) {
            options.heal = true;
            continue;
        }
        if (name == QLatin1String("--metrics-allow-remote") && !value) {
            options.metricsAllowRemote = true;
            continue;
        }
        if (name == QLatin1String("--dial")) {
            options.dial = true;
            // The number is optional, so the next word is taken only if it does not start with
            // "-": "--dial 5551234" takes the number, "--dial --check" leaves it empty and --check
            // is read in the next round.
            if (!value && i + 1 < arguments.size() && !arguments[i + 1].startsWith(QLatin1Char('-')))
                value = arguments[++i];
            options.dialNumber = value.value_or(QString());
            continue;
        }
        if (!findOption(kValueOptions, name)) {
            *error = QStringLiteral("unknown option \"%1\"").arg(arguments[i]);
            return std::nullopt;
        }
        if (!value) {
            if (i + 1 >= arguments.size()) {
                *error = QStringLiteral("%1 needs a value").arg(name);
                return std::nullopt;
            }
            // Unlike --dial, this takes the next word whatever it starts with; "--password-file -"
            // depends on that.
            value = arguments[++i];
        }
        // Needed before each call, since the --broker branch takes any text left in *error for a
        // failure.
        error->clear();
        if (!applyValue(options, name, *value, error))
            return std::nullopt;
    }
    // Comes before the default state directory is worked out, because the site name becomes part
    // of that path.
    if (!isValidSite(options.site)) {
        *error = options.site.isEmpty()
                     ? QStringLiteral("--site is required")
                     : QStringLiteral("--site \"%1\" may not hold /, + or #").arg(options.site);
        return std::nullopt;
    }
    // Recorded before the default is filled in; afterwards the two cases look alike, and
    // stateDirHint() needs to know.
    options.stateDirDefaulted = options.stateDir.isEmpty();
    if (options.stateDirDefaulted)
        options.stateDir = defaultStateDir(options.site);
    // Under --check the check reads it, and says what is wrong with it.
    if (!options.passwordFile.isEmpty() && !options.check) {
        const std::optional<QString> password = readPasswordFile(options.passwordFile, error);
        if (!password)
            return std::nullopt;
        options.password = *password;
    }
    // The unit's credential is only a fallback: a password that --password-file supplied wins.
    // Under --check neither is read here, so password stays empty.
    if (options.password.isEmpty() && !options.check) {
        const std::optional<QString> password = credentialPassword(error);
        if (!password)
            return std::nullopt;
        options.password = *password;
    }
    if (options.metrics) {
        // Replaces the empty marker with the real address, now that it is known whether remote
        // addresses are allowed.
        options.metrics = MetricsAddress::parse(options.metricsText, options.metricsAllowRemote, error);
        if (!options.metrics)
            return std::nullopt;
    } else if (options.metricsAllowRemote) {
        *error = QStringLiteral("--metrics-allow-remote needs --metrics");
        return std::nullopt;
    }
    if (options.heal && options.watchSeconds == 0) {
        *error = QStringLiteral("--heal needs read-backs: --watch 0 turns them off");
        return std::nullopt;
    }
    if (options.comNumber && !options.device.isEmpty()) {
        *error = QStringLiteral("--port and --device exclude each other");
        return std::nullopt;
    }
    // passwordFile is tested as well because under --check the password itself has not been read
    // and is still empty.
    if ((!options.password.isEmpty() || !options.passwordFile.isEmpty()) && options.username.isEmpty()) {
        *error = QStringLiteral("a broker password (--password-file, or the unit's credential %1) needs "
                                "--username")
                     .arg(QLatin1String(kPasswordCredential));
        return std::nullopt;
    }
    if (!options.caFile.isEmpty() && !options.broker.tls) {
        *error = QStringLiteral("--cafile needs an mqtts:// broker");
        return std::nullopt;
    }
    return options;
}

QStringList GatewayOptions::warnings() const
{
    QStringList said;
    // Over TLS or to a broker on this machine there is nothing to warn about, and without a
    // password nothing to disclose.
    if (!password.isEmpty() && !broker.tls && !broker.isLoopback())
        said << QStringLiteral("the password goes to %1 unencrypted; anyone on the way can read it: "
                               "use mqtts://")
                    .arg(broker.toString());
    return said;
}

void GatewayOptions::configureLine(ComPort& port, ComPortSignPort& line,
                                   const ConsoleSettings& settings) const
{
    if (!device.isEmpty())
        port.setDevicePath(absolutePortName(device));
    // --port counts from 1 but PortIndex from 0, so an index of 0 becomes COM1. The number is set
    // even when a device was named.
    port.setComNumber(comNumber ? qint64(*comNumber) : qint64(settings.PortIndex) + 1);
    port.setBaud(speed.value_or(baudRateFor(settings.SpeedIndex)));
    port.setAutoOpen(true);
    port.setRs485(rs485);
    // The port got the result of absolutePortName(), the line gets the name as typed. The gateway
    // looks up its sign memory by the line's port name, so altering this name can separate a sign
    // from what was remembered of it.
    if (!device.isEmpty())
        line.setPortName(device);
}

QString GatewayOptions::stateDirHint() const
{
    const QString stateHome = qEnvironmentVariable("XDG_STATE_HOME");
    const QString unitDir = QStringLiteral("zarnd-") + site;
    // For site "east", XDG_STATE_HOME=/var/lib/balo/zarnd-east ends in "zarnd-east" and gives the
    // hint. cleanPath() drops a trailing slash, which would otherwise leave the last section
    // empty. With --state-dir or STATE_DIRECTORY set, XDG_STATE_HOME played no part and the hint
    // stays empty.
    if (!stateDirDefaulted || !qEnvironmentVariableIsEmpty("STATE_DIRECTORY")
        || QDir::cleanPath(stateHome).section(QLatin1Char('/'), -1) != unitDir)
        return {};
    // One arg() is enough, as it fills every %1 in the text.
    return QStringLiteral(
               "XDG_STATE_HOME=%1 is the folder of the audit log; the state directory comes from "
               "STATE_DIRECTORY, as the unit sets it: set STATE_DIRECTORY=%1 (or give --state-dir %1)")
        .arg(QDir::cleanPath(stateHome));
}

QString GatewayOptions::usage()
{
    QString text = QStringLiteral(
        "Usage: zarnd --site NAME [options]\n"
        "Carries out sign jobs published on balo/<site>/sign/<id>/cmd on this PC's sign line.\n\n");
    // Options with a value get their help from the table that parse() looks them up in. The
    // switches are not in that table, so a new one needs its text added by hand below.
    text += optionHelp(kValueOptions);
    text += QStringLiteral(
        "  --metrics-allow-remote\n      let --metrics listen on an address other machines reach\n"
        "  --dial [NUMBER]\n      reach the sign through the Hayes modem (default: the stored number)\n"
        "  --check\n      check this set-up (state directory, password file, guards, broker login and ACL,\n"
        "      the line and each sign), a line of PASS or FAIL each; exit status 0 only when all pass\n"
        "  --heal\n      write a sign's desired formats and values again when a read-back shows it lost\n"
        "      what it was confirmed to show (at most once an hour a sign; off by default)\n"
        "  --rs485\n      a 2-wire RS-485 line: the kernel's RS-485 mode where the driver has it, and\n"
        "      our own request, echoed back by the adapter, is not taken for the sign's reply\n"
        "  --help\n      this text\n");
    return text;
}

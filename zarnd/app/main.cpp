// zarnd: a gateway from an MQTT broker to this site's sign line. See zarnd(8).

#include "auditlog.h"
#include "brokerlink.h"
#include "comport.h"
#include "dialedline.h"
#include "gateway.h"
#include "gatewaymetrics.h"
#include "guards.h"
#include "modem.h"
#include "mqttclient.h"
#include "metricsendpoint.h"
#include "metricsregistry.h"
#include "netport.h"
#include "options.h"
#include "servicenotifier.h"
#include "settings.h"
#include "signport.h"
#include "signsession.h"
#include "sitecheck.h"
#include "stopsignals.h"
#include "windirs.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <memory>
#include <utility>

namespace {

constexpr int kKeepAliveSeconds = 30;

// One line per event on standard error, which journald takes as it is.
void logLine(const QString& text)
{
    std::fprintf(stderr, "%s\n", qPrintable(text));
    std::fflush(stderr);
}

QString eventText(MqttClient::Event event, const QString& detail)
{
    switch (event) {
    case MqttClient::Event::Connected:
        return QStringLiteral("broker: connected to %1").arg(detail);
    case MqttClient::Event::Refused:
        return QStringLiteral("broker: refused the connection: %1").arg(detail);
    case MqttClient::Event::Lost:
        return QStringLiteral("broker: no connection: %1").arg(detail);
    case MqttClient::Event::RetryScheduled:
        return QStringLiteral("broker: next try in %1 s").arg(detail);
    case MqttClient::Event::Stopped:
        return QStringLiteral("broker: disconnected%1").arg(detail.isEmpty() ? QString() : ": " + detail);
    case MqttClient::Event::SubscriptionRefused: // said by the broker link
    case MqttClient::Event::SessionLost:
    case MqttClient::Event::Synced:
        return {};
    }
    return {};
}

// Left in the state directory by the first connection: the broker holds a
// session of this gateway's from then on.
QString sessionMarker(const GatewayOptions& options)
{
    return options.stateDir + QStringLiteral("/broker-session");
}

MqttClient::Options mqttOptions(const GatewayOptions& options, const CommandParser& topics)
{
    MqttClient::Options mqtt;
    mqtt.broker = options.broker;
    mqtt.caFile = options.caFile;
    mqtt.clientId = QStringLiteral("zarnd-%1").arg(options.site);
    // A persistent session: commands published while the gateway is away wait
    // at the broker and are carried out when it is back.
    mqtt.cleanSession = false;
    // Had a session before this start: the broker should still hold it.
    mqtt.sessionExpected = QFileInfo::exists(sessionMarker(options));
    mqtt.username = options.username;
    mqtt.password = options.password;
    mqtt.keepAliveSeconds = kKeepAliveSeconds;
    mqtt.willTopic = topics.statusTopic();
    mqtt.willPayload = "offline";
    mqtt.willRetain = true;
    mqtt.subscriptions = BrokerLink::subscriptions(topics);
    return mqtt;
}

// ZARN.INI is read and never written: under the unit /etc is read-only, and a
// gateway has no business changing the console's settings. A missing or
// unreadable file leaves the defaults, said once; a malformed one stops.
bool readSettings(ConsoleSettings& settings)
{
    settings.WindowsDirectory = WinDirs::windowsDirectory();
    const QString path = settingsPath(settings);
    const QFileInfo file(path);
    if (!file.exists())
        logLine(QStringLiteral("settings: %1 does not exist; the defaults apply").arg(path));
    else if (!file.isReadable())
        logLine(QStringLiteral("settings: %1 cannot be read; the defaults apply").arg(path));
    try {
        ReadSettings(settings);
    } catch (const std::exception& failure) {
        logLine(QStringLiteral("zarnd: cannot read %1: %2").arg(path, QString::fromUtf8(failure.what())));
        return false;
    }
    return true;
}

// Said once at the start; the file is read again at every check.
void logGuards(const QString& path)
{
    const Guards guards = Guards::load(path);
    if (!QFileInfo::exists(path)) {
        logLine(QStringLiteral("guards: %1 does not exist; no price guards").arg(path));
        return;
    }
    for (const QString& error : guards.errors())
        logLine(QStringLiteral("guards: %1").arg(error));
    logLine(
        guards.errors().isEmpty()
            ? QStringLiteral("guards: from %1").arg(path)
            : QStringLiteral("guards: %1 has errors: every send is refused until it is mended").arg(path));
}

} // namespace

int main(int argc, char* argv[])
{
    // A standard error whose reader is gone (journald restarted, the end of a
    // pipe closed) must not end the gateway: a write there fails and that is all.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("zarnd"));
    const QStringList arguments = app.arguments().mid(1);
    if (arguments.contains(QStringLiteral("--help")) || arguments.contains(QStringLiteral("-h"))) {
        std::printf("%s", qPrintable(GatewayOptions::usage()));
        return 0;
    }
    QString error;
    std::optional<GatewayOptions> options = GatewayOptions::parse(arguments, &error);
    if (!options) {
        logLine(QStringLiteral("zarnd: %1 (see --help)").arg(error));
        return 2;
    }

    for (const QString& warning : options->warnings())
        logLine(QStringLiteral("zarnd: warning: %1").arg(warning));
    ConsoleSettings settings;
    if (!readSettings(settings))
        return 1;

    if (options->check)
        return runSiteCheck(*options, settings, [](const CheckLine& line) {
            std::printf("%s\n", qPrintable(line.text()));
            std::fflush(stdout);
        });

    ComPort comPort;
    ComPortSignPort line(comPort, ComPortSignPort::Reading::ReadsLine);
    options->configureLine(comPort, line, settings);
    SignSession session(line, QStringLiteral("zarnd"));
    session.setLineEchoes(options->rs485);
    AuditLog audit;
    audit.setFailureHandler([](const QString& why) { logLine(QStringLiteral("audit log: %1").arg(why)); });
    session.setAuditLog(&audit);

    std::unique_ptr<Modem> modem;
    std::unique_ptr<DialedLine> dialedLine;
    if (options->dial) {
        modem = std::make_unique<Modem>(&comPort);
        dialedLine = std::make_unique<DialedLine>(*modem, settings);
    }

    const CommandParser topics(options->site, options->ids);
    MqttClient mqtt(mqttOptions(*options, topics));
    options->password.clear();
    Gateway::Publisher publish; // the broker link's, once there is one
    Gateway gateway(
        topics, session, settings.Formats,
        [&publish](const QString& topic, const QByteArray& payload, bool retain) {
            publish(topic, payload, retain);
        },
        logLine);
    BrokerLink link(mqtt, gateway, topics, options->username, line.portName(), logLine);
    publish = link.publisher();
    gateway.setLimits(options->limits);
    MetricsRegistry registry;
    GatewayMetrics metrics(registry, options->site);
    gateway.setMetrics(&metrics);
    if (!gateway.openJournal(options->stateDir, &error)) {
        const QString hint = options->stateDirHint();
        logLine(
            QStringLiteral("zarnd: %1").arg(hint.isEmpty() ? error : error + QStringLiteral(": ") + hint));
        return 1;
    }
    gateway.keepSignMemory(options->stateDir + QStringLiteral("/signs.json"));
    gateway.setGuardsFile(options->guardsFile);
    gateway.setWatch({options->watchSeconds * 1000, options->heal},
                     options->idsGiven ? options->ids : std::bitset<100>());
    logGuards(options->guardsFile);
    // The line is ours only while there is work: zarnctl and the console may
    // use it in between. A port that cannot be opened, or a line another
    // program holds, fails the job with the cause.
    QString rs485Said;
    gateway.setLineHolding(
        [&] {
            line.beginJob(); // the job that follows resolves the device path once
            comPort.ensureOpen();
            try {
                line.claim();
            } catch (...) {
                comPort.setOpen(false);
                throw;
            }
            // Once per cause, not at every burst.
            if (comPort.rs485Problem() != std::exchange(rs485Said, comPort.rs485Problem())
                && !rs485Said.isEmpty())
                logLine(QStringLiteral("line: %1").arg(rs485Said));
        },
        [&] { comPort.setOpen(false); });
    if (dialedLine)
        gateway.setDialedLine(dialedLine.get(),
                              options->dialNumber.isEmpty() ? settings.PhoneNumber : options->dialNumber);

    QObject::connect(&mqtt, &MqttClient::event, &app, [&](MqttClient::Event event, const QString& detail) {
        if (const QString text = eventText(event, detail); !text.isEmpty())
            logLine(text);
        if (event == MqttClient::Event::Connected || event == MqttClient::Event::Lost)
            metrics.brokerConnected(event == MqttClient::Event::Connected);
        if (event == MqttClient::Event::Connected && !QFileInfo::exists(sessionMarker(*options)))
            QFile(sessionMarker(*options)).open(QIODevice::WriteOnly);
        if (event == MqttClient::Event::Stopped)
            QCoreApplication::quit();
    });

    ServiceNotifier service;
    bool stopping = false;
    bool mqttFinishing = false;
    StopSignals stopSignals([&] {
        if (stopping)
            return;
        stopping = true;
        service.stopping();
        logLine(QStringLiteral("zarnd: stopping"));
        gateway.stopTaking(QStringLiteral("the gateway is stopping; publish the command again later"));
        // Once the running job has ended and the line is let go (a call hung up).
        auto finishMqtt = [&] {
            if (!gateway.atRest() || std::exchange(mqttFinishing, true))
                return;
            link.publishStatus("offline");
            mqtt.finish();
        };
        QObject::connect(&gateway, &Gateway::drained, &app, finishMqtt);
        finishMqtt();
    });

    MetricsEndpoint metricsEndpoint([&registry] { return registry.text(); });
    if (options->metrics) {
        if (!metricsEndpoint.listen(*options->metrics, &error)) {
            logLine(QStringLiteral("zarnd: %1").arg(error));
            return 1;
        }
        logLine(QStringLiteral("metrics: %1").arg(metricsEndpoint.url()));
    }

    if (!mqtt.start(&error)) {
        logLine(QStringLiteral("zarnd: %1").arg(error));
        return 1;
    }
    const QString started =
        QStringLiteral("site %1, line %2 (%3), broker %4")
            .arg(options->site, line.portName(), line.devicePath(), options->broker.toString());
    logLine(QStringLiteral("zarnd: %1").arg(started));
    // Ready once the loop runs: the journal is open, the metrics are served and
    // the broker is being reached (a broker that is down is not a failed start).
    QTimer::singleShot(0, &app, [&] { service.ready(started); });
    return app.exec();
}

// zarnboard: the head office's board, every site's signs in a browser page.
// See zarnboard(8).

#include "boardmetrics.h"
#include "boardoptions.h"
#include "boardserver.h"
#include "metricsendpoint.h"
#include "metricsregistry.h"
#include "servicenotifier.h"
#include "stopsignals.h"

#include <QCoreApplication>
#include <QTimer>

#include <csignal>
#include <cstdio>

namespace {

constexpr int kStopGraceMs = 3000;

// One line per event on standard error, which journald takes as it is.
void logLine(const QString& text)
{
    std::fprintf(stderr, "%s\n", qPrintable(text));
    std::fflush(stderr);
}

} // namespace

int main(int argc, char* argv[])
{
    // A standard error whose reader is gone (journald restarted, the end of a
    // pipe closed) must not end the board: a write there fails and that is all.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("zarnboard"));
    const QStringList arguments = app.arguments().mid(1);
    if (arguments.contains(QStringLiteral("--help")) || arguments.contains(QStringLiteral("-h"))) {
        std::printf("%s", qPrintable(BoardOptions::usage()));
        return 0;
    }
    QString error;
    const std::optional<BoardOptions> options = BoardOptions::parse(arguments, &error);
    if (!options) {
        logLine(QStringLiteral("zarnboard: %1 (see --help)").arg(error));
        return 2;
    }
    for (const QString& warning : options->warnings())
        logLine(QStringLiteral("zarnboard: warning: %1").arg(warning));
    BoardServer server(*options, logLine);
    MetricsRegistry registry(BoardMetrics::kMaxSeries);
    BoardMetrics metrics(registry);
    server.setMetrics(&metrics);
    MetricsEndpoint metricsEndpoint([&registry] { return registry.text(); });
    if (options->metrics) {
        if (!metricsEndpoint.listen(*options->metrics, &error)) {
            logLine(QStringLiteral("zarnboard: %1").arg(error));
            return 1;
        }
        logLine(QStringLiteral("metrics: %1").arg(metricsEndpoint.url()));
    }
    if (!server.start(&error)) {
        logLine(QStringLiteral("zarnboard: %1").arg(error));
        return 1;
    }
    const QString scheme = options->https() ? QStringLiteral("https") : QStringLiteral("http");
    const QString host = options->listenAddress.protocol() == QAbstractSocket::IPv6Protocol
                             ? QStringLiteral("[%1]").arg(options->listenAddress.toString())
                             : options->listenAddress.toString();
    const QString started = QStringLiteral("listening on %1://%2:%3/, broker %4")
                                .arg(scheme, host)
                                .arg(server.port())
                                .arg(options->broker.toString());
    logLine(QStringLiteral("zarnboard: %1").arg(started));
    ServiceNotifier service;
    QTimer::singleShot(0, &app, [&] { service.ready(started); });

    StopSignals stopSignals([&] {
        service.stopping();
        logLine(QStringLiteral("zarnboard: stopping"));
        server.endAllSessions();
        // The broker connections say goodbye; the loop ends soon after either way.
        QTimer::singleShot(kStopGraceMs / 10, &app, &QCoreApplication::quit);
    });
    return app.exec();
}

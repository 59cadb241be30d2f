// VirtualSign: an LED display sign on a pseudo-terminal, for trying and
// testing the console without hardware. See --help.

#include "lines.h"
#include "netport.h"
#include "options.h"
#include "signwindow.h"
#include "station.h"
#include "stopsignals.h"

#include <QApplication>

#include <cstdio>
#include <unistd.h>

namespace {

QList<SignModel> modelsFrom(const SignOptions& options)
{
    QList<SignModel> models;
    for (int id : options.signIds) {
        SignModel model(id);
        for (qsizetype i = 0; i < options.values.size(); ++i)
            model.setValue(int(i) + 1, options.values[i].toLatin1());
        for (qsizetype i = 0; i < options.formats.size(); ++i)
            model.setFormat(int(i) + 1, options.formats[i].toLatin1());
        models << model;
    }
    return models;
}

// "Sign ID 05", "Sign IDs 01, 04, 07".
QString signIdsText(const QList<int>& ids)
{
    QStringList texts;
    for (int id : ids)
        texts << QStringLiteral("%1").arg(id, 2, 10, QLatin1Char('0'));
    return (ids.size() == 1 ? QStringLiteral("Sign ID ") : QStringLiteral("Sign IDs ")) + texts.join(", ");
}

// Members are destroyed in reverse order, so the link is removed while the line behind it is still
// open.
struct OpenLine {
    std::unique_ptr<Line> line;
    std::unique_ptr<ComLink> link;
    QString text;
};

// Only a pseudo-terminal gets a link; for a device or network port it stays null. If the link
// cannot be made, the pseudo-terminal just opened is closed again on return.
std::optional<OpenLine> openLine(const SignOptions& options, QString* error)
{
    OpenLine open;
    if (!options.device.isEmpty()) {
        if (isNetworkPortName(options.device))
            open.line = NetworkLine::open(options.device, options.baud, error);
        else
            open.line = SerialDeviceLine::open(options.device, options.baud, error);
        open.text = open.line ? open.line->description() : QString();
        return open.line ? std::optional(std::move(open)) : std::nullopt;
    }
    auto pty = PtyLine::open(error);
    if (!pty)
        return std::nullopt;
    open.link = ComLink::make(options.com, pty->ownName(), error);
    if (!open.link)
        return std::nullopt;
    open.text = QStringLiteral("%1, linked as COM%2 (%3)")
                    .arg(pty->slavePath())
                    .arg(options.com)
                    .arg(open.link->path());
    open.line = std::move(pty);
    return open;
}

} // namespace

// Exits with 2 when parseOptions() gives nothing and with 1 when the line or its link cannot be
// had.
int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("VirtualSign"));
    const std::optional<SignOptions> options = parseOptions(app);
    if (!options)
        return 2;
    // Before the link exists, so that a signal from here on still takes it away.
    StopSignals quitOnSignal([] { QCoreApplication::quit(); });
    QString error;
    // Station gets a bare pointer to the line, so the line is declared first and outlives both
    // station and window.
    std::optional<OpenLine> line = openLine(*options, &error);
    if (!line) {
        std::fprintf(stderr, "VirtualSign: %s\n", qPrintable(error));
        return 1;
    }
    // The script has a default even without --modem, so the flag alone decides; nullopt means no
    // modem.
    const std::optional<QStringList> modemScript =
        options->modem ? std::optional(options->modemScript) : std::nullopt;
    Station station(line->line.get(), modelsFrom(*options), options->replyDelayMs, modemScript);
    SignWindow window(&station, line->text);
    window.resize(760, 640);
    window.show();
    const QString ready = QStringLiteral("%1 on %2%3")
                              .arg(signIdsText(options->signIds), line->text,
                                   options->modem ? QStringLiteral(", behind a Hayes modem") : QString());
    // Logged before logged() is connected below, so the ready line reaches standard output once,
    // through the printf.
    window.log(ready);
    std::printf("VirtualSign: %s\n", qPrintable(ready));
    // Into a pipe stdout is block-buffered: without the flush, a program waiting for this line
    // would not see it yet.
    std::fflush(stdout);
    // Offscreen, under a test or in a pipe the window is seen by nobody: the log
    // goes where it can be read, a line at a time.
    if (options->log || !::isatty(STDOUT_FILENO)) {
        QObject::connect(&window, &SignWindow::logged, [](const QString& line) {
            std::printf("%s\n", line.toUtf8().constData());
            std::fflush(stdout);
        });
    }
    return app.exec();
}

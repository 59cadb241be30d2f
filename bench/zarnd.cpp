// zarnd through a real mosquitto to a pseudo-terminal sign line:
//   rate    N commands published at once; commands per second on the line
//           against the line's own limit (the 300 ms pause plus wire time).
//   latency N single commands on an idle line; publish to the last byte on the
//           line against the same floor.
//   journal N commands taken and finished by the gateway's journal alone.
// Each runs with the journal on the disk (every command synced when taken and
// when answered) and, as the baseline in the same run, on tmpfs, where a sync
// costs nothing: the difference is what syncing costs.
// Run by bench/zarnd.sh after a build.

#include "commandjournal.h"
#include "gateway_rig.h"
#include "mqttclient.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int kBaud = 9600;
constexpr int kPauseMs = 300;
const QByteArray kCommand = "{\"op\":\"dim\",\"level\":3}";
const QByteArray kMessage = "@@@@@@@@@@{D05,M=TVQ}{S DM=M,3}{E}";

double wireMs(const QByteArray& message)
{
    return message.size() * 10.0 * 1000.0 / kBaud; // 8N1: ten bits a character
}

// A publisher in the benchmark itself, so that no process start is timed.
class Publisher {
public:
    explicit Publisher(const MosquittoBroker& broker)
    {
        MqttClient::Options options;
        QString error;
        options.broker = BrokerAddress::parse(broker.url(), &error);
        options.clientId = "bench-publisher";
        m_client = std::make_unique<MqttClient>(options);
        QObject::connect(m_client.get(), &MqttClient::event, [this](MqttClient::Event event, const QString&) {
            m_connected = event == MqttClient::Event::Connected;
        });
        m_client->start(&error);
        if (!QTest::qWaitFor([this] { return m_connected; }, 10000))
            std::fprintf(stderr, "publisher: no connection to the broker\n");
    }
    void send(const QByteArray& payload) { m_client->publish("balo/s1/sign/5/cmd", payload, 1, false); }

private:
    std::unique_ptr<MqttClient> m_client;
    bool m_connected = false;
};

// Waits for the next whole message on the line and returns the time its last
// byte arrived, on the clock given.
qint64 lastByteAt(GatewayRig& rig, const QElapsedTimer& clock)
{
    for (;;) {
        rig.pending += rig.sign->readAvailable();
        const qsizetype end = rig.pending.indexOf("{E}");
        if (end >= 0) {
            const qint64 at = clock.nsecsElapsed();
            rig.pending.remove(0, end + 3);
            return at;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        if (clock.elapsed() > 600000)
            return -1;
    }
}

// Where the journal goes: the rig's own temporary folder on the disk, or tmpfs.
struct JournalPlace {
    const char* name;
    bool onDisk;
};
const JournalPlace kPlaces[] = {{"journal on disk", true}, {"journal on tmpfs (baseline)", false}};

QStringList journalArguments(const JournalPlace& place, const QTemporaryDir& tmpfs)
{
    return place.onDisk ? QStringList() : QStringList{"--state-dir", tmpfs.path()};
}

int rate(int count, const JournalPlace& place)
{
    GatewayRig rig;
    QTemporaryDir tmpfs("/dev/shm/bench-zarnd-XXXXXX");
    if (!rig.startGateway(journalArguments(place, tmpfs))) {
        std::fprintf(stderr, "gateway did not come online\n");
        return 1;
    }
    Publisher publisher(rig.broker);
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i)
        publisher.send(kCommand);
    const qint64 first = lastByteAt(rig, clock);
    qint64 last = first;
    for (int i = 1; i < count; ++i)
        last = lastByteAt(rig, clock);
    const double perMessageMs = (last - first) / 1e6 / (count - 1);
    // A pseudo-terminal takes the bytes at once: its limit is the pause alone.
    // A real line at kBaud also spends the wire time.
    const double realLineMs = kPauseMs + wireMs(kMessage);
    std::printf("%s\n", place.name);
    std::printf(
        "rate: %d commands; %.1f ms a message on the line (%.3f/s); the line's limit on a pseudo-terminal "
        "%d ms (%.3f/s): %.1f %% of it (for reference, a real line at %d baud: %.1f ms, %.3f/s)\n",
        count, perMessageMs, 1000.0 / perMessageMs, kPauseMs, 1000.0 / kPauseMs,
        100.0 * kPauseMs / perMessageMs, kBaud, realLineMs, 1000.0 / realLineMs);
    std::printf("      first command published to last byte of the last: %.0f ms\n", last / 1e6);
    return 0;
}

int latency(int count, const JournalPlace& place)
{
    GatewayRig rig;
    QTemporaryDir tmpfs("/dev/shm/bench-zarnd-XXXXXX");
    if (!rig.startGateway(journalArguments(place, tmpfs))) {
        std::fprintf(stderr, "gateway did not come online\n");
        return 1;
    }
    Publisher publisher(rig.broker);
    QList<double> samples;
    for (int i = 0; i < count; ++i) {
        QElapsedTimer clock;
        clock.start();
        publisher.send(kCommand);
        samples.append(lastByteAt(rig, clock) / 1e6);
        // The next command only once the result is out: the line is idle again.
        rig.waitForResults(5, i + 1);
    }
    std::sort(samples.begin(), samples.end());
    const double median = samples[samples.size() / 2];
    const double p95 = samples[int(samples.size() * 0.95)];
    // The floor on a pseudo-terminal is the pause: it spends no wire time.
    std::printf("%s\n", place.name);
    std::printf(
        "latency: %d commands, publish to last byte: median %.1f ms, p95 %.1f ms, max %.1f ms; floor %d ms "
        "(the pause; no wire time on a pseudo-terminal): median %.1f ms, p95 %.1f ms above it\n",
        count, median, p95, samples.last(), kPauseMs, median - kPauseMs, p95 - kPauseMs);
    return 0;
}

// The journal by itself: a command taken, then finished, each synced.
int journal(int count, const JournalPlace& place)
{
    QTemporaryDir dir(place.onDisk ? QDir::tempPath() + "/bench-zarnd-XXXXXX"
                                   : QStringLiteral("/dev/shm/bench-zarnd-XXXXXX"));
    CommandJournal journal;
    QString error;
    if (!journal.open(dir.path(), &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    const QByteArray payload = "{\"op\":\"send\",\"values\":[\"1.239\",\"1.299\",null],\"request_id\":\"r\"}";
    QList<double> samples;
    for (int i = 0; i < count; ++i) {
        QElapsedTimer clock;
        clock.start();
        const std::optional<qint64> seq =
            journal.take(5, QString("r%1").arg(i), QDateTime::currentDateTimeUtc(), payload, {}, &error);
        if (!seq || !journal.finish(*seq, "{\"ok\":true}", &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
        samples.append(clock.nsecsElapsed() / 1e6);
    }
    std::sort(samples.begin(), samples.end());
    std::printf("journal: %s (%s): %d commands taken and finished (two syncs each): median %.2f ms, p95 "
                "%.2f ms, max %.2f ms a command\n",
                place.name, qPrintable(dir.path()), count, samples[samples.size() / 2],
                samples[int(samples.size() * 0.95)], samples.last());
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QString what = app.arguments().value(1);
    const int count = app.arguments().value(2, "20").toInt();
    int (*run)(int, const JournalPlace&) = nullptr;
    int least = 1;
    if (what == "rate") {
        run = rate;
        least = 2;
    } else if (what == "latency") {
        run = latency;
    } else if (what == "journal") {
        run = journal;
    }
    if (!run) {
        std::fprintf(stderr, "usage: bench_zarnd rate|latency|journal [count]\n");
        return 2;
    }
    for (const JournalPlace& place : kPlaces)
        if (const int failed = run(qMax(count, least), place))
            return failed;
    return 0;
}

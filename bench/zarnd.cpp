// zarnd through a real mosquitto to a pseudo-terminal sign line:
//   rate    N commands published at once; commands per second on the line
//           against the line's own limit (the 300 ms pause plus wire time).
//           "rate N watch": the same with two signs watched every 5 s
//           (--watch 5 --ids 5,6), which answer their read-backs.
//   latency N single commands on an idle line; publish to the last byte on the
//           line against the same floor.
//   confirm N single sends on an idle line, each read back (the default
//           --watch): publish to the result that says "confirmed", against the
//           floor of the two messages and their pauses.
//   journal N commands taken and finished by the gateway's journal alone.
// Each runs with the journal on the disk (every command synced when taken and
// when answered) and, as the baseline in the same run, on tmpfs, where a sync
// costs nothing: the difference is what syncing costs.
// Run by bench/zarnd.sh after a build.

#include "commandjournal.h"
#include "gateway_rig.h"
#include "keepingsign.h"
#include "mqttclient.h"
#include "protocol.h"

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

// A publisher in the benchmark itself, so that no process start is timed; it
// notes when each result arrives.
class Publisher {
public:
    explicit Publisher(const MosquittoBroker& broker)
    {
        MqttClient::Options options;
        QString error;
        options.broker = BrokerAddress::parse(broker.url(), &error);
        options.clientId = "bench-publisher";
        options.subscriptions = {"balo/s1/sign/5/result"};
        m_client = std::make_unique<MqttClient>(options);
        QObject::connect(m_client.get(), &MqttClient::messageReceived,
                         [this](const QString&, const QByteArray& payload, bool) {
                             results << QJsonDocument::fromJson(payload).object();
                         });
        QObject::connect(m_client.get(), &MqttClient::event, [this](MqttClient::Event event, const QString&) {
            m_connected = event == MqttClient::Event::Connected;
        });
        m_client->start(&error);
        if (!QTest::qWaitFor([this] { return m_connected; }, 10000))
            std::fprintf(stderr, "publisher: no connection to the broker\n");
    }
    void send(const QByteArray& payload) { m_client->publish("balo/s1/sign/5/cmd", payload, 1, false); }
    QList<QJsonObject> results;

private:
    std::unique_ptr<MqttClient> m_client;
    bool m_connected = false;
};

// Waits for the next whole message on the line and returns the time its last
// byte arrived, on the clock given. With signs, their read-backs are answered
// and not counted.
qint64 lastByteAt(GatewayRig& rig, const QElapsedTimer& clock, KeptSigns* signs = nullptr)
{
    for (;;) {
        rig.pending += rig.sign->readAvailable();
        const qsizetype end = rig.pending.indexOf("{E}");
        if (end >= 0) {
            const qint64 at = clock.nsecsElapsed();
            const QByteArray message = rig.pending.left(end + 3);
            rig.pending.remove(0, end + 3);
            if (!signs)
                return at;
            const QList<QByteArray> answers = signs->take(message);
            for (const QByteArray& answer : answers)
                rig.sign->write(answer);
            if (answers.isEmpty())
                return at;
            continue;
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

// Answers what the line asks of the signs for ms, counting the read-backs.
int answerFor(GatewayRig& rig, KeptSigns& signs, int ms)
{
    int answered = 0;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        rig.pending += rig.sign->readAvailable();
        for (qsizetype end = rig.pending.indexOf("{E}"); end >= 0; end = rig.pending.indexOf("{E}")) {
            for (const QByteArray& answer : signs.take(rig.pending.left(end + 3))) {
                rig.sign->write(answer);
                ++answered;
            }
            rig.pending.remove(0, end + 3);
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return answered;
}

int rate(int count, const JournalPlace& place, bool watched)
{
    GatewayRig rig;
    QTemporaryDir tmpfs("/dev/shm/bench-zarnd-XXXXXX");
    KeptSigns signs({5, 6});
    const QStringList watch = watched ? QStringList{"--watch", "5", "--ids", "5,6"} : QStringList();
    if (!rig.startGateway(journalArguments(place, tmpfs) + watch)) {
        std::fprintf(stderr, "gateway did not come online\n");
        return 1;
    }
    // Both signs read back once before the burst, as they are at any site.
    const int readBacks = watched ? answerFor(rig, signs, 3000) : 0;
    Publisher publisher(rig.broker);
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i)
        publisher.send(kCommand);
    KeptSigns* answering = watched ? &signs : nullptr;
    const qint64 first = lastByteAt(rig, clock, answering);
    qint64 last = first;
    for (int i = 1; i < count; ++i)
        last = lastByteAt(rig, clock, answering);
    const double perMessageMs = (last - first) / 1e6 / (count - 1);
    // A pseudo-terminal takes the bytes at once: its limit is the pause alone.
    // A real line at kBaud also spends the wire time.
    const double realLineMs = kPauseMs + wireMs(kMessage);
    std::printf("%s%s\n", place.name,
                watched ? QStringLiteral(", two signs watched every 5 s (%1 read-backs before the burst)")
                              .arg(readBacks)
                              .toUtf8()
                              .constData()
                        : "");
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

// A send read back at once: publish to the result that says it was confirmed.
// The floor is the two messages (the send, the read-back's request) after
// their pauses, and the reply: on a pseudo-terminal the pauses alone, on a
// real line at kBaud their wire time as well, from their lengths.
int confirm(int count, const JournalPlace& place)
{
    GatewayRig rig;
    QTemporaryDir tmpfs("/dev/shm/bench-zarnd-XXXXXX");
    KeptSigns signs({5});
    if (!rig.startGateway(journalArguments(place, tmpfs) + QStringList{"--watch", "600"})) {
        std::fprintf(stderr, "gateway did not come online\n");
        return 1;
    }
    Publisher publisher(rig.broker);
    QList<double> samples;
    int unconfirmed = 0;
    for (int i = 0; i < count; ++i) {
        const QByteArray send =
            QStringLiteral(R"({"op":"send","values":["%1.5","","","","",""],"request_id":"c%2"})")
                .arg(i % 90 + 10)
                .arg(i)
                .toUtf8();
        const qsizetype before = publisher.results.size();
        QElapsedTimer clock;
        clock.start();
        publisher.send(send);
        while (publisher.results.size() == before && clock.elapsed() < 30000)
            answerFor(rig, signs, 1);
        samples.append(clock.nsecsElapsed() / 1e6);
        if (publisher.results.size() == before || !publisher.results.last()["confirmed"].toBool())
            ++unconfirmed;
    }
    std::sort(samples.begin(), samples.end());
    const double median = samples[samples.size() / 2];
    const double p95 = samples[int(samples.size() * 0.95)];
    const QByteArray sendMessage = Protocol::sendValues(5, LineTexts{"  12.5 ", "", "", "", "", ""});
    const QByteArray request = Protocol::systemDataRequest(5);
    const double pauses = 2.0 * kPauseMs;
    const double realFloor =
        pauses + wireMs(sendMessage) + wireMs(request) + wireMs(QByteArray(Protocol::kReplyLength, ' '));
    std::printf("%s\n", place.name);
    std::printf(
        "confirm: %d sends read back, publish to the confirmed result: median %.1f ms, p95 %.1f ms, "
        "max %.1f ms (%d not confirmed); floor %.0f ms (two pauses; no wire time on a pseudo-terminal): "
        "median %.1f ms, p95 %.1f ms above it. On a real line at %d baud the floor is %.1f ms (the "
        "send's %lld and the request's %lld characters and the reply's %d on the wire besides)\n",
        count, median, p95, samples.last(), unconfirmed, pauses, median - pauses, p95 - pauses, kBaud,
        realFloor, qint64(sendMessage.size()), qint64(request.size()), Protocol::kReplyLength);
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
        run = app.arguments().value(3) == "watch"
                  ? +[](int n, const JournalPlace& place) { return rate(n, place, true); }
                  : +[](int n, const JournalPlace& place) { return rate(n, place, false); };
        least = 2;
    } else if (what == "confirm") {
        run = confirm;
    } else if (what == "latency") {
        run = latency;
    } else if (what == "journal") {
        run = journal;
    }
    if (!run) {
        std::fprintf(stderr, "usage: bench_zarnd rate [count [watch]] | latency|confirm|journal [count]\n");
        return 2;
    }
    for (const JournalPlace& place : kPlaces)
        if (const int failed = run(qMax(count, least), place))
            return failed;
    return 0;
}

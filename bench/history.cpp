// The board's history store at a chain's scale: 10,000 sites with 6 signs
// each, 60,000 retained states and 10,000 statuses in a real mosquitto, and a
// zarnboard recording them into SQLite, then into PostgreSQL (a server this
// program starts). For each store, beside its baseline in the same run:
//   recording  2,000 state changes a second for 60 s: the board's API p95
//              during it (GET /api/session and a sign's history) against the
//              same calls on the idle board, and the backlog at the end
//   as of      GET /api/history/asof for all 60,000 signs, against GET
//              /api/signs, the live board's same 60,000 signs
//   size       the store per million events, against the messages' own bytes
// Run by bench/board.sh after a build.

#include "historystore.h"
#include "mosquittobroker.h"
#include "mqttclient.h"
#include "postgresserver.h"
#include "scrape.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

constexpr int kSites = 10000;
constexpr int kSignsPerSite = 6;
// Signs are numbered straight through the chain, 0 to 59,999; stateTopic turns such a number into
// a site and a sign on it.
constexpr int kSigns = kSites * kSignsPerSite;
// Over kLoadSeconds this makes 2,000 x 60 = 120,000 changes, two full passes over the 60,000
// signs.
constexpr int kChangesPerSecond = 2000;
constexpr int kLoadSeconds = 60;
constexpr int kIdleSeconds = 10;
constexpr int kTickMs = 10;
const QString kOffice = QStringLiteral("office");
const QString kPassword = QStringLiteral("bench-pw");

QString siteName(int site)
{
    // Padded to five digits, so site 42 is "site00042". Topics and API queries both take the name
    // from here and must agree on it.
    return QStringLiteral("site%1").arg(site, 5, 10, QLatin1Char('0'));
}

QString isoNow(qint64 offsetMs = 0)
{
    return QDateTime::currentDateTimeUtc().addMSecs(offsetMs).toString(Qt::ISODateWithMs);
}

// A state as a gateway publishes it: what the sign keeps, what it read back, what was desired.
QByteArray stateOf(int sign, int version, const QString& time)
{
    // Sign 13 at version 7 gets 1 + 13 % 9 = 5 and "007", so "5.007". Consecutive versions of a
    // sign differ in price, so each publish is a real change; prices repeat only after 1,000
    // versions.
    const QString price = QStringLiteral("%1.%2").arg(1 + sign % 9).arg(version % 1000, 3, 10, QLatin1Char('0'));
    // The kept and read-back values carry padding blanks, which the desired ones below lack;
    // unused lines are "" here and null there.
    const QJsonArray values{price + "   ", " 12.50", "", "", "", ""};
    const QJsonArray formats{"8.888", "88.88", "", "", "", ""};
    return QJsonDocument(
               QJsonObject{{"values", values},
                           {"formats", formats},
                           {"time", time},
                           {"source", "send"},
                           {"desired", QJsonObject{{"values", QJsonArray{price, "12.50", QJsonValue(), QJsonValue(),
                                                                         QJsonValue(), QJsonValue()}},
                                                   {"formats", formats},
                                                   {"version", version},
                                                   {"request_id", QStringLiteral("bench-%1-%2").arg(sign).arg(version)},
                                                   {"by", "office"},
                                                   {"time", time}}},
                           {"reported", QJsonObject{{"values", values}, {"formats", formats}, {"time", time}}},
                           {"attention", QJsonValue()},
                           {"attention_since", QJsonValue()}})
        .toJson(QJsonDocument::Compact);
}

QString stateTopic(int sign)
{
    // Sign 13 is on site 13 / 6 = 2 as number 13 % 6 + 1 = 2: balo/site00002/sign/2/state. Signs
    // on a site count from 1.
    return QStringLiteral("balo/%1/sign/%2/state").arg(siteName(sign / kSignsPerSite)).arg(sign % kSignsPerSite + 1);
}

// A client already connected as the office user, or null if it could not start or did not connect
// within 10 s. The id must differ between clients connected at once, since an MQTT broker drops
// the older connection of the same id.
std::unique_ptr<MqttClient> connectedClient(const MosquittoBroker& broker, const QString& id)
{
    MqttClient::Options options;
    QString error;
    options.broker = BrokerAddress::parse(broker.url(), &error);
    options.clientId = id;
    options.username = kOffice;
    options.password = kPassword;
    auto client = std::make_unique<MqttClient>(options);
    bool connected = false;
    QObject::connect(client.get(), &MqttClient::event, [&connected](MqttClient::Event event, const QString&) {
        connected = connected || event == MqttClient::Event::Connected;
    });
    if (!client->start(&error) || !QTest::qWaitFor([&] { return connected; }, 10000))
        return nullptr;
    // Removes the handler above, which writes to the local `connected` and must not outlive this
    // function. It cuts the signal connections, not the broker's: callers publish through the
    // client next.
    client->disconnect();
    return client;
}

// Publishes a status per site and a version 0 state per sign, all retained. Adds the payloads'
// sizes, without topics, to *payloadBytes, which the caller must set to 0 first.
bool loadChain(const MosquittoBroker& broker, qint64* payloadBytes)
{
    std::unique_ptr<MqttClient> client = connectedClient(broker, QStringLiteral("bench-loader"));
    if (!client)
        return false;
    // One time for all the states, an hour back, so that they are dated before any change
    // published during the load.
    const QString time = isoNow(-3600 * 1000);
    for (int site = 0; site < kSites; ++site) {
        client->publish(QStringLiteral("balo/%1/status").arg(siteName(site)), "online", 1, true);
        *payloadBytes += 6;
    }
    for (int sign = 0; sign < kSigns; ++sign) {
        const QByteArray state = stateOf(sign, 0, time);
        *payloadBytes += state.size();
        client->publish(stateTopic(sign), state, 1, true);
    }
    bool stopped = false;
    QObject::connect(client.get(), &MqttClient::event, [&stopped](MqttClient::Event event, const QString&) {
        stopped = stopped || event == MqttClient::Event::Stopped;
    });
    client->finish(120000); // once the broker has acknowledged every one
    // Waits 10 s longer than the time given to finish(), so that its Stopped event can still
    // arrive. False means the chain may not be loaded whole.
    return QTest::qWaitFor([&] { return stopped; }, 130000);
}

quint16 freePort()
{
    // Port 0 lets the system pick a free port; the listener closes on return, so that the board
    // can bind the number itself.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

double percentile(QList<double> values, double share)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[qMin(values.size() - 1, qsizetype(values.size() * share))];
}

// A zarnboard process that lives as long as this object, with one HTTP client and one session
// cookie for all requests to it.
class Board {
public:
    Board(const MosquittoBroker& broker, const QStringList& history, const QString& stateDir)
    {
        port = freePort();
        metricsPort = freePort();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Keeps the board's state out of the user's own state directory and lets each store's run
        // begin with an empty one.
        environment.insert("XDG_STATE_HOME", stateDir);
        m_process.setProcessEnvironment(environment);
        // The board's errors show on this program's stderr, while its standard output stays out of
        // the printed figures.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(qEnvironmentVariable("BALO_BIN_DIR") + "/zarnboard",
                        QStringList{"--listen", QStringLiteral("127.0.0.1:%1").arg(port), "--broker", broker.url(),
                                    "--metrics", QStringLiteral("127.0.0.1:%1").arg(metricsPort)}
                            + history);
        m_process.waitForStarted(10000);
        // Until the board listens, requests fail with status 0 and are tried again. A board that
        // never comes up is not reported here; it shows when measure waits for its events.
        [[maybe_unused]] const bool up = QTest::qWaitFor([&] { return get("/").first == 200; }, 10000);
    }
    ~Board()
    {
        m_process.terminate();
        // Gives the board up to 20 s to end by itself after the terminate request; after that
        // QProcess's destructor kills it.
        m_process.waitForFinished(20000);
    }

    // One request, answered; its status, body and time in ms.
    std::tuple<int, QByteArray, double> timed(const QByteArray& method, const QString& path, const QByteArray& body = {})
    {
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
        if (!m_cookie.isEmpty())
            request.setRawHeader("Cookie", m_cookie);
        QElapsedTimer clock;
        clock.start();
        std::unique_ptr<QNetworkReply> reply(m_network.sendCustomRequest(request, method, body));
        // Timed to the answer's end, not to a polling step.
        QEventLoop loop;
        QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // Gives up on an answer after 60 s; the status is then 0 if no header came. With the loop
        // as its context, the timer is dropped once the loop is gone.
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        // A reply that has already finished emits no further signal, and the loop would then run
        // until the 60 s are up.
        if (!reply->isFinished())
            loop.exec();
        const double ms = clock.nsecsElapsed() / 1e6;
        // Keeps the first cookie received, without its attributes after the ';', and sends it with
        // each later request.
        if (m_cookie.isEmpty())
            m_cookie = reply->rawHeader("Set-Cookie").split(';').first();
        return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(), ms};
    }
    QPair<int, QByteArray> get(const QString& path)
    {
        const auto [status, body, ms] = timed("GET", path);
        return {status, body};
    }
    bool signIn()
    {
        return std::get<0>(timed("POST", "/login", QStringLiteral("user=%1&password=%2").arg(kOffice, kPassword).toUtf8()))
               == 200;
    }
    // Read from the board's metrics endpoint; -1 if it does not answer or lacks the figure.
    double backlog() const
    {
        const std::optional<QByteArray> text = scrape(metricsPort);
        return text ? sampleValue(*text, "balo_board_history_backlog_events").value_or(-1) : -1;
    }

    quint16 port = 0;
    quint16 metricsPort = 0;

private:
    QProcess m_process;
    QNetworkAccessManager m_network;
    QByteArray m_cookie;
};

// Times are in milliseconds and sizes in bytes per million events; report converts the sizes to
// MiB.
struct Figures {
    double idleSessionP95 = 0, idleHistoryP95 = 0, loadSessionP95 = 0, loadHistoryP95 = 0;
    double backlogAtEnd = 0, catchUpMs = 0, peakBacklog = 0;
    double asOfMs = 0, signsMs = 0;
    qint64 asOfSigns = 0;
    double bytesPerMillion = 0, payloadPerMillion = 0;
    qint64 events = 0;
};

// The API's times while `during` runs, polling the two calls in turn.
void pollApi(Board& board, int seconds, QList<double>* session, QList<double>* history,
             const std::function<void()>& everyRound = {})
{
    QElapsedTimer clock;
    clock.start();
    int round = 0;
    // Checked between rounds only, so a slow answer can carry the polling past its time.
    while (clock.elapsed() < seconds * 1000) {
        session->append(std::get<2>(board.timed("GET", "/api/session")));
        // 7919 shares no factor with 60,000, so every sign comes up once before any repeats: 0,
        // then 7919 (site01319, sign 6), then 15838. At 20 ms or more a round, 60 s give at most
        // 3,000 rounds, and the product stays far within an int.
        const int sign = (round++ * 7919) % kSigns;
        history->append(std::get<2>(board.timed(
            "GET", QStringLiteral("/api/history/sign?site=%1&id=%2").arg(siteName(sign / kSignsPerSite)).arg(sign % kSignsPerSite + 1))));
        if (everyRound)
            everyRound();
        // Runs the event loop, as the wait in timed does; the publishing timer in measure fires
        // only while such a loop runs on this thread.
        QTest::qWait(20);
    }
}

std::optional<qint64> eventsIn(HistoryStore& store)
{
    QString error;
    // Empty when the count fails. Callers take that as 0 events and, while waiting, ask again.
    return store.count(&error);
}

// Runs a board on one store and fills in its figures. The order matters: retained messages first,
// then the idle baseline, then the load, then the as-of queries and the size. loadBytes is
// loadChain's payload total. False means that the figures are incomplete.
bool measure(const MosquittoBroker& broker, const QString& name, const HistoryLocation& location,
             const QStringList& history, qint64 loadBytes, Figures* figures)
{
    // Declared before the board, so that it is removed only after the board's process has ended.
    QTemporaryDir stateDir;
    // This program's own connection to the store, used to count events while the board writes. Its
    // name is also the database connection's name, by which the size queries below find it.
    HistoryStore store(location, QStringLiteral("bench-") + name);
    QElapsedTimer clock;
    clock.start();
    Board board(broker, history, stateDir.path());
    QString error;
    // Tried again for up to 20 s, as the board is only just starting; the last error is the one
    // printed.
    if (!QTest::qWaitFor([&] { return store.isOpen() || store.open(&error); }, 20000)) {
        std::fprintf(stderr, "bench_history: %s: %s\n", qPrintable(name), qPrintable(error));
        return false;
    }
    // 60,000 states and 10,000 statuses, which the broker sends to the recorder as soon as it
    // subscribes.
    const qint64 initial = kSigns + kSites;
    if (!QTest::qWaitFor([&] { return eventsIn(store).value_or(0) >= initial; }, 300000)) {
        std::fprintf(stderr, "bench_history: %s recorded %lld of the %lld retained messages\n", qPrintable(name),
                     eventsIn(store).value_or(0), initial);
        return false;
    }
    std::printf("  %s: the chain's %lld retained messages recorded %.1f s after the board started\n", qPrintable(name),
                initial, clock.elapsed() / 1000.0);
    // Counts the "site" keys in the raw answer, without parsing 60,000 signs on each try.
    if (!board.signIn()
        || !QTest::qWaitFor([&] { return board.get("/api/signs").second.count("\"site\"") >= kSigns; }, 300000)) {
        std::fprintf(stderr, "bench_history: the board never held all %d signs\n", kSigns);
        return false;
    }
    QList<double> idleSession, idleHistory, loadSession, loadHistory;
    pollApi(board, kIdleSeconds, &idleSession, &idleHistory);

    // 2,000 state changes a second, 20 every 10 ms, each a new price for the next sign.
    std::unique_ptr<MqttClient> publisher = connectedClient(broker, QStringLiteral("bench-publisher-") + name);
    if (!publisher)
        return false;
    qint64 published = 0;
    qint64 bytes = loadBytes;
    QElapsedTimer loadClock;
    loadClock.start();
    // 60 x 500 ms = 30 s into the load, so that the as-of queries below ask for a moment with
    // changes on both sides of it.
    const qint64 middle = QDateTime::currentMSecsSinceEpoch() + kLoadSeconds * 500;
    QTimer pace;
    QObject::connect(&pace, &QTimer::timeout, [&] {
        // What is due follows from the time elapsed, not from the number of ticks, so a late tick
        // catches up: at 1,234 ms, 2,468 changes are due. Capped at 120,000.
        const qint64 due = qMin<qint64>(qint64(kLoadSeconds) * kChangesPerSecond,
                                        loadClock.elapsed() * kChangesPerSecond / 1000);
        const QString time = isoNow();
        for (; published < due; ++published) {
            const int sign = int(published % kSigns);
            // The first pass publishes version 1, the second version 2. For the second store the
            // broker still retains the first run's states, of the same length as loadChain's, so
            // loadBytes holds for it too.
            const QByteArray state = stateOf(sign, int(published / kSigns) + 1, time);
            bytes += state.size();
            publisher->publish(stateTopic(sign), state, 0, true);
        }
    });
    pace.start(kTickMs);
    pollApi(board, kLoadSeconds, &loadSession, &loadHistory,
            [&] { figures->peakBacklog = qMax(figures->peakBacklog, board.backlog()); });
    pace.stop();
    // Read before the wait below, which lets the board work the backlog off.
    figures->backlogAtEnd = board.backlog();
    QElapsedTimer catchUp;
    catchUp.start();
    // Counts what was really published, which can be a little under 120,000 if the last tick came
    // before the end.
    const qint64 expected = initial + published;
    [[maybe_unused]] const bool caught = QTest::qWaitFor([&] { return eventsIn(store).value_or(0) >= expected; }, 300000);
    figures->catchUpMs = catchUp.elapsed();
    figures->events = eventsIn(store).value_or(0);
    // Missing events are reported but do not end the run; the figures are then worked out from the
    // events the store holds.
    if (figures->events < expected)
        std::fprintf(stderr, "bench_history: %s holds %lld of %lld events\n", qPrintable(name), figures->events, expected);
    figures->idleSessionP95 = percentile(idleSession, 0.95);
    figures->idleHistoryP95 = percentile(idleHistory, 0.95);
    figures->loadSessionP95 = percentile(loadSession, 0.95);
    figures->loadHistoryP95 = percentile(loadHistory, 0.95);

    QList<double> asOf, signs;
    for (int i = 0; i < 5; ++i) {
        // The time is sent in UTC to the whole second, percent-encoded for its colons. Both calls
        // alternate in one loop, so that they meet the same conditions.
        const auto [status, body, ms] = board.timed(
            "GET", "/api/history/asof?at=" + QUrl::toPercentEncoding(QDateTime::fromMSecsSinceEpoch(middle, Qt::UTC).toString(Qt::ISODate)));
        asOf.append(ms);
        figures->asOfSigns = body.count("\"differs\"");
        signs.append(std::get<2>(board.timed("GET", "/api/signs")));
    }
    figures->asOfMs = percentile(asOf, 0.5);
    figures->signsMs = percentile(signs, 0.5);

    double storeBytes = 0;
    if (location.driver == HistoryLocation::Driver::Sqlite) {
        // Moves the pages still in the write-ahead log into the database file and empties the log;
        // whatever stays in the log is added below.
        QSqlQuery(QSqlDatabase::database(QStringLiteral("bench-") + name)).exec("PRAGMA wal_checkpoint(TRUNCATE)");
        storeBytes = QFileInfo(location.path).size() + QFileInfo(location.path + "-wal").size();
    } else {
        QSqlQuery size(QSqlDatabase::database(QStringLiteral("bench-") + name));
        // Includes the tables' indexes and out-of-line storage, as the SQLite file does.
        size.exec("SELECT pg_total_relation_size('history_events') + pg_total_relation_size('history_signs')");
        storeBytes = size.next() ? size.value(0).toDouble() : 0;
    }
    // Scaled up from the run: 19 MB for 190,000 events would give 100 MB per million.
    figures->bytesPerMillion = storeBytes / figures->events * 1e6;
    figures->payloadPerMillion = double(bytes) / (initial + published) * 1e6;
    return true;
}

void report(const QString& name, const Figures& f)
{
    const double mib = 1024.0 * 1024.0;
    std::printf("\n%s\n", qPrintable(name));
    std::printf("  recording %d changes/s for %d s: API p95 during it, against the idle board (baseline)\n",
                kChangesPerSecond, kLoadSeconds);
    std::printf("    GET /api/session            %7.1f ms   idle %7.1f ms\n", f.loadSessionP95, f.idleSessionP95);
    std::printf("    GET /api/history/sign       %7.1f ms   idle %7.1f ms\n", f.loadHistoryP95, f.idleHistoryP95);
    std::printf("    backlog at the end %.0f events (peak %.0f); all %lld written %.1f s after the last change\n",
                f.backlogAtEnd, f.peakBacklog, f.events, f.catchUpMs / 1000.0);
    std::printf("  as of a time, %lld signs (median of 5) %7.0f ms   GET /api/signs, the live %d (baseline) %7.0f ms\n",
                f.asOfSigns, f.asOfMs, kSigns, f.signsMs);
    std::printf("  size per million events     %7.0f MiB   the messages' own bytes (baseline) %7.0f MiB\n",
                f.bytesPerMillion / mib, f.payloadPerMillion / mib);
    // Shows this store's figures before the next one's long run, even when the output goes to a
    // pipe or file.
    std::fflush(stdout);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    MosquittoBroker::Config config;
    config.users = {{kOffice, kPassword}, {"recorder", kPassword}};
    // The office user signs in to the board and publishes; the recorder's own user may only read.
    config.acl = "user office\ntopic readwrite balo/#\n\nuser recorder\ntopic read balo/#\n";
    // Above the 70,000 retained messages and 120,000 changes of one run, so that a recorder that
    // falls behind has room for all of them.
    config.maxQueuedMessages = 200000;
    MosquittoBroker broker(config);
    QElapsedTimer clock;
    clock.start();
    qint64 loadBytes = 0;
    if (!broker.isRunning() || !loadChain(broker, &loadBytes)) {
        std::fprintf(stderr, "bench_history: could not load the chain into the broker\n");
        return 1;
    }
    std::printf("chain: %d sites x %d signs, %d retained states and %d statuses loaded in %.1f s\n", kSites,
                kSignsPerSite, kSigns, kSites, clock.elapsed() / 1000.0);
    QTemporaryDir dir;
    QFile password(dir.filePath("recorder.password"));
    password.open(QIODevice::WriteOnly);
    password.write(kPassword.toUtf8() + "\n");
    password.close();
    // The passwords go to the board in files only their owner can read, not as arguments, which
    // show in the process list.
    password.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    const QStringList recorder{"--recorder-user", "recorder", "--recorder-password-file", password.fileName()};
    QString error;

    Figures sqlite;
    const QString file = dir.filePath("history.db");
    if (!measure(broker, "sqlite", *HistoryLocation::parse("sqlite:" + file, &error),
                 QStringList{"--history", "sqlite:" + file, "--recorder-id", "bench-sqlite"} + recorder, loadBytes, &sqlite))
        return 1;
    report(QStringLiteral("SQLite (%1)").arg(file), sqlite);

    PostgresServer postgres;
    // Without a PostgreSQL server the run still succeeds, with SQLite's figures alone.
    if (!postgres.isRunning()) {
        std::printf("\nPostgreSQL: not measured: %s\n", qPrintable(postgres.skipReason()));
        return 0;
    }
    QFile pgPassword(dir.filePath("pg.password"));
    pgPassword.open(QIODevice::WriteOnly);
    pgPassword.write(PostgresServer::password().toUtf8() + "\n");
    pgPassword.close();
    pgPassword.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    HistoryLocation location = *HistoryLocation::parse(postgres.url(), &error);
    // For this program's own connection; the board reads the same password from the file.
    location.password = PostgresServer::password();
    Figures pg;
    if (!measure(broker, "postgresql", location,
                 QStringList{"--history", postgres.url(), "--history-password-file", pgPassword.fileName(),
                             "--recorder-id", "bench-postgresql"} + recorder, loadBytes, &pg))
        return 1;
    report(QStringLiteral("PostgreSQL (%1, a local server)").arg(postgres.url()), pg);
    return 0;
}

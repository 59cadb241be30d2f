// zarnboard at the scale of a chain: 10,000 sites with 6 signs each, their
// 60,000 retained states (and 10,000 statuses) in a real mosquitto.
//   load    sign-in to the moment GET /api/signs holds all 60,000, against a
//           bare MQTT client that receives the same retained states
//   memory  the server's resident memory per signed-in user (each user has a
//           broker connection and a store of their own), against the idle server
//   render  the page's time to its first full render in Chromium, against the
//           empty board; the renderer's memory after scrolling through every
//           site; a change's lag from publish to the page, idle and under a
//           storm of 2,000 changes a second, against a bare subscriber
//           (bench/board-render/render.mjs, run here through node)
// Run by bench/board.sh after a build; its argument is the path of render.mjs.

#include "boardstore.h"
#include "mosquittobroker.h"
#include "mqttclient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QTest>

#include <cstdio>
#include <memory>

namespace {

constexpr int kSites = 10000;
constexpr int kSignsPerSite = 6;
constexpr int kSigns = kSites * kSignsPerSite;
constexpr int kUsers = 3;
constexpr int kPollMs = 20;
const QString kUser = QStringLiteral("office");
const QString kPassword = QStringLiteral("bench-pw");

QString siteName(int site)
{
    return QStringLiteral("site%1").arg(site, 4, 10, QLatin1Char('0'));
}

QByteArray stateOf(int site, int sign)
{
    const QString price = QStringLiteral("%1.%2").arg(1 + sign).arg(site % 1000, 3, 10, QLatin1Char('0'));
    return QJsonDocument(QJsonObject{{"values", QJsonArray{price, "12.50", "", "", "", ""}},
                                     {"formats", QJsonArray{"8.888", "88.88", "", "", "", ""}},
                                     {"time", "2026-12-16T06:00:00+01:00"},
                                     {"source", "send"}})
        .toJson(QJsonDocument::Compact);
}

MqttClient::Options clientOptions(const MosquittoBroker& broker, const QString& clientId)
{
    MqttClient::Options options;
    QString error;
    options.broker = BrokerAddress::parse(broker.url(), &error);
    options.clientId = clientId;
    options.username = kUser;
    options.password = kPassword;
    return options;
}

// Every state and status published retained, through one client, and waited for.
bool loadChain(const MosquittoBroker& broker)
{
    MqttClient client(clientOptions(broker, QStringLiteral("bench-loader")));
    QString error;
    bool connected = false, stopped = false;
    QObject::connect(&client, &MqttClient::event, [&](MqttClient::Event event, const QString&) {
        connected = connected || event == MqttClient::Event::Connected;
        stopped = stopped || event == MqttClient::Event::Stopped;
    });
    if (!client.start(&error) || !QTest::qWaitFor([&] { return connected; }, 10000))
        return false;
    for (int site = 0; site < kSites; ++site) {
        client.publish(QStringLiteral("balo/%1/status").arg(siteName(site)), "online", 1, true);
        for (int sign = 1; sign <= kSignsPerSite; ++sign)
            client.publish(QStringLiteral("balo/%1/sign/%2/state").arg(siteName(site)).arg(sign),
                           stateOf(site, sign), 1, true);
    }
    // Stops once the broker has acknowledged every one: a chain's worth takes
    // a minute or more.
    client.finish(600000);
    return QTest::qWaitFor([&] { return stopped; }, 610000);
}

quint16 freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

class Board {
public:
    Board(const MosquittoBroker& broker, const QStringList& extra)
    {
        port = freePort();
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(
            qEnvironmentVariable("BALO_BIN_DIR") + "/zarnboard",
            QStringList{"--listen", QStringLiteral("127.0.0.1:%1").arg(port), "--broker", broker.url()}
                + extra);
        m_process.waitForStarted(10000);
        (void)QTest::qWaitFor([&] { return request("GET", "/").first == 200; }, 10000);
    }
    ~Board()
    {
        m_process.terminate();
        m_process.waitForFinished(10000);
    }

    QPair<int, QByteArray> request(const QByteArray& method, const QString& path, const QByteArray& body = {},
                                   const QByteArray& cookie = {})
    {
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
        if (!cookie.isEmpty())
            request.setRawHeader("Cookie", cookie);
        QNetworkAccessManager network;
        std::unique_ptr<QNetworkReply> reply(network.sendCustomRequest(request, method, body));
        (void)QTest::qWaitFor([&] { return reply->isFinished(); }, 30000);
        m_cookie = reply->rawHeader("Set-Cookie").split(';').first();
        return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
    }

    // Signs in; returns the session cookie.
    QByteArray signIn()
    {
        request("POST", "/login", QStringLiteral("user=%1&password=%2").arg(kUser, kPassword).toUtf8());
        return m_cookie;
    }

    qsizetype signsHeld(const QByteArray& cookie)
    {
        return QJsonDocument::fromJson(request("GET", "/api/signs", {}, cookie).second)["signs"]
            .toArray()
            .size();
    }

    // The signs the board holds, from the sites' counts: a small answer, so
    // that asking often does not slow down what is measured.
    qsizetype signsCounted(const QByteArray& cookie)
    {
        qsizetype signs = 0;
        for (const QJsonValue& site :
             QJsonDocument::fromJson(request("GET", "/api/sites", {}, cookie).second)["sites"].toArray())
            signs += site["signs"].toInt();
        return signs;
    }

    double rssMiB() const
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(m_process.processId()));
        status.open(QIODevice::ReadOnly);
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:"))
                return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
        return 0;
    }

    quint16 port = 0;

private:
    QProcess m_process;
    QByteArray m_cookie;
};

// A bare MQTT client's time to receive every retained state, subscribed as
// the board subscribes: with QoS 0, a filter at a time (BoardStore). -1: it
// never received them all (the chain was not loaded whole).
double baselineMs(const MosquittoBroker& broker)
{
    MqttClient::Options options = clientOptions(broker, QStringLiteral("bench-bare"));
    options.snapshotSubscriptions = BoardStore().snapshotSubscriptions();
    QElapsedTimer clock;
    clock.start();
    MqttClient client(options);
    QString error;
    int states = 0;
    QObject::connect(&client, &MqttClient::messageReceived, [&](const QString& topic) {
        states += topic.endsWith(QLatin1String("/state"));
    });
    if (!client.start(&error) || !QTest::qWaitFor([&] { return states == kSigns; }, 120000))
        return -1;
    return clock.nsecsElapsed() / 1e6;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    MosquittoBroker::Config config;
    config.users = {{kUser, kPassword}};
    MosquittoBroker broker(config);
    QElapsedTimer clock;
    clock.start();
    if (!broker.isRunning() || !loadChain(broker)) {
        std::fprintf(stderr, "bench_board: could not load the chain into the broker\n");
        return 1;
    }
    std::printf("chain: %d sites x %d signs, %d retained states and %d statuses loaded in %.1f s\n", kSites,
                kSignsPerSite, kSigns, kSites, clock.elapsed() / 1000.0);

    Board board(broker, {});
    const double idleMiB = board.rssMiB();
    QList<double> boardMs, bareMs;
    QByteArray lastCookie;
    for (int user = 0; user < kUsers; ++user) {
        bareMs.append(baselineMs(broker));
        if (bareMs.last() < 0) {
            std::fprintf(stderr, "bench_board: a bare subscriber never received all %d retained states\n", kSigns);
            return 1;
        }
        clock.restart();
        lastCookie = board.signIn();
        // The sites' counts are asked every 20 ms; once they add up, GET
        // /api/signs must hold every sign.
        const auto counted = [&] {
            QTest::qWait(kPollMs);
            return board.signsCounted(lastCookie) == kSigns;
        };
        if (!QTest::qWaitFor(counted, 120000) || board.signsHeld(lastCookie) != kSigns) {
            std::fprintf(stderr, "bench_board: /api/signs never held all %d signs\n", kSigns);
            return 1;
        }
        boardMs.append(clock.nsecsElapsed() / 1e6);
    }
    QTest::qWait(1000); // freed memory settles
    const double fullMiB = board.rssMiB();
    std::printf("\nload: sign-in until GET /api/signs holds all %d (median of %d)\n", kSigns, kUsers);
    std::printf("  zarnboard          %8.0f ms\n", median(boardMs));
    std::printf("  bare MQTT client   %8.0f ms   (baseline: the same retained states, subscribed as the board does)\n",
                median(bareMs));
    std::printf("\nmemory: resident, zarnboard\n");
    std::printf("  idle, no user      %8.1f MiB  (baseline)\n", idleMiB);
    std::printf("  %d users signed in %8.1f MiB\n", kUsers, fullMiB);
    std::printf("  per signed-in user %8.1f MiB  (each holding %d signs)\n", (fullMiB - idleMiB) / kUsers,
                kSigns);
    std::fflush(stdout);

    // The page in Chromium: the full board against an empty one (a site filter
    // that matches no site).
    Board empty(broker, {"--sites", "no-such-site"});
    QProcess render;
    render.setProcessChannelMode(QProcess::ForwardedChannels);
    render.start("node", {app.arguments().value(1, QStringLiteral("bench/board-render/render.mjs")),
                          QStringLiteral("http://127.0.0.1:%1/").arg(board.port),
                          QStringLiteral("http://127.0.0.1:%1/").arg(empty.port), kUser, kPassword,
                          QString::number(kSigns), QString::number(broker.port()), QString::number(kSites),
                          QString::number(kSignsPerSite)});
    render.waitForFinished(1800000);
    return render.exitCode();
}

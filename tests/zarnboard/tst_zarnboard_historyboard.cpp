// The board's history end to end, in this process against a real mosquitto
// with an ACL: the recorder's own broker connection records what the gateways
// publish, whoever is signed in; a board started again records nothing twice
// and gets the results published while it was away; and each user reads back
// only what the broker lets their own connection read.

#include "boardhistory.h"
#include "boardmetrics.h"
#include "boardserver.h"
#include "historyrecorder.h"
#include "historystore.h"
#include "mosquittobroker.h"
#include "postgresserver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <variant>

namespace {

MosquittoBroker::Config brokerConfig()
{
    MosquittoBroker::Config config;
    config.users = {{"office", "office-pw"}, {"north", "north-pw"}, {"south", "south-pw"}, {"recorder", "recorder-pw"}};
    // The office sees and commands every site, a site's user only its own; the recorder reads everything.
    config.acl = "user office\ntopic readwrite balo/#\n\nuser recorder\ntopic read balo/#\n\n"
                 "pattern readwrite balo/%u/#\n";
    return config;
}

struct Reply {
    int status = 0;
    QByteArray body;
    QByteArray contentType;
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// A board with its history in a SQLite file of the test's, against the broker.
class Board {
public:
    // history: a SQLite file's path, or a location as it is.
    Board(const MosquittoBroker& broker, const std::variant<QString, HistoryLocation>& history,
          qsizetype maxBacklog = 100000, const QString& recorderId = "test")
    {
        BoardOptions options;
        QString error;
        options.broker = BrokerAddress::parse(broker.url(), &error);
        options.listenPort = 0;
        options.history.location = std::holds_alternative<QString>(history)
                                       ? HistoryLocation::parse("sqlite:" + std::get<QString>(history), &error)
                                       : std::get<HistoryLocation>(history);
        options.history.recorderUser = "recorder";
        options.history.recorderPassword = "recorder-pw";
        options.history.recorderId = recorderId;
        options.history.maxBacklog = maxBacklog;
        server = std::make_unique<BoardServer>(options, [this](const QString& line) { log.append(line); });
        started = server->start(&error);
    }

    HistoryRecorder& recorder() const { return *server->history()->recorder(); }

    Reply http(const QByteArray& method, const QString& path, const QByteArray& body = {}, const QByteArray& cookie = {})
    {
        QNetworkAccessManager network;
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server->port()).arg(path)));
        request.setRawHeader("Cookie", cookie);
        if (method == "POST")
            request.setRawHeader("Content-Type", "application/x-www-form-urlencoded");
        std::unique_ptr<QNetworkReply> reply(network.sendCustomRequest(request, method, body));
        [[maybe_unused]] const bool done = QTest::qWaitFor([&] { return reply->isFinished(); }, 15000);
        return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(),
                reply->rawHeader("Content-Type")};
    }

    QByteArray cookieOf(const QString& user)
    {
        QNetworkAccessManager network;
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/login").arg(server->port())));
        request.setRawHeader("Content-Type", "application/x-www-form-urlencoded");
        std::unique_ptr<QNetworkReply> reply(network.post(request, "user=" + user.toUtf8() + "&password=" + user.toUtf8() + "-pw"));
        [[maybe_unused]] const bool done = QTest::qWaitFor([&] { return reply->isFinished(); }, 15000);
        return reply->rawHeader("Set-Cookie").split(';').first();
    }

    Reply get(const QString& path, const QByteArray& cookie) { return http("GET", path, {}, cookie); }

    std::unique_ptr<BoardServer> server;
    QStringList log;
    bool started = false;
};

QByteArray stateAt(const QString& time, const QString& line1, const QString& by)
{
    const QJsonArray values{line1, "   5.60 ", "", "", "", ""};
    const QJsonArray formats{"8888.88", "8888.88", "", "", "", ""};
    return QJsonDocument(QJsonObject{{"values", values},
                                     {"formats", formats},
                                     {"time", time},
                                     {"source", "send"},
                                     {"reported", QJsonObject{{"values", values}, {"formats", formats}, {"time", time}}},
                                     {"desired", QJsonObject{{"values", values},
                                                             {"formats", formats},
                                                             {"request_id", "r-" + time},
                                                             {"by", by},
                                                             {"version", 1},
                                                             {"time", time}}}})
        .toJson(QJsonDocument::Compact);
}

QByteArray resultAt(const QString& time, const QString& requestId, bool ok)
{
    QJsonObject result{{"request_id", requestId}, {"op", "send"}, {"ok", ok}, {"time", time}};
    if (!ok)
        result.insert("error", "the sign did not answer");
    return QJsonDocument(result).toJson(QJsonDocument::Compact);
}

bool publish(const MosquittoBroker& broker, const QString& user, const QString& topic, const QByteArray& payload,
             bool retain)
{
    QStringList extra{"-u", user, "-P", user + "-pw", "-q", "1"};
    if (retain)
        extra << "-r";
    return broker.publish(topic, payload, extra);
}

QStringList namesOf(const QJsonArray& signs)
{
    QStringList names;
    for (const QJsonValue& sign : signs)
        names.append(QStringLiteral("%1/%2").arg(sign["site"].toString()).arg(sign["id"].toInt()));
    return names;
}

} // namespace

class TestHistoryBoard : public QObject {
    Q_OBJECT
private slots:
    void recordsAndReadsBackWhatEachUserMayRead();
    void metricsSeeEverySiteWithNobodySignedIn();
    void aFullBacklogIsMadeGoodFromTheRetainedStates();
    void twoBoardsRecordEachEventOnceIntoOnePostgresStore();
};

void TestHistoryBoard::recordsAndReadsBackWhatEachUserMayRead()
{
    MosquittoBroker broker(brokerConfig());
    QVERIFY(broker.isRunning());
    QTemporaryDir dir;
    const QString file = dir.filePath("history.db");
    // What the gateways said before any board looked: retained, so the recorder gets it.
    QVERIFY(publish(broker, "north", "balo/north/status", "online signs=1", true));
    QVERIFY(publish(broker, "north", "balo/north/sign/1/state", stateAt("2026-12-17T06:00:00Z", "   1.23 ", "anna"), true));
    QVERIFY(publish(broker, "south", "balo/south/status", "online signs=2", true));
    QVERIFY(publish(broker, "south", "balo/south/sign/2/state", stateAt("2026-12-17T05:00:00Z", "   9.99 ", "bert"), true));
    {
        Board board(broker, file);
        QVERIFY(board.started);
        QTRY_COMPARE_WITH_TIMEOUT(board.recorder().recorded(), 4, 10000);
        // A failure at 06:00 while nobody is signed in.
        QVERIFY(publish(broker, "north", "balo/north/sign/1/result", resultAt("2026-12-17T06:00:05Z", "r1", false), false));
        QVERIFY(publish(broker, "south", "balo/south/sign/2/result", resultAt("2026-12-17T06:00:06Z", "r2", false), false));
        QTRY_COMPARE_WITH_TIMEOUT(board.recorder().recorded(), 6, 10000);
    }
    // Published while no board runs: the recorder's session at the broker keeps it.
    QVERIFY(publish(broker, "north", "balo/north/sign/1/state", stateAt("2026-12-17T07:00:00Z", "   1.25 ", "anna"), true));
    QVERIFY(publish(broker, "north", "balo/north/sign/1/result", resultAt("2026-12-17T07:00:01Z", "r3", true), false));

    Board board(broker, file);
    QVERIFY(board.started);
    // The new state and result; the retained status and south's state again are no news.
    QTRY_COMPARE_WITH_TIMEOUT(board.recorder().recorded(), 2, 10000);
    QVERIFY(board.recorder().waitUntilWritten(5000));
    QTest::qWait(300);
    QCOMPARE(board.recorder().recorded(), 2);

    // north signs in afresh: its failure at 06:00 is there, south's is not.
    const QByteArray north = board.cookieOf("north");
    QVERIFY(!north.isEmpty());
    QJsonArray results;
    QVERIFY(QTest::qWaitFor([&] {
        results = board.get("/api/results", north).json()["results"].toArray();
        return results.size() >= 2;
    }, 10000));
    QStringList seen;
    for (const QJsonValue& result : results)
        seen.append(result["request_id"].toString() + (result["ok"].toBool() ? " ok" : " failed"));
    QCOMPARE(seen, (QStringList{"r1 failed", "r3 ok"}));
    QCOMPARE(results[0].toObject()["time"].toString(), QStringLiteral("2026-12-17T06:00:05Z"));

    // As of 06:30 north sees its own sign only; the office sees both.
    const Reply asOf = board.get("/api/history/asof?at=2026-12-17T06:30:00Z", north);
    QCOMPARE(asOf.status, 200);
    QCOMPARE(namesOf(asOf.json()["signs"].toArray()), QStringList{"north/1"});
    QCOMPARE(asOf.json()["signs"][0]["values"][0].toString(), QStringLiteral("   1.23 "));
    const QByteArray office = board.cookieOf("office");
    QTRY_COMPARE_WITH_TIMEOUT(namesOf(board.get("/api/history/asof?at=2026-12-17T06:30:00Z", office).json()["signs"].toArray()),
                              (QStringList{"north/1", "south/2"}), 10000);

    // south's history is not north's to read, whichever way it is asked.
    for (const QString& path : {"/api/history?site=south", "/api/history?site=south&id=2", "/api/history.csv?site=south",
                                "/api/history/sign?site=south&id=2", "/api/history/asof?site=south"})
        QCOMPARE(board.get(path, north).status, 403);
    QCOMPARE(board.get("/api/history?site=north", QByteArray()).status, 401);
    QCOMPARE(board.http("POST", "/api/history?site=north", {}, north).status, 405);
    QCOMPARE(board.get("/api/history?site=north&from=yesterday", north).status, 400);
    QCOMPARE(board.get("/api/history?site=north&from=2026-12-18T00:00:00Z&to=2026-12-17T00:00:00Z", north).status, 400);

    // north's changes: line 1 from 1.23 to 1.25 (and line 2 with the first state).
    const Reply changes = board.get("/api/history?site=north&id=1&limit=2", north);
    QCOMPARE(changes.status, 200);
    QCOMPARE(changes.json()["total"].toInt(), 3);
    QCOMPARE(changes.json()["next"].toInt(), 2);
    const Reply rest = board.get("/api/history?site=north&id=1&offset=2", north);
    QCOMPARE(rest.json()["changes"][0]["value"].toString(), QStringLiteral("   1.25 "));
    QCOMPARE(rest.json()["changes"][0]["by"].toString(), QStringLiteral("anna"));
    QVERIFY(rest.json()["next"].isNull());
    const Reply csv = board.get("/api/history.csv?site=north&id=1", north);
    QCOMPARE(csv.status, 200);
    QVERIFY(csv.contentType.startsWith("text/csv"));
    QCOMPARE(csv.body.count("\r\n"), 4);
}

// The alert for a site offline must fire at night too: the board's metrics
// count what the recorder's own connection sees, with no one signed in.
void TestHistoryBoard::metricsSeeEverySiteWithNobodySignedIn()
{
    MosquittoBroker broker(brokerConfig());
    QVERIFY(broker.isRunning());
    QTemporaryDir dir;
    QVERIFY(publish(broker, "north", "balo/north/status", "online signs=1", true));
    QVERIFY(publish(broker, "south", "balo/south/status", "offline", true));
    Board board(broker, dir.filePath("history.db"));
    QVERIFY(board.started);
    MetricsRegistry registry;
    BoardMetrics metrics(registry);
    board.server->setMetrics(&metrics);
    QTRY_VERIFY_WITH_TIMEOUT(registry.text().contains("\nbalo_board_site_online{site=\"south\"} 0\n"), 10000);
    const QByteArray text = registry.text();
    QVERIFY(text.contains("\nbalo_board_site_online{site=\"north\"} 1\n"));
    QVERIFY(text.contains("\nbalo_board_sessions 0\n"));
    QVERIFY(text.contains("\nbalo_board_broker_connections{state=\"connected\"} 1\n"));
    QVERIFY(text.contains("\nbalo_board_history_backlog_events "));
}

void TestHistoryBoard::aFullBacklogIsMadeGoodFromTheRetainedStates()
{
    MosquittoBroker broker(brokerConfig());
    QVERIFY(broker.isRunning());
    const auto publishState = [&](int id, const QString& time) {
        return publish(broker, "north", QStringLiteral("balo/north/sign/%1/state").arg(id),
                       stateAt(time, "   1.23 ", "anna"), true);
    };
    QVERIFY(publishState(1, "2026-12-17T06:00:00Z"));
    // The store cannot be made yet (a file where its folder goes), and the backlog takes three events.
    QTemporaryDir dir;
    QFile blocker(dir.filePath("history"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Board board(broker, dir.filePath("history/history.db"), 3);
    QVERIFY(board.started);
    QTRY_COMPARE_WITH_TIMEOUT(board.recorder().backlog(), 1, 10000);
    QVERIFY(publishState(2, "2026-12-17T06:00:00Z"));
    QVERIFY(publishState(2, "2026-12-17T06:01:00Z"));
    QTRY_COMPARE_WITH_TIMEOUT(board.recorder().backlog(), 3, 10000);
    QVERIFY(publishState(3, "2026-12-17T06:00:00Z")); // dropped: the backlog is full
    QTRY_COMPARE_WITH_TIMEOUT(board.recorder().dropped(), 1, 10000);
    QTRY_VERIFY(board.log.join('\n').contains("the backlog is full"));
    // What the page's header is told.
    const QJsonObject status = board.server->history()->status();
    QCOMPARE(status["backlog"].toInt(), 3);
    QCOMPARE(status["writable"].toBool(), false);
    QCOMPARE(status["dropped"].toInt(), 1);
    QVERIFY(status["error"].toString().contains("cannot make the folder"));

    // Once the store takes the three, the recorder reads the retained states
    // again, and sign 3's comes back with them.
    QVERIFY(QFile::remove(blocker.fileName()));
    QTRY_VERIFY_WITH_TIMEOUT(board.log.join('\n').contains("reading the retained states again"), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(board.recorder().recorded(), 4, 20000);
    QString error;
    HistoryStore store(*HistoryLocation::parse("sqlite:" + dir.filePath("history/history.db"), &error), "check");
    QVERIFY(store.open(&error));
    QCOMPARE(store.asOf(HistoryEvent::Kind::State, QDateTime::currentMSecsSinceEpoch(), "north", &error)->size(), 3);
}

void TestHistoryBoard::twoBoardsRecordEachEventOnceIntoOnePostgresStore()
{
    PostgresServer postgres;
    if (!postgres.isRunning())
        QSKIP(qPrintable(postgres.skipReason()));
    MosquittoBroker broker(brokerConfig());
    QVERIFY(broker.isRunning());
    QString error;
    HistoryLocation location = *HistoryLocation::parse(postgres.url(), &error);
    location.password = PostgresServer::password();
    QVERIFY(publish(broker, "north", "balo/north/status", "online signs=1", true));
    QVERIFY(publish(broker, "north", "balo/north/sign/1/state", stateAt("2026-12-17T06:00:00Z", "   1.23 ", "anna"), true));
    Board first(broker, location, 100000, "board-1");
    Board second(broker, location, 100000, "board-2");
    QVERIFY(first.started && second.started);
    QTRY_VERIFY_WITH_TIMEOUT(first.log.join('\n').contains("reads the broker")
                                 && second.log.join('\n').contains("reads the broker"), 20000);
    // Both hear every change; the status goes offline and back, as a gateway's does.
    QVERIFY(publish(broker, "north", "balo/north/sign/1/result", resultAt("2026-12-17T06:00:05Z", "r1", true), false));
    QVERIFY(publish(broker, "north", "balo/north/status", "offline", true));
    QVERIFY(publish(broker, "north", "balo/north/sign/1/state", stateAt("2026-12-17T07:00:00Z", "   1.25 ", "anna"), true));
    QVERIFY(publish(broker, "north", "balo/north/status", "online signs=1", true));
    HistoryStore store(location, "check");
    QVERIFY(store.open(&error));
    // status, state, result, offline, state, online: six events, each written once between them.
    QTRY_COMPARE_WITH_TIMEOUT(first.recorder().recorded() + second.recorder().recorded(), 6, 20000);
    QVERIFY(first.recorder().waitUntilWritten(5000) && second.recorder().waitUntilWritten(5000));
    QCOMPARE(store.count(&error).value_or(-1), 6);
    const auto statuses = store.events("north", -1, {HistoryEvent::Kind::Status}, 0, QDateTime::currentMSecsSinceEpoch() + 1000, 10, &error);
    QCOMPARE(statuses->size(), 3);
}

QTEST_GUILESS_MAIN(TestHistoryBoard)
#include "tst_zarnboard_historyboard.moc"

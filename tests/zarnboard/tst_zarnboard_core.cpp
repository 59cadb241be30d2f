// The board's decisions without HTTP or MQTT: the sign-state store, the
// commands planned from the API, the sessions, the sign-in throttle and the
// HTTP rules.

#include "boardstore.h"
#include "commandplanner.h"
#include "httppolicy.h"
#include "loginthrottle.h"
#include "sessiontable.h"

#include <QJsonDocument>
#include <QTest>

#include <set>

namespace {

const QDateTime kNoon = QDateTime::fromString("2026-12-16T12:00:00+01:00", Qt::ISODate);

QByteArray stateJson(const QString& line1, const QString& time = "2026-12-16T11:00:00+01:00")
{
    return QJsonDocument(QJsonObject{{"values", QJsonArray{line1, QJsonValue(), "", "", "", ""}},
                                     {"formats", QJsonArray{"8.888", "8.888", "", "", "", ""}},
                                     {"time", time},
                                     {"source", "send"}})
        .toJson(QJsonDocument::Compact);
}

const QJsonArray signsOf(const BoardStore& store)
{
    return QJsonDocument::fromJson(store.signsJson()).array();
}

const QJsonObject firstSign(const BoardStore& store)
{
    return signsOf(store).first().toObject();
}

QJsonObject changesOf(BoardStore& store)
{
    return QJsonDocument::fromJson(store.takeChanges()).object();
}

const QJsonObject siteNamed(const BoardStore& store, const QString& name)
{
    for (const QJsonValue& site : store.sitesJson())
        if (site["site"] == name)
            return site.toObject();
    return {};
}

QJsonObject payloadOf(const Publication& publication)
{
    return QJsonDocument::fromJson(publication.payload).object();
}

} // namespace

class TestBoardCore : public QObject {
    Q_OBJECT
private slots:
    void storeKeepsStateResultAndSchedule();
    void storeIgnoresWhatNoGatewayPublishes_data();
    void storeIgnoresWhatNoGatewayPublishes();
    void siteStatusOnlineOfflineUnsynced();
    void signNeedsAttentionAfterFailureOrDifferingVerify();
    void changesGoOutOnceAndClearedStatesAreRemoved();
    void resultsSinceSeqAndTheOldestDropped();
    void storeWatchesOnlyItsSites();

    void plannerMakesOneCommandPerSign();
    void plannerCancelAndPriceSet();
    void plannerRefusesTheWholeRequest_data();
    void plannerRefusesTheWholeRequest();

    void sessionsExpireWhenIdleButNotWhileAPageIsOpen();
    void throttleDoublesTheWaitPerUserAndAddress();

    void cookiesAndOrigins();
    void requestHeadsAndLoginForms();
};

void TestBoardCore::storeKeepsStateResultAndSchedule()
{
    BoardStore store;
    QCOMPARE(store.take("balo/north/sign/5/state", stateJson("1.239"), true, kNoon), BoardStore::Kind::State);
    QCOMPARE(store.take("balo/north/sign/5/result",
                        R"({"request_id":"r1","op":"send","ok":true,"verified":true,"time":"t","extra":1})",
                        false, kNoon),
             BoardStore::Kind::Result);
    QCOMPARE(store.take("balo/north/sign/5/schedule",
                        R"({"pending":[{"request_id":"r2","op":"send","at":"2026-12-17T06:00:00+01:00",)"
                        R"("values":["1.299",null]}]})",
                        true, kNoon),
             BoardStore::Kind::Schedule);
    const QJsonObject sign = firstSign(store);
    QCOMPARE(sign["site"], "north");
    QCOMPARE(sign["id"], 5);
    QCOMPARE(sign["values"].toArray().size(), 6);
    QCOMPARE(sign["values"][0], "1.239");
    QVERIFY(sign["values"][1].isNull());
    QCOMPARE(sign["formats"][0], "8.888");
    QCOMPARE(sign["last_result"]["request_id"], "r1");
    QVERIFY2(!sign["last_result"].toObject().contains("extra"),
             "only the known fields of a result are passed on");
    QCOMPARE(sign["pending"][0]["request_id"], "r2");
    QCOMPARE(sign["pending"][0]["values"].toArray().size(), 6);
    QVERIFY(sign["attention"].isNull());
    // An empty retained schedule clears it.
    store.take("balo/north/sign/5/schedule", "", true, kNoon);
    QVERIFY(firstSign(store)["pending"].toArray().isEmpty());
}

void TestBoardCore::storeIgnoresWhatNoGatewayPublishes_data()
{
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("not balo") << "other/north/status" << QByteArray("online");
    QTest::newRow("a command") << "balo/north/sign/5/cmd" << QByteArray(R"({"op":"send"})");
    QTest::newRow("id 100") << "balo/north/sign/100/state" << stateJson("1");
    QTest::newRow("id 007") << "balo/north/sign/007/state" << stateJson("1");
    QTest::newRow("id -1") << "balo/north/sign/-1/state" << stateJson("1");
    QTest::newRow("empty site") << "balo//status" << QByteArray("online");
    QTest::newRow("status maybe") << "balo/north/status" << QByteArray("maybe");
    QTest::newRow("state not json") << "balo/north/sign/5/state" << QByteArray("{values");
    QTest::newRow("state an array") << "balo/north/sign/5/state" << QByteArray("[1]");
    QTest::newRow("state without time")
        << "balo/north/sign/5/state" << QByteArray(R"({"values":["1"],"formats":["8"]})");
    QTest::newRow("value a number") << "balo/north/sign/5/state"
                                    << QByteArray(R"({"values":[1],"formats":["8"],"time":"t"})");
    QTest::newRow("seven values")
        << "balo/north/sign/5/state"
        << QByteArray(R"({"values":["1","2","3","4","5","6","7"],"formats":[],"time":"t"})");
    QTest::newRow("captions not texts")
        << "balo/north/sign/5/state"
        << QByteArray(R"({"values":[],"formats":[],"time":"t","captions":[{}]})");
    QTest::newRow("result without ok") << "balo/north/sign/5/result" << QByteArray(R"({"op":"send"})");
    QTest::newRow("result ok a text") << "balo/north/sign/5/result" << QByteArray(R"({"ok":"yes"})");
    QTest::newRow("schedule without list") << "balo/north/sign/5/schedule" << QByteArray(R"({"pending":3})");
    QTest::newRow("pending without at")
        << "balo/north/sign/5/schedule" << QByteArray(R"({"pending":[{"request_id":"r"}]})");
    QTest::newRow("over 16 KiB") << "balo/north/sign/5/state"
                                 << QByteArray(R"({"values":[],"formats":[],"time":")")
                                        + QByteArray(17000, 'x') + "\"}";
}

void TestBoardCore::storeIgnoresWhatNoGatewayPublishes()
{
    QFETCH(QString, topic);
    QFETCH(QByteArray, payload);
    BoardStore store;
    QString why;
    QCOMPARE(store.take(topic, payload, true, kNoon, &why), BoardStore::Kind::Ignored);
    QVERIFY(!why.isEmpty());
    QCOMPARE(store.signCount(), 0);
    QVERIFY(store.sitesJson().isEmpty());
    QVERIFY(store.resultsSince(0).isEmpty());
}

void TestBoardCore::siteStatusOnlineOfflineUnsynced()
{
    BoardStore store;
    store.take("balo/north/sign/1/state", stateJson("1"), true, kNoon);
    QCOMPARE(siteNamed(store, "north")["status"], "unsynced"); // not connected
    store.setConnected(true, kNoon);
    QCOMPARE(siteNamed(store, "north")["status"], "unsynced"); // no status yet
    store.take("balo/north/status", "online", true, kNoon);
    QCOMPARE(siteNamed(store, "north")["status"], "online");
    QCOMPARE(siteNamed(store, "north")["signs"], 1);

    // Seen going offline: since then. Already offline when the board looked: not known since when.
    const QDateTime later = kNoon.addSecs(90);
    store.take("balo/north/status", "offline", false, later);
    QCOMPARE(siteNamed(store, "north")["status"], "offline");
    QCOMPARE(QDateTime::fromString(siteNamed(store, "north")["since"].toString(), Qt::ISODate), later);
    store.take("balo/north/status", "offline", true, later.addSecs(60)); // the same again after a reconnect
    QCOMPARE(QDateTime::fromString(siteNamed(store, "north")["since"].toString(), Qt::ISODate), later);
    store.take("balo/south/status", "offline", true, later);
    QVERIFY(siteNamed(store, "south")["since"].isNull());

    store.setConnected(false, later);
    QCOMPARE(siteNamed(store, "north")["status"], "unsynced");
    QCOMPARE(siteNamed(store, "south")["status"], "unsynced");
}

void TestBoardCore::signNeedsAttentionAfterFailureOrDifferingVerify()
{
    BoardStore store;
    const auto attention = [&] { return firstSign(store)["attention"]; };
    store.take("balo/n/sign/1/result",
               R"({"op":"send","ok":false,"error":"line 1: 12.5 is over the maximum 9.999"})", false, kNoon);
    QCOMPARE(attention(), "failed");
    QCOMPARE(firstSign(store)["last_result"]["error"], "line 1: 12.5 is over the maximum 9.999");
    store.take("balo/n/sign/1/result", R"({"op":"send","ok":true,"verified":false,"differing":[2]})", false,
               kNoon);
    QCOMPARE(attention(), "differs");
    store.take("balo/n/sign/1/result", R"({"op":"send","ok":true,"scheduled":true,"at":"x"})", false, kNoon);
    QVERIFY(attention().isNull());
}

void TestBoardCore::changesGoOutOnceAndClearedStatesAreRemoved()
{
    BoardStore store;
    store.setConnected(true, kNoon);
    store.take("balo/n/status", "online", true, kNoon);
    store.take("balo/n/sign/1/state", stateJson("1"), true, kNoon);
    store.take("balo/n/sign/2/state", stateJson("2"), true, kNoon);
    QJsonObject changes = changesOf(store);
    QCOMPARE(changes["type"], "update");
    QCOMPARE(changes["connected"], true);
    QCOMPARE(changes["signs"].toArray().size(), 2);
    QCOMPARE(changes["sites"].toArray().size(), 1);
    QVERIFY(store.takeChanges().isEmpty());

    store.take("balo/n/sign/2/state", "", true, kNoon); // retained state cleared
    changes = changesOf(store);
    QCOMPARE(changes["removed"].toArray().size(), 1);
    QCOMPARE(std::as_const(changes)["removed"][0]["id"], 2);
    QCOMPARE(store.signCount(), 1);

    // A lost connection sends every site again, now unsynced.
    store.take("balo/m/status", "online", true, kNoon);
    store.dropChanges();
    store.setConnected(false, kNoon);
    changes = changesOf(store);
    QCOMPARE(changes["sites"].toArray().size(), 2);
    QCOMPARE(std::as_const(changes)["sites"][0]["status"], "unsynced");
}

void TestBoardCore::resultsSinceSeqAndTheOldestDropped()
{
    BoardStore store;
    for (int i = 0; i < BoardStore::kMaxResults + 5; ++i)
        store.take("balo/n/sign/1/result",
                   QStringLiteral(R"({"request_id":"r%1","ok":true})").arg(i).toUtf8(), false, kNoon);
    store.take(
        "balo/n/priceset/result",
        R"({"request_id":"p","op":"priceset","name":"n","ok":true,"refused":false,"signs":[{"id":1,"job":"send","ok":true}]})",
        false, kNoon);
    QCOMPARE(store.lastResultSeq(), BoardStore::kMaxResults + 6);
    QCOMPARE(store.resultsSince(0).size(), BoardStore::kMaxResults);
    const QJsonArray tail = store.resultsSince(store.lastResultSeq() - 2);
    QCOMPARE(tail.size(), 2);
    QCOMPARE(tail[0]["request_id"], QStringLiteral("r%1").arg(BoardStore::kMaxResults + 4));
    QCOMPARE(tail[1]["op"], "priceset");
    QCOMPARE(tail[1]["signs"][0]["id"], 1);
    QCOMPARE(tail[1]["refused"], false);
    QVERIFY(tail[1]["id"].isNull());
    QCOMPARE(tail[1]["seq"], store.lastResultSeq());
}

void TestBoardCore::storeWatchesOnlyItsSites()
{
    BoardStore store({"north", "east"});
    QVERIFY(store.subscriptions().contains("balo/north/sign/+/state"));
    QVERIFY(store.subscriptions().contains("balo/east/status"));
    QVERIFY(!store.subscriptions().join(' ').contains("balo/+/"));
    QCOMPARE(store.take("balo/south/sign/1/state", stateJson("1"), true, kNoon), BoardStore::Kind::Ignored);
    QCOMPARE(BoardStore().subscriptions().size(), 5);
}

void TestBoardCore::plannerMakesOneCommandPerSign()
{
    int next = 0;
    const CommandPlanner planner([&] { return QStringLiteral("r%1").arg(++next); });
    QString why;
    const auto planned =
        planner.plan(R"([{"site":"north","ids":[1,4],"op":"send","values":["1.239",null,"1.459"],
        "verify":true,"at":"2026-12-17T06:00:00+01:00","force":true,"by":"mallory"},
        {"site":"south","ids":[2],"op":"fetch"}])",
                     "office", &why);
    QVERIFY2(planned, qPrintable(why));
    QCOMPARE(planned->size(), 3);
    QCOMPARE(planned->at(0).topic, "balo/north/sign/1/cmd");
    QCOMPARE(planned->at(1).topic, "balo/north/sign/4/cmd");
    QCOMPARE(planned->at(2).topic, "balo/south/sign/2/cmd");
    const QJsonObject send = payloadOf(planned->at(1));
    QCOMPARE(send["op"], "send");
    QCOMPARE(send["request_id"], "r2");
    QCOMPARE(planned->at(1).requestId, "r2");
    QCOMPARE(send["values"].toArray(),
             (QJsonArray{"1.239", QJsonValue(), "1.459", QJsonValue(), QJsonValue(), QJsonValue()}));
    QCOMPARE(send["verify"], true);
    QCOMPARE(send["force"], true);
    QCOMPARE(send["at"], "2026-12-17T06:00:00+01:00");
    QCOMPARE(send["by"], "office"); // the signed-in user, not what the browser said
    QCOMPARE(payloadOf(planned->at(2)), (QJsonObject{{"op", "fetch"}, {"request_id", "r3"}, {"by", "office"}}));

    const QString random = CommandPlanner::randomRequestId();
    QVERIFY(QRegularExpression("^zb-[0-9a-f]{16}$").match(random).hasMatch());
    QVERIFY(random != CommandPlanner::randomRequestId());
}

void TestBoardCore::plannerCancelAndPriceSet()
{
    const CommandPlanner planner([] { return QStringLiteral("new"); });
    QString why;
    auto planned = planner.plan(R"({"site":"north","ids":[1],"op":"cancel","request_id":"r1"})", {}, &why);
    QVERIFY2(planned, qPrintable(why));
    QCOMPARE(payloadOf(planned->first()), (QJsonObject{{"op", "cancel"}, {"request_id", "r1"}}));
    QCOMPARE(planned->first().requestId, "r1");

    planned = planner.plan(R"({"site":"north","op":"priceset","name":"2026-12-17 morning",
        "signs":{"1":["1.239","1.299"],"2":[null,"1.459"]},"verify":true,"by":"mallory"})",
                           "north", &why);
    QVERIFY2(planned, qPrintable(why));
    QCOMPARE(planned->size(), 1);
    QCOMPARE(planned->first().topic, "balo/north/priceset/cmd");
    QCOMPARE(planned->first().signId, -1);
    const QJsonObject set = payloadOf(planned->first());
    QCOMPARE(set["name"], "2026-12-17 morning");
    QCOMPARE(set["request_id"], "new");
    QCOMPARE(set["verify"], true);
    QCOMPARE(set["signs"]["2"][1], "1.459");
    QCOMPARE(set["by"], "north");
}

void TestBoardCore::plannerRefusesTheWholeRequest_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("reason");
    QTest::newRow("not json") << QByteArray("{") << "not a JSON object";
    QTest::newRow("empty list") << QByteArray("[]") << "no command";
    QTest::newRow("no site") << QByteArray(R"({"ids":[1],"op":"fetch"})") << "\"site\"";
    QTest::newRow("wildcard site") << QByteArray(R"({"site":"n/+","ids":[1],"op":"fetch"})") << "\"site\"";
    QTest::newRow("unknown op") << QByteArray(R"({"site":"n","ids":[1],"op":"reboot"})")
                                << "\"op\" is one of";
    QTest::newRow("no ids") << QByteArray(R"({"site":"n","ids":[],"op":"fetch"})") << "may not be empty";
    QTest::newRow("id 100") << QByteArray(R"({"site":"n","ids":[100],"op":"fetch"})") << "0 to 99";
    QTest::newRow("id twice") << QByteArray(R"({"site":"n","ids":[1,1],"op":"fetch"})") << "distinct";
    QTest::newRow("id 1.5") << QByteArray(R"({"site":"n","ids":[1.5],"op":"fetch"})") << "0 to 99";
    QTest::newRow("values missing") << QByteArray(R"({"site":"n","ids":[1],"op":"send"})") << "\"values\"";
    QTest::newRow("all kept") << QByteArray(R"({"site":"n","ids":[1],"op":"send","values":[null]})")
                              << "no value";
    QTest::newRow("value a number") << QByteArray(R"({"site":"n","ids":[1],"op":"send","values":[1.5]})")
                                    << "value of line 1";
    QTest::newRow("seven values") << QByteArray(
        R"({"site":"n","ids":[1],"op":"send","values":["1","","","","","",""]})")
                                  << "at most six";
    QTest::newRow("at without offset")
        << QByteArray(R"({"site":"n","ids":[1],"op":"send","values":["1"],"at":"2026-12-17T06:00:00"})")
        << "RFC 3339";
    QTest::newRow("at 25 o'clock") << QByteArray(
        R"({"site":"n","ids":[1],"op":"send","values":["1"],"at":"2026-12-17T25:00:00Z"})")
                                   << "RFC 3339";
    QTest::newRow("force a text") << QByteArray(
        R"({"site":"n","ids":[1],"op":"send","values":["1"],"force":"yes"})")
                                  << "\"force\"";
    QTest::newRow("unknown field") << QByteArray(R"({"site":"n","ids":[1],"op":"fetch","retain":true})")
                                   << "\"retain\" is not a field";
    QTest::newRow("cancel without id")
        << QByteArray(R"({"site":"n","ids":[1],"op":"cancel"})") << "request_id";
    QTest::newRow("priceset without name")
        << QByteArray(R"({"site":"n","op":"priceset","signs":{"1":["1"]}})") << "\"name\"";
    QTest::newRow("priceset id 01") << QByteArray(
        R"({"site":"n","op":"priceset","name":"x","signs":{"01":["1"]}})")
                                    << "Sign ID";
    QTest::newRow("second of two bad")
        << QByteArray(R"([{"site":"n","ids":[1],"op":"fetch"},{"site":"n","ids":[1],"op":"dance"}])")
        << "command 2: \"op\"";
}

void TestBoardCore::plannerRefusesTheWholeRequest()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, reason);
    const CommandPlanner planner([] { return QStringLiteral("r"); });
    QString why;
    QVERIFY(!planner.plan(body, "office", &why));
    QVERIFY2(why.contains(reason), qPrintable(why));
}

void TestBoardCore::sessionsExpireWhenIdleButNotWhileAPageIsOpen()
{
    SessionTable sessions(60);
    const QString token = sessions.open("office", kNoon);
    const QString other = sessions.open("north", kNoon);
    QCOMPARE(token.size(), 43);
    QVERIFY(QRegularExpression("^[A-Za-z0-9_-]+$").match(token).hasMatch());
    QVERIFY(token != other);
    QVERIFY(!sessions.use("forged", kNoon));
    QVERIFY(!sessions.use("", kNoon));
    QCOMPARE(sessions.use(token, kNoon.addSecs(59))->user, "office"); // used: the idle time starts again
    sessions.byKey(SessionTable::keyOf(other))->openPages = 1;

    QVERIFY(sessions.expire(kNoon.addSecs(100)).isEmpty());
    QVERIFY(!sessions.use(token, kNoon.addSecs(59 + 60))); // idle too long, even before expire() ran
    const QList<QByteArray> gone = sessions.expire(kNoon.addSecs(59 + 60));
    QCOMPARE(gone, QList<QByteArray>{SessionTable::keyOf(token)});
    QVERIFY(sessions.use(other, kNoon.addSecs(3600)));
    QCOMPARE(sessions.size(), 1);
}

void TestBoardCore::throttleDoublesTheWaitPerUserAndAddress()
{
    LoginThrottle throttle;
    QCOMPARE(throttle.waitSeconds("office", "10.0.0.1", kNoon), 0);
    QDateTime now = kNoon;
    for (int expected : {1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300}) {
        throttle.failed("office", "10.0.0.1", now);
        QCOMPARE(throttle.waitSeconds("office", "10.0.0.9", now), expected); // the user, from anywhere
        QCOMPARE(throttle.waitSeconds("north", "10.0.0.1", now), expected);  // anyone, from that address
        now = now.addSecs(expected);
        QCOMPARE(throttle.waitSeconds("office", "10.0.0.1", now), 0);
    }
    QCOMPARE(throttle.waitSeconds("north", "10.0.0.9", kNoon), 0);
    throttle.succeeded("office", "10.0.0.1");
    throttle.failed("office", "10.0.0.1", now);
    QCOMPARE(throttle.waitSeconds("office", "10.0.0.1", now), 1);
    throttle.tick(now.addSecs(LoginThrottle::kForgetAfterSeconds + 2));
    QCOMPARE(throttle.size(), 0);
}

void TestBoardCore::cookiesAndOrigins()
{
    const QByteArray plain = HttpPolicy::sessionCookie("abc", false);
    QCOMPARE(plain, "zarnboard_session=abc; Path=/; HttpOnly; SameSite=Strict");
    QVERIFY(HttpPolicy::sessionCookie("abc", true).endsWith("; Secure"));
    QVERIFY(HttpPolicy::clearedCookie(false).contains("Max-Age=0"));
    QCOMPARE(HttpPolicy::sessionToken("a=1; zarnboard_session=tok-en_1; b=2"), "tok-en_1");
    QCOMPARE(HttpPolicy::sessionToken("xzarnboard_session=no"), "");

    const QByteArray csp = HttpPolicy::contentSecurityPolicy();
    QVERIFY(csp.contains("default-src 'none'") && csp.contains("script-src 'self'"));
    QVERIFY(!csp.contains("unsafe"));

    using HttpPolicy::originAllowed;
    QVERIFY(originAllowed("", "board:8080", false, {}));
    QVERIFY(originAllowed("http://board:8080", "board:8080", false, {}));
    QVERIFY(originAllowed("http://BOARD:8080", "board:8080", false, {}));
    QVERIFY(!originAllowed("http://evil.example", "board:8080", false, {}));
    QVERIFY(!originAllowed("http://board:8080", "board:8080", true, {}));
    QVERIFY(!originAllowed("null", "board:8080", false, {}));
    QVERIFY(
        originAllowed("https://board.example.com", "127.0.0.1:8080", false, {"https://board.example.com"}));
    QVERIFY(!originAllowed("http://127.0.0.1:8080", "127.0.0.1:8080", false, {"https://board.example.com"}));
}

void TestBoardCore::requestHeadsAndLoginForms()
{
    const auto head = HttpPolicy::parseHead("GET /ws?x=1 HTTP/1.1\r\nHost: b\r\nupgrade: WebSocket\r\n"
                                            "Cookie: zarnboard_session=t");
    QVERIFY(head);
    QCOMPARE(head->path, "/ws");
    QVERIFY(head->isWebSocketUpgrade());
    QCOMPARE(head->header("COOKIE"), "zarnboard_session=t");
    QVERIFY(!HttpPolicy::parseHead("hello"));
    QVERIFY(!HttpPolicy::parseHead("GET / HTTP/1.1\r\nno colon"));

    QString why;
    const auto form = HttpPolicy::parseLoginForm("user=office+one&password=p%2Bq%26r", &why);
    QVERIFY(form);
    QCOMPARE(form->user, "office one");
    QCOMPARE(form->password, "p+q&r");
    QVERIFY(!HttpPolicy::parseLoginForm("user=office", &why));
    QVERIFY(why.contains("user and password"));
    QVERIFY(!HttpPolicy::parseLoginForm("user=" + QByteArray(300, 'u') + "&password=p", &why));
}

QTEST_GUILESS_MAIN(TestBoardCore)
#include "tst_zarnboard_core.moc"

// The board's decisions without HTTP or MQTT: the sign-state store, the
// commands planned from the API, the sessions, the sign-in throttle and the
// HTTP rules.

#include "boardstore.h"
#include "commandplanner.h"
#include "httppolicy.h"
#include "loginthrottle.h"
#include "requestframer.h"
#include "sessiontable.h"
#include "setplanning.h"

#include <QJsonDocument>
#include <QTest>

#include <set>

namespace {

// The objects under test are handed their time instead of reading the clock, so an hour's wait is
// played by adding 3600 seconds to this.
const QDateTime kNoon = QDateTime::fromString("2026-12-16T12:00:00+01:00", Qt::ISODate);

QByteArray stateJson(const QString& line1, const QString& time = "2026-12-16T11:00:00+01:00")
{
    return QJsonDocument(QJsonObject{{"values", QJsonArray{line1, QJsonValue(), "", "", "", ""}},
                                     {"formats", QJsonArray{"8.888", "8.888", "", "", "", ""}},
                                     {"time", time},
                                     {"source", "send"}})
        .toJson(QJsonDocument::Compact);
}

// Returned const so that reading a field picks the const operator[]: the other one of QJsonObject
// inserts a key that it does not find, which would hide a missing field.
const QJsonArray signsOf(const BoardStore& store)
{
    return QJsonDocument::fromJson(store.signsJson()).array();
}

// Meant for a store that holds one sign. With no sign at all the object is empty and its fields
// read as Undefined, which equals no text and is not null either.
const QJsonObject firstSign(const BoardStore& store)
{
    return signsOf(store).first().toObject();
}

// Taking the changes empties them in the store, so a test calls this once for each batch that it
// wants to look at. With nothing to report the object is empty.
QJsonObject changesOf(BoardStore& store)
{
    return QJsonDocument::fromJson(store.takeChanges()).object();
}

// Searches by name, so a test does not depend on the order of the sites. An unknown name gives an
// empty object, whose fields fail both a comparison with a text and isNull().
const QJsonObject siteNamed(const BoardStore& store, const QString& name)
{
    for (const QJsonValue& site : store.sitesJson())
        if (site["site"] == name)
            return site.toObject();
    return {};
}

// Payloads are compared as parsed objects, so the order of the keys and the spacing do not matter.
QJsonObject payloadOf(const Publication& publication)
{
    return QJsonDocument::fromJson(publication.payload).object();
}

} // namespace

// Each slot builds its own objects, so the tests do not depend on each other's order. Qt Test runs
// a slot once for every row that the slot of the same name with _data has added, and QFETCH finds
// a column by the variable's name, so the two must be spelled alike.
class TestBoardCore : public QObject {
    Q_OBJECT
private slots:
    void storeKeepsStateResultAndSchedule();
    void storeIgnoresWhatNoGatewayPublishes_data();
    void storeIgnoresWhatNoGatewayPublishes();
    void siteStatusOnlineOfflineUnsynced();
    void statusFieldsAndMissingSigns();
    void aCommandTheBrokerRefusedIsItsFailedResult();
    void signNeedsAttentionAfterFailureOrDifferingVerify();
    void aFailureStaysUntilALaterCommandSucceeds();
    void commandsAwaitTheirResultAndSitesRetire();
    void changesGoOutOnceAndClearedStatesAreRemoved();
    void resultsSinceSeqAndTheOldestDropped();
    void storeWatchesOnlyItsSites();

    void plannerMakesOneCommandPerSign();
    void plannerCancelAndPriceSet();
    void plannerRefusesTheWholeRequest_data();
    void plannerRefusesTheWholeRequest();
    void plannerSendsAPriceSetForSeveralSitesAsOnePlannedUnit();
    void setPlanningSendsOnlyWhenEverySiteAccepts_data();
    void setPlanningSendsOnlyWhenEverySiteAccepts();

    void sessionsExpireWhenIdleButNotWhileAPageIsOpen();
    void sessionsEndAtTheirLifetimeAndGiveWayPerUser();
    void throttleDoublesTheWaitPerUserAndAddress();
    void throttleCountsASignInUnderWay();

    void cookiesAndOrigins();
    void clientAddressThroughTrustedProxies();
    void requestHeadsAndLoginForms();
    void framerFollowsRequestsAndRefusesBeforeKeeping_data();
    void framerFollowsRequestsAndRefusesBeforeKeeping();
};

// Feeds one sign through its three topics, state, result and schedule, and expects a single sign
// object that joins them.
void TestBoardCore::storeKeepsStateResultAndSchedule()
{
    BoardStore store;
    QCOMPARE(store.take("balo/north/sign/5/state", stateJson("1.239"), true, kNoon), BoardStore::Kind::State);
    // The payload carries "extra", a field that is not passed on, next to "forced" and "notes",
    // which are. Results come in unretained here, states and schedules retained.
    QCOMPARE(store.take("balo/north/sign/5/result",
                        R"({"request_id":"r1","op":"send","ok":true,"verified":true,"time":"t","extra":1,)"
                        R"("forced":["line 1: 19.99 is above the maximum 9.999"],"notes":["line 2: why"]})",
                        false, kNoon),
             BoardStore::Kind::Result);
    // The pending command lists two values only; the check for six further down shows that the
    // store fills up the rest.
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
    QCOMPARE(sign["last_result"]["forced"][0], "line 1: 19.99 is above the maximum 9.999");
    QCOMPARE(sign["last_result"]["notes"][0], "line 2: why");
    QVERIFY2(!sign["last_result"].toObject().contains("extra"),
             "only the known fields of a result are passed on");
    // Sequence numbers start above 0, so 0 asks for every result kept. The forced guards must be
    // in this list as well as in the sign's last result.
    QCOMPARE(store.resultsSince(0).at(0).toObject()["forced"].toArray().at(0), "line 1: 19.99 is above the maximum 9.999");
    QCOMPARE(sign["pending"][0]["request_id"], "r2");
    QCOMPARE(sign["pending"][0]["values"].toArray().size(), 6);
    // A missing key would read as Undefined, which isNull() refuses, so the field has to be there
    // and hold null.
    QVERIFY(sign["attention"].isNull());
    // An empty retained schedule clears it.
    store.take("balo/north/sign/5/schedule", "", true, kNoon);
    // toArray() gives an empty array for a missing field too, so the check leaves open how
    // "nothing pending" is written.
    QVERIFY(firstSign(store)["pending"].toArray().isEmpty());
}

// Each row breaks a rule of the topic or of the payload; the texts name the rule. A new rule of
// the store wants a row here, as the test below checks that a refused message leaves no trace.
void TestBoardCore::storeIgnoresWhatNoGatewayPublishes_data()
{
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("not balo") << "other/north/status" << QByteArray("online");
    QTest::newRow("a command") << "balo/north/sign/5/cmd" << QByteArray(R"({"op":"send"})");
    QTest::newRow("id 100") << "balo/north/sign/100/state" << stateJson("1");
    // As a number this is 7, a valid Sign ID. It is refused as a second spelling, which would give
    // one sign two topics.
    QTest::newRow("id 007") << "balo/north/sign/007/state" << stateJson("1");
    QTest::newRow("id -1") << "balo/north/sign/-1/state" << stateJson("1");
    QTest::newRow("empty site") << "balo//status" << QByteArray("online");
    QTest::newRow("status maybe") << "balo/north/status" << QByteArray("maybe");
    // The first word has to match as a whole: "onlinex" begins with "online" and still is no
    // status.
    QTest::newRow("status onlineish") << "balo/north/status" << QByteArray("onlinex signs=1");
    QTest::newRow("state not json") << "balo/north/sign/5/state" << QByteArray("{values");
    QTest::newRow("state an array") << "balo/north/sign/5/state" << QByteArray("[1]");
    // One value and one format are no fault, the lists may be shorter than six; the missing time
    // is what counts.
    QTest::newRow("state without time")
        << "balo/north/sign/5/state" << QByteArray(R"({"values":["1"],"formats":["8"]})");
    QTest::newRow("value a number") << "balo/north/sign/5/state"
                                    << QByteArray(R"({"values":[1],"formats":["8"],"time":"t"})");
    // A sign has six lines, so a seventh value has no place to go.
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
    // The JSON is well formed, so its length alone is at fault: 17000 characters of time against a
    // bound of 16 * 1024 = 16384 bytes.
    QTest::newRow("over 16 KiB") << "balo/north/sign/5/state"
                                 << QByteArray(R"({"values":[],"formats":[],"time":")")
                                        + QByteArray(17000, 'x') + "\"}";
}

// An ignored message must give a reason and must create neither a sign nor a site nor a result,
// even when its topic names a plausible site.
void TestBoardCore::storeIgnoresWhatNoGatewayPublishes()
{
    QFETCH(QString, topic);
    QFETCH(QByteArray, payload);
    BoardStore store;
    QString why;
    // Handed over as retained, the way a broker delivers what it keeps to a new subscriber.
    QCOMPARE(store.take(topic, payload, true, kNoon, &why), BoardStore::Kind::Ignored);
    QVERIFY(!why.isEmpty());
    QCOMPARE(store.signCount(), 0);
    QVERIFY(store.sitesJson().isEmpty());
    QVERIFY(store.resultsSince(0).isEmpty());
}

// Follows the status of a site through connecting, going offline and losing the connection. The
// board's own connection goes first: without it no site's word is believed.
void TestBoardCore::siteStatusOnlineOfflineUnsynced()
{
    BoardStore store;
    store.take("balo/north/sign/1/state", stateJson("1"), true, kNoon);
    // The sign's state alone has made the site known. Its status is the same word as for a
    // connected board that has heard no status yet.
    QCOMPARE(siteNamed(store, "north")["status"], "unsynced"); // not connected
    store.setConnected(true, kNoon);
    QCOMPARE(siteNamed(store, "north")["status"], "unsynced"); // no status yet
    store.take("balo/north/status", "online", true, kNoon);
    QCOMPARE(siteNamed(store, "north")["status"], "online");
    // Here "signs" is the number of signs known at the site, not a list of them.
    QCOMPARE(siteNamed(store, "north")["signs"], 1);

    // Seen going offline: since then. Already offline when the board looked: not known since when.
    const QDateTime later = kNoon.addSecs(90);
    // The change from online to offline arrives live at 12:01:30, and that moment becomes "since".
    store.take("balo/north/status", "offline", false, later);
    QCOMPARE(siteNamed(store, "north")["status"], "offline");
    // Parsed before comparing, because QDateTime compares instants: the text may carry another
    // offset and still be right.
    QCOMPARE(QDateTime::fromString(siteNamed(store, "north")["since"].toString(), Qt::ISODate), later);
    // A minute later the same word comes once more, now as a retained message. "since" must stay
    // at 12:01:30 and not move to 12:02:30.
    store.take("balo/north/status", "offline", true, later.addSecs(60)); // the same again after a reconnect
    QCOMPARE(QDateTime::fromString(siteNamed(store, "north")["since"].toString(), Qt::ISODate), later);
    store.take("balo/south/status", "offline", true, later);
    // South was never seen online, so the arrival of the message says nothing about when it went
    // offline; the field is there and null.
    QVERIFY(siteNamed(store, "south")["since"].isNull());

    // Losing the broker makes both sites unsynced, whatever their last status was.
    store.setConnected(false, later);
    QCOMPARE(siteNamed(store, "north")["status"], "unsynced");
    QCOMPARE(siteNamed(store, "south")["status"], "unsynced");
}

// The gateway's status: its first word, then the signs it keeps retained and a
// session the broker lost. A sign listed whose state never came shows as
// missing, once the snapshot is whole; fields the board does not know are passed over.
void TestBoardCore::statusFieldsAndMissingSigns()
{
    // The store must be connected for the status to show, and marked as synced before signs may be
    // called missing; the steps below follow that order.
    BoardStore store;
    store.setConnected(true, kNoon);
    store.take("balo/north/sign/1/state", stateJson("1"), true, kNoon);
    // Of the list, 1, 2 and 3 count. "x" is no number and 100 is above the highest Sign ID, 99;
    // both are passed over without spoiling the rest, as is the unknown field "later".
    store.take("balo/north/status", "online signs=1,2,3,x,100 session-lost=2026-12-17T06:00:00+01:00 later=1",
               true, kNoon);
    QJsonObject north = siteNamed(store, "north");
    QCOMPARE(north["status"], "online");
    QCOMPARE(north["session_lost"], "2026-12-17T06:00:00+01:00");
    QVERIFY(north["missing"].toArray().isEmpty()); // the snapshot may still be coming
    // From here on the snapshot counts as whole. Listed are 1, 2 and 3, a state came for 1, so 2
    // and 3 are missing.
    store.setSynced(true);
    QCOMPARE(siteNamed(store, "north")["missing"].toArray(), (QJsonArray{2, 3}));
    // A state that arrives live, not retained, takes its sign off the missing list just as well.
    store.take("balo/north/sign/2/state", stateJson("2"), false, kNoon);
    QCOMPARE(siteNamed(store, "north")["missing"].toArray(), (QJsonArray{3}));
    store.take("balo/north/status", "refused", false, kNoon);
    QCOMPARE(siteNamed(store, "north")["status"], "refused");
    // A new status replaces the former one with all its fields, so the lost session does not
    // outlive the message that reported it.
    QVERIFY(siteNamed(store, "north")["session_lost"].isNull());
    // Disconnecting also withdraws the mark set by setSynced(); the next snapshot has to be
    // declared whole again.
    store.setConnected(false, kNoon);
    QVERIFY(!store.synced());
}

// A command the broker refused is the command's failed result, for the page that waits.
void TestBoardCore::aCommandTheBrokerRefusedIsItsFailedResult()
{
    // The store watches north only, so the second failure, for south, must leave no result behind.
    BoardStore store({"north"});
    store.commandFailed("north", 4, "send", "zb-1", "the broker refused it: not authorized (0x87)", kNoon);
    store.commandFailed("south", 4, "send", "zb-2", "not ours", kNoon);
    const QJsonArray results = store.resultsSince(0);
    QCOMPARE(results.size(), 1);
    QCOMPARE(results[0]["request_id"], "zb-1");
    QCOMPARE(results[0]["ok"], false);
    QVERIFY(results[0]["error"].toString().contains("not authorized (0x87)"));
    // The sign appears with its failure although no state of it was ever taken.
    QCOMPARE(firstSign(store)["attention"], "failed");
}

// Three results for one sign, one after the other; after each the attention follows from the
// newest.
void TestBoardCore::signNeedsAttentionAfterFailureOrDifferingVerify()
{
    BoardStore store;
    // A lambda, not a stored value: it reads the store again on each call and so sees the effect
    // of the latest take().
    const auto attention = [&] { return firstSign(store)["attention"]; };
    store.take("balo/n/sign/1/result",
               R"({"op":"send","ok":false,"error":"line 1: 12.5 is over the maximum 9.999"})", false, kNoon);
    QCOMPARE(attention(), "failed");
    QCOMPARE(firstSign(store)["last_result"]["error"], "line 1: 12.5 is over the maximum 9.999");
    store.take("balo/n/sign/1/result", R"({"op":"send","ok":true,"verified":false,"differing":[2]})", false,
               kNoon);
    QCOMPARE(attention(), "differs");
    // A scheduled answer ends "differs". It would not end "failed", as the next test shows.
    store.take("balo/n/sign/1/result", R"({"op":"send","ok":true,"scheduled":true,"at":"x"})", false, kNoon);
    QVERIFY(attention().isNull());
}

// A failure is kept apart from the last result: later results replace the one, but only a command
// that was really carried out ends the other.
void TestBoardCore::aFailureStaysUntilALaterCommandSucceeds()
{
    BoardStore store;
    store.take("balo/n/sign/1/state", stateJson("1.5"), true, kNoon);
    // Looks the sign up by its ID, since the price set below adds sign 2 and the first sign in the
    // list would no longer do. An unknown ID gives an empty object.
    const auto sign = [&](int id = 1) -> const QJsonObject {
        for (const QJsonValue& json : signsOf(store))
            if (json["id"] == id)
                return json.toObject();
        return {};
    };
    store.take("balo/n/sign/1/result", R"({"op":"send","ok":false,"error":"line 1 too wide","time":"t1"})", false,
               kNoon);
    QCOMPARE(sign()["attention"], "failed");
    // The age of the failure is the time in the result, passed on as text, not the time at which
    // the board received it.
    QCOMPARE(sign()["attention_since"], "t1");
    // Neither a cancel nor the answer that a command waits for its time says the sign is well.
    store.take("balo/n/sign/1/result", R"({"op":"cancel","ok":true})", false, kNoon);
    store.take("balo/n/sign/1/result", R"({"op":"send","ok":true,"scheduled":true,"at":"x"})", false, kNoon);
    // Two answers with "ok" true have come since, and the failure still stands with its first
    // error text.
    QCOMPARE(sign()["attention"], "failed");
    QCOMPARE(sign()["failure"]["error"], "line 1 too wide");
    // A successful fetch ends the failure of a send: the operation need not be the same one.
    store.take("balo/n/sign/1/result", R"({"op":"fetch","ok":true})", false, kNoon);
    // Two forms of "nothing": "failure" disappears as a key, "attention" stays and becomes null.
    QVERIFY(!sign().contains("failure"));
    QVERIFY(sign()["attention"].isNull());

    // The gateway's own word, with its age.
    store.take("balo/n/sign/1/state",
               R"({"values":["1.5"],"formats":["8.888"],"time":"t","attention":"unconfirmed","attention_since":"t2"})",
               true, kNoon);
    // With no failure of its own to report, the board shows the attention that the gateway wrote
    // into the state, together with its time.
    QCOMPARE(sign()["attention"], "unconfirmed");
    QCOMPARE(sign()["attention_since"], "t2");

    // A set refused for sign 2's values: sign 2 failed, sign 1 was only held back.
    store.take("balo/n/priceset/result",
               R"({"op":"priceset","name":"n","ok":false,"refused":true,"time":"t3","signs":[
                   {"id":1,"job":"send","ok":false,"error":"not written: another sign of the set was refused"},
                   {"id":2,"job":"send","ok":false,"refused":true,"error":"line 1: 19.99 is above the maximum"}]})",
               false, kNoon);
    // Both signs have "ok" false in the set's result. Sign 1 lacks "refused", so it keeps the
    // attention it had from its state; sign 2 was refused itself and has failed.
    QCOMPARE(sign(1)["attention"], "unconfirmed");
    QCOMPARE(sign(2)["attention"], "failed");
    // A set that ran: each sign's own outcome, a forced one with its guards.
    store.take("balo/n/priceset/result",
               R"({"op":"priceset","name":"n","ok":true,"refused":false,"time":"t4","signs":[
                   {"id":2,"job":"send","ok":true,"forced":["line 1: 19.99 is above the maximum"]}]})",
               false, kNoon);
    // A sign's outcome inside a set counts like a result of its own and ends the failure that the
    // earlier set left.
    QVERIFY(!sign(2).contains("failure"));
    // The overridden guard is shown at the sign itself, so a price outside its limits stays
    // visible after the send.
    QCOMPARE(sign(2)["forced"].toArray().size(), 1);
    // The set's result is kept at the site. The first "n" here is the site, the last one the name
    // of the set.
    QCOMPARE(siteNamed(store, "n")["last_result"]["name"], "n");
}

// Follows commands from publishing to their result, then takes a whole site away, then looks at
// the rights per site.
void TestBoardCore::commandsAwaitTheirResultAndSitesRetire()
{
    BoardStore store;
    store.setConnected(true, kNoon);
    store.take("balo/n/status", "offline", true, kNoon);
    store.take("balo/n/sign/1/state", stateJson("1.5"), true, kNoon);
    store.commandPublished("n", 1, "send", "zb-1", kNoon);
    // -1 takes the place of a Sign ID for what goes to the site as a whole, so this command waits
    // at the site and not at a sign.
    store.commandPublished("n", -1, "priceset", "zb-2", kNoon);
    QCOMPARE(firstSign(store)["awaiting"][0]["request_id"], "zb-1");
    QCOMPARE(siteNamed(store, "n")["awaiting"][0]["op"], "priceset");
    // The request ID ties the result to the command. With nothing else waiting, the key "awaiting"
    // disappears from the sign.
    store.take("balo/n/sign/1/result", R"({"request_id":"zb-1","op":"send","ok":true})", false, kNoon);
    QVERIFY(!firstSign(store).contains("awaiting"));
    // A dry run is the planning's, not a result.
    QCOMPARE(store.take("balo/n/priceset/result", R"({"request_id":"zb-2","op":"priceset","dry_run":true,"ok":true})",
                        false, kNoon),
             BoardStore::Kind::DryRun);
    // The dry run's answer carries the ID of the waiting command, zb-2, and still must not settle
    // it: the set itself has not been answered.
    QCOMPARE(siteNamed(store, "n")["awaiting"].toArray().size(), 1);
    // Only sign 1's result is in the list; the dry run has not been added to it.
    QCOMPARE(store.resultsSince(0).size(), 1);

    store.take("balo/n/priceset/schedule",
               R"({"pending":[{"request_id":"p1","op":"priceset","at":"2026-12-17T06:00:00+01:00","name":"morning"}]})",
               true, kNoon);
    QCOMPARE(siteNamed(store, "n")["pending"][0]["name"], "morning");

    // Retired: the retained topics cleared, the status last; the site is gone
    // and a late clearing brings nothing back.
    QCOMPARE(store.retainedTopicsOf("n"),
             (QStringList{"balo/n/sign/1/state", "balo/n/sign/1/schedule", "balo/n/priceset/schedule",
                          "balo/n/status"}));
    // Forgets the changes gathered so far, so that the batch read below holds nothing but the
    // site's disappearance.
    store.dropChanges();
    // The status is cleared first here, so the two clearings that follow are late ones: they name
    // a site already gone and must not create it anew.
    store.take("balo/n/status", "", true, kNoon);
    store.take("balo/n/sign/1/state", "", true, kNoon);
    store.take("balo/n/priceset/schedule", "", true, kNoon);
    QVERIFY(store.sitesJson().isEmpty());
    QCOMPARE(store.signCount(), 0);
    // The site's results go with it, not only its signs and its status.
    QVERIFY(store.resultsSince(0).isEmpty());
    const QJsonObject changes = changesOf(store);
    QCOMPARE(changes["removed_sites"].toArray(), QJsonArray{"n"});
    // Sign 1 is reported as removed besides its site.
    QCOMPARE(changes["removed"].toArray().size(), 1);

    // Each site is probed once for whether the user may command it, and force there.
    store.take("balo/m/status", "online", true, kNoon);
    // Asking hands the site out and marks it as handed out: the second call is empty although no
    // answer has been given yet.
    QCOMPARE(store.sitesToProbe(), QStringList{"m"});
    QVERIFY(store.sitesToProbe().isEmpty());
    // Null means not known yet, which is something else than false. Each right stays null until
    // setMay() is called for it.
    QVERIFY(siteNamed(store, "m")["may_command"].isNull());
    QVERIFY(siteNamed(store, "m")["may_force"].isNull());
    store.setMay("m", BoardStore::Right::Command, true);
    store.setMay("m", BoardStore::Right::Force, false);
    QCOMPARE(siteNamed(store, "m")["may_command"], true);
    // The two rights are independent: a user may command the site and still not be allowed to
    // force.
    QCOMPARE(siteNamed(store, "m")["may_force"], false);
}

// The changes are what the open pages are sent, so each change must go out once, and what
// disappeared must be named as removed.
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
    // The first batch gathers everything since the store was made: two signs and their one site.
    QCOMPARE(changes["signs"].toArray().size(), 2);
    QCOMPARE(changes["sites"].toArray().size(), 1);
    // The batch was taken just above, so nothing is left; the payload is empty, not an update
    // without content.
    QVERIFY(store.takeChanges().isEmpty());

    // An empty retained message is how MQTT clears a topic. The sign is reported under "removed"
    // and is no longer counted.
    store.take("balo/n/sign/2/state", "", true, kNoon); // retained state cleared
    changes = changesOf(store);
    QCOMPARE(changes["removed"].toArray().size(), 1);
    // changesOf() returns a plain object; as_const picks the reading operator[] instead of the one
    // that may insert.
    QCOMPARE(std::as_const(changes)["removed"][0]["id"], 2);
    QCOMPARE(store.signCount(), 1);

    // A lost connection sends every site again, now unsynced.
    store.take("balo/m/status", "online", true, kNoon);
    // Drops the news about site m, so both sites found in the next batch are there because of the
    // lost connection.
    store.dropChanges();
    store.setConnected(false, kNoon);
    changes = changesOf(store);
    QCOMPARE(changes["sites"].toArray().size(), 2);
    QCOMPARE(std::as_const(changes)["sites"][0]["status"], "unsynced");
}

// Checks both bounds on the kept results, the one per site and the one in all, and that sequence
// numbers go on counting when results are dropped.
void TestBoardCore::resultsSinceSeqAndTheOldestDropped()
{
    BoardStore store;
    // The oldest result of all, with sequence number 1. It must survive the flood from the other
    // site.
    store.take("balo/south/sign/2/result", R"({"request_id":"s","ok":true})", false, kNoon);
    // One site's many results push out its own oldest, never another site's.
    for (int i = 0; i < 1200; ++i)
        store.take("balo/n/sign/1/result",
                   QStringLiteral(R"({"request_id":"r%1","ok":true})").arg(i).toUtf8(), false, kNoon);
    store.take(
        "balo/n/priceset/result",
        R"({"request_id":"p","op":"priceset","name":"n","ok":true,"refused":false,"signs":[{"id":1,"job":"send","ok":true}]})",
        false, kNoon);
    // One for south, 1200 in the loop and one for the price set. The number counts what was taken,
    // not what is still kept.
    QCOMPARE(store.lastResultSeq(), 1202);
    const QJsonArray all = store.resultsSince(0);
    // Site n is cut to its limit and south keeps its single result, hence one more than the limit.
    QCOMPARE(all.size(), BoardStore::kMaxResultsPerSite + 1);
    QCOMPARE(all[0]["request_id"], "s");
    // The price set takes one of n's places. If the limit were 200, say, 199 of the loop's results
    // would stay, r1001 to r1199, and 1200 - 200 + 1 is 1001.
    QCOMPARE(all[1]["request_id"], QStringLiteral("r%1").arg(1200 - BoardStore::kMaxResultsPerSite + 1));
    // Asks for what is newer than 1200. Result r<i> has the number i + 2, so r1199 is 1201, and
    // the price set is 1202.
    const QJsonArray tail = store.resultsSince(store.lastResultSeq() - 2);
    QCOMPARE(tail.size(), 2);
    QCOMPARE(tail[0]["request_id"], "r1199");
    QCOMPARE(tail[1]["op"], "priceset");
    QCOMPARE(tail[1]["signs"][0]["id"], 1);
    QCOMPARE(tail[1]["refused"], false);
    // A set belongs to no single sign, so its "id" is there and null; the signs are listed inside
    // it.
    QVERIFY(tail[1]["id"].isNull());
    QCOMPARE(tail[1]["seq"], store.lastResultSeq());

    // Past the bound in all, the site with the most gives way first.
    BoardStore chain;
    // As many sites as it takes, each filled to its own limit, to reach the bound in all.
    const qsizetype fullSites = BoardStore::kMaxResults / BoardStore::kMaxResultsPerSite;
    for (qsizetype site = 0; site < fullSites; ++site)
        for (qsizetype i = 0; i < BoardStore::kMaxResultsPerSite; ++i)
            chain.take(QStringLiteral("balo/s%1/sign/1/result").arg(site), R"({"ok":true})", false, kNoon);
    // Ten results more than the store may hold. The newcomer must not lose its own: room is made
    // at the sites that have more than it.
    for (int i = 0; i < 10; ++i)
        chain.take("balo/late/sign/1/result", R"({"ok":true})", false, kNoon);
    QCOMPARE(chain.resultsSince(0).size(), BoardStore::kMaxResults);
    std::map<QString, int> perSite;
    for (const QJsonValue& result : chain.resultsSince(0))
        ++perSite[result["site"].toString()];
    QCOMPARE(perSite["late"], 10);
    // No site has been pushed out completely: the full ones and the late one are all still there.
    QCOMPARE(qsizetype(perSite.size()), fullSites + 1);
}

void TestBoardCore::storeWatchesOnlyItsSites()
{
    // The store is told its sites by name and subscribes to these only.
    BoardStore store({"north", "east"});
    // What is retained is read with QoS 0 (a snapshot no queue limit cuts), results with QoS 1.
    QVERIFY(store.snapshotSubscriptions().contains("balo/north/sign/+/state"));
    QVERIFY(store.snapshotSubscriptions().contains("balo/east/status"));
    QVERIFY(store.subscriptions().contains("balo/east/sign/+/result"));
    // Looks through both lists for a wildcard in the place of the site, which would bring in the
    // messages of others.
    QVERIFY(!(store.subscriptions() + store.snapshotSubscriptions()).join(' ').contains("balo/+/"));
    // Should a message from another site arrive all the same, it is ignored too; the filter is not
    // left to the subscriptions.
    QCOMPARE(store.take("balo/south/sign/1/state", stateJson("1"), true, kNoon), BoardStore::Kind::Ignored);
    // Every site's: the states and schedules a sign ID at a time, so that no
    // one subscription brings a whole chain's at once.
    const QStringList everySite = BoardStore().snapshotSubscriptions();
    // State and schedule for each of the 100 Sign IDs make 200, two further subscriptions make
    // 202.
    QCOMPARE(everySite.size(), 2 + 2 * 100);
    QVERIFY(everySite.contains("balo/+/sign/0/state") && everySite.contains("balo/+/sign/99/schedule"));
    QVERIFY(!everySite.contains("balo/+/sign/+/state"));
}

// One entry with several IDs becomes one message per sign. The planner numbers them through the
// function it is given, and a test passes in its own to know the IDs beforehand.
void TestBoardCore::plannerMakesOneCommandPerSign()
{
    // A counter instead of random IDs: r1 to r3 show in which order the commands were made.
    int next = 0;
    const CommandPlanner planner([&] { return QStringLiteral("r%1").arg(++next); });
    QString why;
    const auto planned =
        planner.plan(R"([{"site":"north","ids":[1,4],"op":"send","values":["1.239",null,"1.459"],
        "verify":true,"at":"2026-12-17T06:00:00+01:00","force":true,"by":"mallory"},
        {"site":"south","ids":[2],"op":"fetch"}])",
                     "office", &why);
    QVERIFY2(planned, qPrintable(why));
    // Signs 1 and 4 in the north and sign 2 in the south, in the order of the request.
    QCOMPARE(planned->size(), 3);
    // Forced: on the force topic, which the broker's ACL grants on its own.
    QCOMPARE(planned->at(0).topic, "balo/north/sign/1/force");
    QCOMPARE(planned->at(1).topic, "balo/north/sign/4/force");
    // The force of the first entry must not spill over to the second, which stays on the ordinary
    // topic.
    QCOMPARE(planned->at(2).topic, "balo/south/sign/2/cmd");
    const QJsonObject send = payloadOf(planned->at(1));
    QCOMPARE(send["op"], "send");
    QCOMPARE(send["request_id"], "r2");
    // The ID stands twice, in the payload for the gateway and beside it for the board, and both
    // must agree.
    QCOMPARE(planned->at(1).requestId, "r2");
    // Three values were given. The rest is filled with null, which keeps a line as it is, where an
    // empty text would be a value.
    QCOMPARE(send["values"].toArray(),
             (QJsonArray{"1.239", QJsonValue(), "1.459", QJsonValue(), QJsonValue(), QJsonValue()}));
    QCOMPARE(send["verify"], true);
    QCOMPARE(send["force"], true);
    QCOMPARE(send["at"], "2026-12-17T06:00:00+01:00");
    QCOMPARE(send["by"], "office"); // the signed-in user, not what the browser said
    // Compared as a whole, so that a field left over from the first entry, such as "verify", would
    // show.
    QCOMPARE(payloadOf(planned->at(2)),
             (QJsonObject{{"op", "fetch"}, {"request_id", "r3"}, {"by", "office"}}));

    // The first and the last Sign ID: 00 is every sign's default.
    const auto ends = planner.plan(R"({"site":"north","ids":[0,99],"op":"fetch"})", "office", &why);
    QVERIFY2(ends, qPrintable(why));
    QCOMPARE(ends->size(), 2);
    QCOMPARE(ends->at(0).topic, "balo/north/sign/0/cmd");
    QCOMPARE(ends->at(1).topic, "balo/north/sign/99/cmd");

    const QString random = CommandPlanner::randomRequestId();
    // The prefix and 16 hexadecimal digits, that is 64 random bits.
    QVERIFY(QRegularExpression("^zb-[0-9a-f]{16}$").match(random).hasMatch());
    QVERIFY(random != CommandPlanner::randomRequestId());
}

void TestBoardCore::plannerCancelAndPriceSet()
{
    // Gives the same ID each time, which tells an ID that the planner made from one that it took
    // from the request.
    const CommandPlanner planner([] { return QStringLiteral("new"); });
    QString why;
    // The user is empty here, and the payload below has no "by" at all.
    auto planned = planner.plan(R"({"site":"north","ids":[1],"op":"cancel","request_id":"r1"})", {}, &why);
    QVERIFY2(planned, qPrintable(why));
    QCOMPARE(payloadOf(planned->first()), (QJsonObject{{"op", "cancel"}, {"request_id", "r1"}}));
    // A cancel names the command to be cancelled, so its request ID is the one given, r1, and not
    // "new".
    QCOMPARE(planned->first().requestId, "r1");

    planned = planner.plan(R"({"site":"north","op":"priceset","name":"2026-12-17 morning",
        "signs":{"1":["1.239","1.299"],"2":[null,"1.459"]},"verify":true,"by":"mallory","date":"2026-12-17"})",
                           "north", &why);
    QVERIFY2(planned, qPrintable(why));
    QCOMPARE(planned->size(), 1);
    QCOMPARE(planned->first().topic, "balo/north/priceset/cmd");
    // A set has no single sign to name, so -1 stands in the place of the Sign ID.
    QCOMPARE(planned->first().signId, -1);
    const QJsonObject set = payloadOf(planned->first());
    QCOMPARE(set["name"], "2026-12-17 morning");
    QCOMPARE(set["request_id"], "new");
    QCOMPARE(set["verify"], true);
    QCOMPARE(set["date"], "2026-12-17");
    QCOMPARE(set["signs"]["2"][1], "1.459");
    // The user is passed in beside the request and replaces the "mallory" in it.
    QCOMPARE(set["by"], "north");
}

// Each row gives a request and a part of the message that must say why it is refused. The part
// names the field at fault, so a request refused for another reason fails the test.
void TestBoardCore::plannerRefusesTheWholeRequest_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("reason");
    QTest::newRow("not json") << QByteArray("{") << "not a JSON object";
    QTest::newRow("empty list") << QByteArray("[]") << "no command";
    QTest::newRow("no site") << QByteArray(R"({"ids":[1],"op":"fetch"})") << "\"site\"";
    // The site becomes a level of the MQTT topic. A slash would add a level and a plus is a
    // wildcard, so neither may be in a name.
    QTest::newRow("wildcard site") << QByteArray(R"({"site":"n/+","ids":[1],"op":"fetch"})") << "\"site\"";
    QTest::newRow("unknown op") << QByteArray(R"({"site":"n","ids":[1],"op":"reboot"})")
                                << "\"op\" is one of";
    QTest::newRow("no ids") << QByteArray(R"({"site":"n","ids":[],"op":"fetch"})") << "may not be empty";
    QTest::newRow("id -1") << QByteArray(R"({"site":"n","ids":[-1],"op":"fetch"})") << "0 to 99";
    QTest::newRow("id 100") << QByteArray(R"({"site":"n","ids":[100],"op":"fetch"})") << "0 to 99";
    // A sign named twice would get the same command twice.
    QTest::newRow("id twice") << QByteArray(R"({"site":"n","ids":[1,1],"op":"fetch"})") << "distinct";
    QTest::newRow("id 1.5") << QByteArray(R"({"site":"n","ids":[1.5],"op":"fetch"})") << "0 to 99";
    QTest::newRow("values missing") << QByteArray(R"({"site":"n","ids":[1],"op":"send"})") << "\"values\"";
    // Null keeps a line, so a send in which every value is null has nothing to write.
    QTest::newRow("all kept") << QByteArray(R"({"site":"n","ids":[1],"op":"send","values":[null]})")
                              << "no value";
    QTest::newRow("value a number") << QByteArray(R"({"site":"n","ids":[1],"op":"send","values":[1.5]})")
                                    << "value of line 1";
    // Empty texts count as values: one price and six empty texts make seven for a sign of six
    // lines.
    QTest::newRow("seven values") << QByteArray(
        R"({"site":"n","ids":[1],"op":"send","values":["1","","","","","",""]})")
                                  << "at most six";
    // Without an offset the time would mean another moment in each time zone, so it is not taken
    // as local time.
    QTest::newRow("at without offset")
        << QByteArray(R"({"site":"n","ids":[1],"op":"send","values":["1"],"at":"2026-12-17T06:00:00"})")
        << "RFC 3339";
    // The form is right and the hour does not exist, so matching the pattern is not enough.
    QTest::newRow("at 25 o'clock") << QByteArray(
        R"({"site":"n","ids":[1],"op":"send","values":["1"],"at":"2026-12-17T25:00:00Z"})")
                                   << "RFC 3339";
    QTest::newRow("force a text") << QByteArray(
        R"({"site":"n","ids":[1],"op":"send","values":["1"],"force":"yes"})")
                                  << "\"force\"";
    // A field that the planner does not know is refused and not dropped, so a misspelt one cannot
    // pass unnoticed.
    QTest::newRow("unknown field") << QByteArray(R"({"site":"n","ids":[1],"op":"fetch","retain":true})")
                                   << "\"retain\" is not a field";
    QTest::newRow("cancel without id")
        << QByteArray(R"({"site":"n","ids":[1],"op":"cancel"})") << "request_id";
    QTest::newRow("priceset without name")
        << QByteArray(R"({"site":"n","op":"priceset","signs":{"1":["1"]}})") << "\"name\"";
    QTest::newRow("priceset any_date a text")
        << QByteArray(R"({"site":"n","op":"priceset","name":"x","signs":{"1":["1"]},"any_date":"yes"})")
        << "\"any_date\" is true or false";
    // The signs are keys in an object here, so "01" and "1" could stand side by side and mean the
    // same sign.
    QTest::newRow("priceset id 01") << QByteArray(
        R"({"site":"n","op":"priceset","name":"x","signs":{"01":["1"]}})")
                                    << "Sign ID";
    // The first command is good and still must not be planned. The message counts from 1, so the
    // second is "command 2".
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
    // The plan comes back empty as a whole: no list with the good part of the request in it.
    QVERIFY(!planner.plan(body, "office", &why));
    QVERIFY2(why.contains(reason), qPrintable(why));
}

// A set for several sites becomes one message per site, each with a dry run beside it that
// SetPlanning sends ahead.
void TestBoardCore::plannerSendsAPriceSetForSeveralSitesAsOnePlannedUnit()
{
    int next = 0;
    const CommandPlanner planner([&] { return QStringLiteral("r%1").arg(++next); });
    QString why;
    const auto planned = planner.plan(R"({"op":"priceset","name":"morning","at":"2026-12-17T06:00:00+01:00",
        "expires":"2026-12-17T07:00:00+01:00","verify":true,"force":true,
        "sites":{"north":{"1":["1.239"]},"south":{"2":["1.249"],"3":[null,"1.3"]}}})",
                                      "office", &why);
    QVERIFY2(planned, qPrintable(why));
    QCOMPARE(planned->size(), 2);
    // Forced, and so is its dry run: on the force topic, which the ACL grants on its own.
    QCOMPARE(planned->at(1).topic, "balo/south/priceset/force");
    const QJsonObject south = payloadOf(planned->at(1));
    // Each site gets a request ID of its own, by which the answers are told apart.
    QCOMPARE(south["request_id"], "r2");
    QCOMPARE(south["at"], "2026-12-17T06:00:00+01:00");
    QCOMPARE(south["expires"], "2026-12-17T07:00:00+01:00");
    QCOMPARE(south["force"], true);
    QCOMPARE(south["signs"]["3"][1], "1.3");
    QCOMPARE(south["by"], "office");
    // The message that is really sent must not carry the mark, or the gateway would only check the
    // set and write nothing.
    QVERIFY(!south.contains("dry_run"));
    QJsonObject dryRun = QJsonDocument::fromJson(planned->at(1).dryRunPayload).object();
    // take() removes the mark and returns it. What is left has to equal the real message, ID
    // included, so that the site judges exactly what it will get.
    QCOMPARE(dryRun.take("dry_run"), true);
    QCOMPARE(dryRun, south);
    // One site: its gateway plans the set whole by itself.
    const auto one =
        planner.plan(R"({"op":"priceset","name":"m","sites":{"north":{"1":["1.2"]}}})", "office", &why);
    QVERIFY2(one, qPrintable(why));
    QVERIFY(one->first().dryRunPayload.isEmpty());
    QCOMPARE(one->first().topic, "balo/north/priceset/cmd");

    // The site's own commands: a scan, and the cancel of a scheduled set.
    const auto site = planner.plan(
        R"([{"site":"north","op":"scan"},{"site":"north","op":"cancel","request_id":"r1"}])", "office", &why);
    QVERIFY2(site, qPrintable(why));
    QCOMPARE(site->at(0).topic, "balo/north/priceset/cmd");
    QCOMPARE(payloadOf(site->at(0))["op"], "scan");
    QCOMPARE(site->at(0).signId, -1);
    // A cancel without Sign IDs is meant for the site's own commands and goes out on the topic of
    // the sets.
    QCOMPARE(payloadOf(site->at(1)), (QJsonObject{{"op", "cancel"}, {"request_id", "r1"}, {"by", "office"}}));

    // In turn: "site" together with "sites", a slash in a site's name, a time that is none, a site
    // without signs, values given to a scan, and a cancel that does not say what to cancel.
    for (const char* bad : {R"({"op":"priceset","name":"m","site":"n","sites":{"n":{"1":["1"]}}})",
                            R"({"op":"priceset","name":"m","sites":{"n/x":{"1":["1"]}}})",
                            R"({"op":"priceset","name":"m","sites":{"n":{"1":["1"]}},"at":"tomorrow"})",
                            R"({"op":"priceset","name":"m","sites":{"n":{}}})",
                            R"({"site":"n","op":"scan","values":["1"]})",
                            R"({"site":"n","op":"cancel"})"})
        QVERIFY2(!planner.plan(bad, "office", &why), bad);
}

// The rows play the outcomes of asking two sites. The status is the HTTP answer for the page: 202
// when the set goes out, 422 when a site or the broker says no, 504 when an answer is missing.
void TestBoardCore::setPlanningSendsOnlyWhenEverySiteAccepts_data()
{
    QTest::addColumn<QStringList>("answers"); // per site: ok, refused, silent, not-taken
    QTest::addColumn<QStringList>("offline");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error");
    QTest::newRow("both accept") << QStringList{"ok", "ok"} << QStringList{} << 202 << "";
    // The message joins the site's name, its error and the reason for each sign that was refused.
    QTest::newRow("south refuses") << QStringList{"ok", "refused"} << QStringList{} << 422
                                   << "south refused it: 1 of 1 sign refused, nothing written: sign 02 (sign 02: "
                                      "line 1: 19.99 is above the maximum 9.999); nothing was sent to any site";
    QTest::newRow("south says nothing") << QStringList{"ok", "silent"} << QStringList{} << 504
                                        << "south did not answer within 10 s";
    // The answers are not played in this row: a site known to be offline decides the matter at the
    // start.
    QTest::newRow("south is offline") << QStringList{"silent", "silent"} << QStringList{"south"} << 422
                                      << "south is offline";
    QTest::newRow("the broker refuses south's plan")
        << QStringList{"ok", "not-taken"} << QStringList{} << 422
        << "the broker did not take the plan for south: not authorized (0x87)";
}

// Nothing may be sent to any site before every site has accepted its dry run. The test plays the
// sites' answers, moves the time on and looks at the decision.
void TestBoardCore::setPlanningSendsOnlyWhenEverySiteAccepts()
{
    QFETCH(QStringList, answers);
    QFETCH(QStringList, offline);
    QFETCH(int, status);
    QFETCH(QString, error);
    int next = 0;
    const CommandPlanner planner([&] { return QStringLiteral("r%1").arg(++next); });
    QString why;
    const auto planned = planner.plan(
        R"({"op":"priceset","name":"m","sites":{"north":{"1":["1.2"]},"south":{"2":["19.99"]}}})", "office",
        &why);
    QVERIFY2(planned, qPrintable(why));
    SetPlanning planning;
    // The number returned names this round, so that its questions and its decision can be found
    // again.
    const quint64 round = planning.begin(*planned, offline, kNoon);
    const QStringList sites{"north", "south"};
    if (offline.isEmpty()) {
        QCOMPARE(planning.questions(round).size(), 2);
        // What goes out first is the dry run, not the set.
        QCOMPARE(payloadOf(planning.questions(round)[1])["dry_run"], true);
    }
    // With a site offline the loop does not run at all; the decision must come without any answer.
    for (int i = 0; i < 2 && offline.isEmpty(); ++i) {
        const QString requestId = planned->at(i).requestId;
        // "silent" matches none of the three conditions, so that site gives no answer to its own
        // request.
        if (answers[i] == "ok")
            planning.answered(sites[i], {{"request_id", requestId}, {"dry_run", true}, {"ok", true}});
        if (answers[i] == "refused")
            planning.answered(
                sites[i],
                QJsonDocument::fromJson(QStringLiteral(R"({"request_id":"%1","dry_run":true,"ok":false,"refused":true,
                    "error":"1 of 1 sign refused, nothing written: sign 02",
                    "signs":[{"id":2,"refused":true,"error":"line 1: 19.99 is above the maximum 9.999"}]})")
                                            .arg(requestId)
                                            .toUtf8())
                    .object());
        if (answers[i] == "not-taken")
            planning.notTaken(sites[i], requestId, "not authorized (0x87)");
        // An answer to another request is not this one's.
        planning.answered(sites[i], {{"request_id", "other"}, {"ok", false}});
    }
    // One second before the limit. A missing answer must not count as a failure yet, while the
    // other rows are decided already.
    planning.tick(kNoon.addSecs(SetPlanning::kAnswerSeconds - 1));
    QList<SetPlanning::Decision> decided = planning.takeDecided();
    if (status == 504) {
        QVERIFY(decided.isEmpty());
        // At the limit itself, not a second after it, the waiting ends.
        planning.tick(kNoon.addSecs(SetPlanning::kAnswerSeconds));
        decided = planning.takeDecided();
    }
    QCOMPARE(decided.size(), 1);
    QCOMPARE(decided[0].round, round);
    QCOMPARE(decided[0].send, status == 202);
    QCOMPARE(decided[0].status, status);
    if (status == 202) {
        QCOMPARE(decided[0].publications.size(), 2);
        // An accepted round hands out the real messages, no longer the dry runs.
        QVERIFY(!payloadOf(decided[0].publications[1]).contains("dry_run"));
    } else {
        QVERIFY(decided[0].publications.isEmpty());
        const QString said = decided[0].answer["error"].toString();
        // The row holds the beginning of the message, or all of it. The ending is checked for
        // every refusal, since the user has to know that no site was changed.
        QVERIFY2(said.startsWith(error) && said.endsWith("nothing was sent to any site"), qPrintable(said));
    }
    // A round that was decided and taken is forgotten, in each of the rows.
    QVERIFY(planning.empty());
}

// An idle time of 60 seconds and a lifetime of 12 hours, so that only the idle time matters here.
void TestBoardCore::sessionsExpireWhenIdleButNotWhileAPageIsOpen()
{
    SessionTable sessions(60, 12 * 3600);
    const QString token = sessions.open("office", kNoon);
    const QString other = sessions.open("north", kNoon);
    // 43 characters of 6 bits each are what 32 bytes come to in the URL form of base64 without
    // padding; the pattern below checks the alphabet.
    QCOMPARE(token.size(), 43);
    QVERIFY(QRegularExpression("^[A-Za-z0-9_-]+$").match(token).hasMatch());
    QVERIFY(token != other);
    QVERIFY(!sessions.use("forged", kNoon));
    QVERIFY(!sessions.use("", kNoon));
    // Used at second 59, so the session now runs until second 119 and not 60.
    QCOMPARE(sessions.use(token, kNoon.addSecs(59))->user, "office"); // used: the idle time starts again
    // Stands for a page that is open on the second session. The table is searched by a key derived
    // from the token, not by the token itself.
    sessions.byKey(SessionTable::keyOf(other))->openPages = 1;

    // At second 100 the first session has been idle for 41 seconds. The second has been idle for
    // all 100 and is held by its page.
    QVERIFY(sessions.expire(kNoon.addSecs(100)).isEmpty());
    // Exactly 60 seconds after the last use the session is over: the limit itself no longer counts
    // as inside.
    QVERIFY(!sessions.use(token, kNoon.addSecs(59 + 60))); // idle too long, even before expire() ran
    // The keys of the ended sessions are returned, so the caller can clear away what it keeps for
    // them.
    const QList<QByteArray> gone = sessions.expire(kNoon.addSecs(59 + 60));
    QCOMPARE(gone, QList<QByteArray>{SessionTable::keyOf(token)});
    QVERIFY(sessions.use(other, kNoon.addSecs(3600)));
    QCOMPARE(sessions.size(), 1);
}

// Here the lifetime is an hour, short enough to run out while a page is still open.
void TestBoardCore::sessionsEndAtTheirLifetimeAndGiveWayPerUser()
{
    SessionTable sessions(60, 3600);
    const QString watching = sessions.open("office", kNoon);
    sessions.byKey(SessionTable::keyOf(watching))->openPages = 1;
    const QString older = sessions.open("office", kNoon.addSecs(1));
    sessions.open("office", kNoon.addSecs(2));
    sessions.open("north", kNoon);
    QCOMPARE(sessions.countOf("office"), 3);
    // The one with a page open is kept; of the others, the least recently used gives way.
    QCOMPARE(sessions.leastRecentlyUsedWithoutPage("office"), SessionTable::keyOf(older));
    // Use at second 30 makes it the more recent of the two, so the choice falls on the one from
    // second 2.
    sessions.use(older, kNoon.addSecs(30));
    QVERIFY(sessions.leastRecentlyUsedWithoutPage("office") != SessionTable::keyOf(older));

    // An open page keeps a session past its idle time, never past its lifetime.
    QVERIFY(sessions.outlived(kNoon.addSecs(3599)).isEmpty());
    QCOMPARE(sessions.endOf(*sessions.byKey(SessionTable::keyOf(watching))), kNoon.addSecs(3600));
    // An open page does not help any more, and again the limit itself is already too late.
    QVERIFY(!sessions.use(watching, kNoon.addSecs(3600)));
    // outlived() only reports. The session is still in the table, as expire() finds it there
    // afterwards.
    QVERIFY(sessions.outlived(kNoon.addSecs(3600)).contains(SessionTable::keyOf(watching)));
    QVERIFY(sessions.expire(kNoon.addSecs(3600)).contains(SessionTable::keyOf(watching)));
}

// Each refused sign-in doubles the wait for the address, up to 300 seconds, and a successful one
// starts it anew.
void TestBoardCore::throttleDoublesTheWaitPerUserAndAddress()
{
    LoginThrottle throttle;
    QVERIFY(!throttle.hold("office", "10.0.0.1", kNoon));
    QDateTime now = kNoon;
    // From 1 the wait doubles to 256. The next step would be 512 and is cut to 300, where it
    // stays.
    for (int expected : {1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300}) {
        // Each try is a pair: begin() before the broker is asked, finish() with its answer.
        throttle.begin("office", "10.0.0.1", now);
        throttle.finish("office", "10.0.0.1", LoginThrottle::Outcome::Refused);
        QCOMPARE(throttle.hold("office", "10.0.0.1", now)->seconds, expected);
        QCOMPARE(throttle.hold("north", "10.0.0.1", now)->seconds, expected); // anyone, from that address
        QVERIFY(!throttle.hold("office", "10.0.0.9", now)); // the user from elsewhere is not held back
        // Moves on by exactly the wait, after which the next try must be let through.
        now = now.addSecs(expected);
        QVERIFY(!throttle.hold("office", "10.0.0.1", now));
    }
    throttle.begin("office", "10.0.0.1", now);
    throttle.finish("office", "10.0.0.1", LoginThrottle::Outcome::SignedIn);
    QVERIFY(!throttle.hold("office", "10.0.0.1", now));
    throttle.begin("office", "10.0.0.1", now);
    throttle.finish("office", "10.0.0.1", LoginThrottle::Outcome::Refused);
    // One second and not 300: the successful sign-in has wiped out the count from before.
    QCOMPARE(throttle.hold("office", "10.0.0.1", now)->seconds, 1);
    // Two seconds beyond the time after which an old failure is forgotten; the table must not keep
    // it for good.
    throttle.tick(now.addSecs(LoginThrottle::kForgetAfterSeconds + 2));
    QCOMPARE(throttle.size(), 0);
}

// Covers the time between begin() and finish(). Without it, many tries could be started at once
// before the first refusal is counted.
void TestBoardCore::throttleCountsASignInUnderWay()
{
    LoginThrottle throttle;
    throttle.begin("office", "10.0.0.1", kNoon);
    // Until the broker answers, the user from anywhere and anyone from the
    // address wait; and the try already counts as a failure.
    for (const auto& [user, address] : {std::pair{"office", "10.0.0.9"}, std::pair{"north", "10.0.0.1"}}) {
        const std::optional<LoginThrottle::Hold> hold = throttle.hold(user, address, kNoon.addSecs(5));
        QVERIFY(hold && hold->underWay && hold->seconds >= 1);
    }
    // Neither the user nor the address is the one under way, so this pair does not wait.
    QVERIFY(!throttle.hold("north", "10.0.0.9", kNoon));
    // A broker that could not be asked takes nothing away.
    throttle.finish("office", "10.0.0.1", LoginThrottle::Outcome::Unanswered);
    // The try counted as a failure from begin() on, and this outcome takes it back: no wait
    // remains, and no entry.
    QVERIFY(!throttle.hold("office", "10.0.0.1", kNoon));
    QCOMPARE(throttle.size(), 0);
}

void TestBoardCore::cookiesAndOrigins()
{
    // The flag says whether the page is served over HTTPS. Without it the cookie can be neither
    // Secure nor carry the prefix.
    const QByteArray plain = HttpPolicy::sessionCookie("abc", false);
    QCOMPARE(plain, "zarnboard_session=abc; Path=/; HttpOnly; SameSite=Strict");
    // Browsers accept a name beginning with __Host- only with Secure, with Path=/ and without a
    // Domain, so no other host can have set it.
    QCOMPARE(HttpPolicy::sessionCookie("abc", true),
             "__Host-zarnboard_session=abc; Path=/; HttpOnly; SameSite=Strict; Secure");
    // An age of 0 makes the browser delete the cookie at once.
    QVERIFY(HttpPolicy::clearedCookie(false).contains("Max-Age=0"));
    QVERIFY(HttpPolicy::clearedCookie(true).startsWith("__Host-zarnboard_session=;"));
    QCOMPARE(HttpPolicy::sessionToken("a=1; zarnboard_session=tok-en_1; b=2", false), "tok-en_1");
    // The name has to match from its beginning; finding it somewhere inside another name is not
    // enough.
    QCOMPARE(HttpPolicy::sessionToken("xzarnboard_session=no", false), "");
    // Under HTTPS only the prefixed cookie counts: a plain one may have been set by another host.
    QCOMPARE(HttpPolicy::sessionToken("zarnboard_session=planted", true), "");
    // With both present the prefixed one wins, although the plain one comes first.
    QCOMPARE(HttpPolicy::sessionToken("zarnboard_session=x; __Host-zarnboard_session=t", true), "t");

    const QByteArray csp = HttpPolicy::contentSecurityPolicy();
    QVERIFY(csp.contains("default-src 'none'") && csp.contains("script-src 'self'"));
    // Rules out 'unsafe-inline' and 'unsafe-eval', so a script written into the page does not run.
    QVERIFY(!csp.contains("unsafe"));

    using HttpPolicy::originAllowed;
    const QStringList own{"http://board:8080"};
    QVERIFY(originAllowed("", own));
    QVERIFY(originAllowed("http://board:8080", own));
    // Host names do not depend on upper and lower case, so neither does the comparison.
    QVERIFY(originAllowed("http://BOARD:8080", own));
    QVERIFY(!originAllowed("http://evil.example", own));
    // Begins with the board's name and is another host: comparing beginnings would let it pass.
    QVERIFY(!originAllowed("http://board.evil.example", own));
    // The scheme is part of an origin, so the same host and port under https are a different one.
    QVERIFY(!originAllowed("https://board:8080", own));
    // Browsers send the word "null" for a page without an origin of its own, such as a sandboxed
    // frame.
    QVERIFY(!originAllowed("null", own));
    QVERIFY(!originAllowed("http://board:8080", {}));
}

// The arguments are the address of the connection, the list of addresses forwarded with the
// request and the proxies to believe.
void TestBoardCore::clientAddressThroughTrustedProxies()
{
    using HttpPolicy::clientAddress;
    const QStringList proxies{"127.0.0.1", "10.0.0.2"};
    // Believed only from a trusted proxy, and then the nearest hop it does not trust.
    QCOMPARE(clientAddress("203.0.113.9", "198.51.100.1", proxies), "203.0.113.9");
    QCOMPARE(clientAddress("127.0.0.1", "", proxies), "127.0.0.1");
    QCOMPARE(clientAddress("127.0.0.1", "198.51.100.1", proxies), "198.51.100.1");
    QCOMPARE(clientAddress("127.0.0.1", "6.6.6.6, 198.51.100.1, 10.0.0.2", proxies), "198.51.100.1");
    // What is forwarded is no address, so the address of the connection is used.
    QCOMPARE(clientAddress("127.0.0.1", "office", proxies), "127.0.0.1");
    QCOMPARE(clientAddress("127.0.0.1", "198.51.100.1", {}), "127.0.0.1");
}

// Reading a request's head, then a login form. Whatever could be understood in two ways is
// refused, not repaired.
void TestBoardCore::requestHeadsAndLoginForms()
{
    // Has a query, header names in mixed case and a Connection header with two words in it, each
    // of which a simple comparison would trip over.
    const auto head = HttpPolicy::parseHead("GET /ws?x=1 HTTP/1.1\r\nHost: b\r\nupgrade: WebSocket\r\n"
                                            "Connection: keep-alive, Upgrade\r\nCookie: zarnboard_session=t");
    QVERIFY(head);
    // The query is cut off, so the path can be compared with fixed names.
    QCOMPARE(head->path, "/ws");
    QVERIFY(head->isWebSocketUpgrade());
    QCOMPARE(head->header("COOKIE"), "zarnboard_session=t");
    QVERIFY(!HttpPolicy::parseHead("hello"));
    QVERIFY(!HttpPolicy::parseHead("GET / HTTP/1.1\r\nno colon"));
    // HTTP/1.1 forbids a space between a header's name and its colon, and the line after this one
    // has a folded header; both heads are refused.
    QVERIFY(!HttpPolicy::parseHead("GET / HTTP/1.1\r\nContent-Length : 5"));
    QVERIFY(!HttpPolicy::parseHead("GET / HTTP/1.1\r\nA: b\r\n folded"));
    // Upgrade: websocket alone is no upgrade to Qt HTTP Server, so not to the board either.
    QVERIFY(!HttpPolicy::parseHead("GET /ws HTTP/1.1\r\nUpgrade: websocket")->isWebSocketUpgrade());

    QString why;
    const auto form = HttpPolicy::parseLoginForm("user=office+one&password=p%2Bq%26r", &why);
    QVERIFY(form);
    // A plus in a form stands for a space, and a real plus arrives as %2B.
    QCOMPARE(form->user, "office one");
    // The form is split at & before it is decoded: the other way round, the %26 inside the
    // password would end it.
    QCOMPARE(form->password, "p+q&r");
    QVERIFY(!HttpPolicy::parseLoginForm("user=office", &why));
    QVERIFY(why.contains("user and password"));
    QVERIFY(!HttpPolicy::parseLoginForm("user=" + QByteArray(300, 'u') + "&password=p", &why));
    // A NUL would cut the name short on its way to the broker; a line feed would start a log line.
    for (const QByteArray body : {"user=south%00zz&password=p", "user=office&password=a%0Ab",
                                  "user=a%0D%0Ab&password=p", "user=a%C2%85b&password=p"}) {
        // The last body has %C2%85, the UTF-8 form of the control character U+0085: it is found in
        // the decoded text, not by looking for bytes below 32.
        QVERIFY2(!HttpPolicy::parseLoginForm(body, &why), body.constData());
        QVERIFY(why.contains("control character"));
    }
}

// Each row gives the pieces in which the bytes arrive, then what must come of them: the status of
// the first refusal, the number of requests begun and the phase at the end.
void TestBoardCore::framerFollowsRequestsAndRefusesBeforeKeeping_data()
{
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<int>("status"); // 0: taken
    QTest::addColumn<int>("requests");
    QTest::addColumn<int>("phase");
    // The phases travel through the table as numbers, so the type needs no registration with Qt.
    const auto phase = [](RequestFramer::Phase p) { return int(p); };
    const QByteArray get = "GET / HTTP/1.1\r\nHost: b\r\n\r\n";
    const QByteArray post = "POST /login HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
    // As long as the bound by itself, so any request line in front of it is enough to go over.
    const QByteArray big = QByteArray(HttpPolicy::kMaxHeadBytes, 'x');
    // The cuts fall inside a request line, inside a header name and inside the body. The line
    // break after "cde" lies between two requests and must not count as one.
    QTest::newRow("keep-alive, split anywhere")
        << QList<QByteArray>{get.left(7), get.mid(7) + post.left(30), post.mid(30) + "ab", "cde\r\n" + get}
        << 0 << 3 << phase(RequestFramer::Phase::Idle);
    QTest::newRow("bare line feeds end a head") << QList<QByteArray>{"GET / HTTP/1.1\nA: b\n\n"} << 0 << 1
                                                << phase(RequestFramer::Phase::Idle);
    // Two of five bytes have come. A request is counted once its head is complete, without waiting
    // for the body.
    QTest::newRow("a body under way") << QList<QByteArray>{post + "ab"} << 0 << 1
                                      << phase(RequestFramer::Phase::Body);
    // The head never ended, so no request is counted.
    QTest::newRow("a first head over the bound")
        << QList<QByteArray>{"GET / HTTP/1.1\r\nX: " + big} << 431 << 0 << phase(RequestFramer::Phase::Refused);
    // Neither piece needs to be over the bound alone: the length is summed over the pieces, and
    // starts anew for the second head.
    QTest::newRow("a second head over the bound, in pieces")
        << QList<QByteArray>{get, "GET / HTTP/1.1\r\nX: " + big.left(9000), big.left(9000)} << 431 << 1
        << phase(RequestFramer::Phase::Refused);
    // 314572800 is 300 * 1024 * 1024. The refusal comes from the announced length, before a single
    // byte of the body has arrived.
    QTest::newRow("a 300 MB body by its length")
        << QList<QByteArray>{"POST /login HTTP/1.1\r\nContent-Length: 314572800\r\n\r\n"} << 413 << 1
        << phase(RequestFramer::Phase::Refused);
    // One byte more than 1024 * 1024, and on the second request, so the check is not for the first
    // one alone.
    QTest::newRow("a long body on a second request")
        << QList<QByteArray>{get + "POST /api/commands HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n"} << 413
        << 2 << phase(RequestFramer::Phase::Refused);
    // Without a length the size cannot be judged beforehand, hence 411, which asks for one.
    QTest::newRow("chunked") << QList<QByteArray>{"POST /login HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"}
                             << 411 << 1 << phase(RequestFramer::Phase::Refused);
    // With two different lengths it is open where the next request begins.
    QTest::newRow("two lengths")
        << QList<QByteArray>{"POST /login HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 9\r\n\r\n"} << 400
        << 1 << phase(RequestFramer::Phase::Refused);
    QTest::newRow("a length not in digits")
        << QList<QByteArray>{"POST /login HTTP/1.1\r\nContent-Length: -1\r\n\r\n"} << 400 << 1
        << phase(RequestFramer::Phase::Refused);
    const QByteArray upgrade = "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    // After the upgrade the bytes are no longer HTTP, so "frames" must not be read as the
    // beginning of a request.
    QTest::newRow("an upgrade first") << QList<QByteArray>{upgrade + "frames"} << 0 << 1
                                      << phase(RequestFramer::Phase::Upgraded);
    // The same upgrade is accepted only as the first request of a connection.
    QTest::newRow("an upgrade on a second request") << QList<QByteArray>{get + upgrade} << 400 << 2
                                                    << phase(RequestFramer::Phase::Refused);
    QTest::newRow("the board's check refuses") << QList<QByteArray>{"GET /refuse HTTP/1.1\r\n\r\n"} << 403 << 1
                                               << phase(RequestFramer::Phase::Refused);
}

void TestBoardCore::framerFollowsRequestsAndRefusesBeforeKeeping()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(int, status);
    QFETCH(int, requests);
    QFETCH(int, phase);
    // Stands in for the board's own check, which is asked once the head is known; an empty result
    // lets the request pass.
    RequestFramer framer([](const HttpPolicy::RequestHead& head, int) -> std::optional<RequestFramer::Refusal> {
        if (head.path == "/refuse")
            return RequestFramer::Refusal{403, "no"};
        return std::nullopt;
    });
    int refused = 0;
    // Goes on feeding after a refusal, as the network would, and keeps the status of the first
    // one.
    for (const QByteArray& chunk : chunks)
        if (const auto refusal = framer.feed(chunk); refusal && !refused)
            refused = refusal->status;
    QCOMPARE(refused, status);
    QCOMPARE(framer.requests(), requests);
    QCOMPARE(int(framer.phase()), phase);
}

// Runs with a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestBoardCore)
#include "tst_zarnboard_core.moc"

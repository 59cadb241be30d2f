// The board's server in this process against a real mosquitto with a password
// file and an ACL: sign-in and its throttle, the cookie and the security
// headers, what the ACL lets each user see, a command published and its result
// relayed, the checks on the WebSocket upgrade, and sessions that end (also
// all at once, as the board stops).

#include "boardmetrics.h"
#include "boardrig.h"
#include "mqttclient.h"

#include <QProcess>

namespace {

// Gives the field of each entry as text, numbers included; a missing field reads as "0". Sorting
// makes comparisons independent of the order in the answer, and duplicates stay in, so an entry
// listed twice fails the comparison.
QStringList namesIn(const QJsonArray& array, const QString& field)
{
    QStringList names;
    for (const QJsonValue& entry : array)
        names.append(entry[field].isString() ? entry[field].toString()
                                             : QString::number(entry[field].toInt()));
    names.sort();
    return names;
}

} // namespace

// Each test builds its own BoardRig and checks that it started before using it, so no session,
// retained message or sign-in wait carries over from one test to the next. Time passes for the
// board's sessions and throttle when a test moves rig.now, not by sleeping.
class TestBoardServer : public QObject {
    Q_OBJECT
private slots:
    void signInRefusedThrottledThenSignedIn();
    void cookieFlagsAndSecurityHeaders();
    void secureCookieBehindAnHttpsProxy();
    void eachUserSeesWhatTheAclLetsThemSee();
    void commandPublishedWithoutRetainAndResultRelayed();
    void commandsRefusedWithoutSessionOrFromAnotherOrigin();
    void upgradeCheckedForOriginAndSession();
    void sessionExpiresWhenIdleAndEndsOnSignOut();
    void aCommandTheBrokerRefusesFailsAndOtherSitesAreRefused();
    void theRetainedSnapshotIsWholeUnderTheBrokersDefaultQueueLimit();
};

// North may not command south: the broker refuses the publish (MQTT 5 reason
// 0x87), and the command's result says so; nor force at north, and the board
// learns which of these a user may from the broker. A site outside --sites is
// refused by the board itself.
void TestBoardServer::aCommandTheBrokerRefusesFailsAndOtherSitesAreRefused()
{
    // Both north and south are listed, so that the command to south gets past the board's own
    // check and it is the broker that refuses it. East is left out for the last check.
    BoardRig rig([](BoardOptions& options) { options.sites = {"north", "south"}; });
    QVERIFY(rig.started);
    const QByteArray north = rig.cookieOf(kNorthOffice);
    const Reply sent = rig.postCommands(north, R"({"site":"south","ids":[2],"op":"fetch"})");
    // 202 says only that the board took the command on. The broker's refusal comes later, as a
    // result under the same request id, so the results have to be polled.
    QCOMPARE(sent.status, 202);
    const QString requestId = sent.json()["commands"][0]["request_id"].toString();
    QJsonObject failed;
    QVERIFY(QTest::qWaitFor(
        [&] {
            const QJsonArray results = rig.get("/api/results?since=0", north).json()["results"].toArray();
            failed = results.isEmpty() ? QJsonObject() : results.last().toObject();
            return !failed.isEmpty();
        },
        10000));
    QCOMPARE(failed["request_id"], requestId);
    QCOMPARE(failed["site"], "south");
    QCOMPARE(failed["ok"], false);
    QVERIFY2(failed["error"].toString().contains("not authorized (0x87)"), qPrintable(failed["error"].toString()));

    // Forcing is granted on its own: north's manager may command north, not force.
    const Reply forced =
        rig.postCommands(north, R"({"site":"north","ids":[1],"op":"send","values":["9.99"],"force":true})");
    QCOMPARE(forced.status, 202);
    const QString forcedId = forced.json()["commands"][0]["request_id"].toString();
    QVERIFY(QTest::qWaitFor(
        [&] {
            // The refusal for south is still in the list, so a list that is not empty proves
            // nothing here; the last entry must carry the id of the forced command.
            const QJsonArray results = rig.get("/api/results?since=0", north).json()["results"].toArray();
            return !results.isEmpty() && results.last()["request_id"] == forcedId
                   && results.last()["error"].toString().contains("0x87");
        },
        10000));

    // The page learns both grants from the broker's answers, once the site shows:
    // its manager may command north but not force there, the office both.
    QVERIFY(rig.broker.publish("balo/north/status", "online", {"-r", "-u", kNorth, "-P", passwordOf(kNorth)}));
    const QByteArray office = rig.cookieOf(kOffice);
    // Puts both rights into one text so that a single comparison covers them. While north is not
    // listed yet the text is empty, and a right missing from the answer reads as empty and not as
    // "false", so neither can pass for a refused grant.
    const auto rightsAtNorth = [&](const QByteArray& cookie) {
        for (const QJsonValue& site : rig.get("/api/sites", cookie).json()["sites"].toArray())
            if (site["site"] == "north")
                return QStringLiteral("command %1, force %2")
                    .arg(site["may_command"].toVariant().toString(), site["may_force"].toVariant().toString());
        return QString();
    };
    // Retried because the site's status and the broker's answers about the grants arrive on their
    // own time.
    QTRY_COMPARE_WITH_TIMEOUT(rightsAtNorth(north), "command true, force false", 10000);
    QTRY_COMPARE_WITH_TIMEOUT(rightsAtNorth(office), "command true, force true", 10000);

    // Refused at once with 400, unlike the command to south, which got 202 and failed later. No
    // request id is given out for it.
    const Reply elsewhere = rig.postCommands(north, R"({"site":"east","ids":[1],"op":"fetch"})");
    QCOMPARE(elsewhere.status, 400);
    QVERIFY(elsewhere.json()["error"].toString().contains("not one of this board's sites"));
}

// More retained states than mosquitto queues for a new QoS 1 subscriber (1000
// by default): the board holds every one, and a site whose status lists a sign
// with no state shows it as missing.
void TestBoardServer::theRetainedSnapshotIsWholeUnderTheBrokersDefaultQueueLimit()
{
    MosquittoBroker::Config config = brokerConfig();
    config.maxQueuedMessages = 0;
    // The test's own publisher, in place of 301 gateways.
    config.users.append(qMakePair(QStringLiteral("fixture"), QStringLiteral("fixture-pw")));
    // In a mosquitto ACL, topic lines belong to the user line above them, so a block added at the
    // end leaves the other users' rights alone. The leading newline keeps it off the last line of
    // the rig's ACL.
    config.acl += "\nuser fixture\ntopic write balo/#\n";
    BoardRig rig({}, config);
    QVERIFY(rig.started);
    constexpr int kSites = 300;
    MqttClient::Options options;
    QString error;
    options.broker = BrokerAddress::parse(rig.broker.url(), &error);
    options.clientId = "filler";
    options.username = "fixture";
    options.password = passwordOf("fixture");
    MqttClient filler(options);
    bool connected = false;
    bool stopped = false;
    // Each flag stays set once its event has come, so a later event cannot undo what the waits
    // below look for.
    QObject::connect(&filler, &MqttClient::event, [&](MqttClient::Event event) {
        connected = connected || event == MqttClient::Event::Connected;
        stopped = stopped || event == MqttClient::Event::Stopped;
    });
    QVERIFY(filler.start(&error));
    QVERIFY(QTest::qWaitFor([&] { return connected; }, 10000));
    const QByteArray state = R"({"values":["1"],"formats":["8"],"time":"2026-12-17T06:00:00+01:00"})";
    // 300 sites with 4 signs each make 1200 states, and the one at "gap" makes 1201, above the
    // limit of 1000. They are published with QoS 1 and retained.
    for (int site = 0; site < kSites; ++site)
        for (int id = 1; id <= 4; ++id)
            filler.publish(QStringLiteral("balo/s%1/sign/%2/state").arg(site).arg(id), state, 1, true);
    // The status names signs 1 and 2 but only sign 1 gets a state, so sign 2 is the one that must
    // show as missing.
    filler.publish("balo/gap/status", "online signs=1,2", 1, true);
    filler.publish("balo/gap/sign/1/state", state, 1, true);
    filler.finish(30000);
    // The office signs in only after the publisher has stopped, so that its states reach the board
    // as one retained snapshot and not as live messages spread over time.
    QVERIFY(QTest::qWaitFor([&] { return stopped; }, 30000));

    const QByteArray office = rig.cookieOf(kOffice);
    QJsonArray sites;
    QVERIFY(QTest::qWaitFor(
        [&] {
            // Kept outside the lambda because the check after the wait reads the same answer.
            // Sites and signs must both be complete in one round: 300 * 4 + 1 = 1201 signs, where
            // sign 2 of "gap" does not count as it has no state.
            sites = rig.get("/api/sites", office).json()["sites"].toArray();
            return rig.get("/api/signs", office).json()["signs"].toArray().size() == kSites * 4 + 1
                   && std::any_of(sites.begin(), sites.end(), [](const QJsonValue& site) {
                          return site["site"] == "gap" && !site["missing"].toArray().isEmpty();
                      });
        },
        20000));
    // The wait has already found "gap" in this list, so the loop cannot end without making its
    // comparison.
    for (const QJsonValue& site : sites)
        if (site["site"] == "gap")
            QCOMPARE(site["missing"].toArray(), (QJsonArray{2}));
}

// Each sign-in is counted once, by how it ended.
void TestBoardServer::signInRefusedThrottledThenSignedIn()
{
    BoardRig rig;
    QVERIFY(rig.started);
    MetricsRegistry registry;
    BoardMetrics metrics(registry);
    // Attached before the first sign-in, so that the counts at the end cover all of them.
    rig.server->setMetrics(&metrics);
    // This failure also starts the wait that the next try runs into.
    Reply reply = rig.signIn(kOffice, "wrong");
    QCOMPARE(reply.status, 401);
    QCOMPARE(reply.json()["error"], "the broker refused this user name and password");
    QVERIFY(reply.header("Set-Cookie").isEmpty());

    // The next try within the wait is turned away without asking the broker,
    // even with the right password and for another user from this address.
    reply = rig.signIn(kNorth, passwordOf(kNorth));
    QCOMPARE(reply.status, 429);
    QCOMPARE(reply.header("Retry-After"), "1");
    QVERIFY(rig.log.last().contains("held back"));

    // Two seconds, to get past the one second that Retry-After named.
    rig.now = rig.now.addSecs(2);
    reply = rig.signIn(kOffice, passwordOf(kOffice));
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.json()["user"], kOffice);
    QVERIFY(reply.header("Set-Cookie").startsWith("zarnboard_session="));
    QCOMPARE(rig.server->sessionCount(), 1);
    // The log may name the user but must not hold the password.
    QVERIFY(!rig.log.join('\n').contains("office-pw"));

    // An empty password gets 400, and below a JSON body gets 415 because the board takes sign-ins
    // as a form. Both end as "rejected" in the counts.
    QCOMPARE(rig.signIn(kOffice, "").status, 400);
    QCOMPARE(
        rig.http("POST", "/login", R"({"user":"office"})", {{"Content-Type", "application/json"}}).status,
        415);
    const QByteArray text = registry.text();
    // Traced from the calls above: 200 is "ok", 401 "refused", 429 "throttled", and 400 and 415
    // together make "rejected" 2. Outcomes that did not happen must still be listed, with 0. The
    // first pair is spelled out so that the compiler can deduce the type of the list.
    for (const auto& [outcome, count] : {std::pair{"ok", 1}, {"refused", 1}, {"throttled", 1}, {"rejected", 2},
                                         {"unreachable", 0}, {"timed_out", 0}})
        QVERIFY2(text.contains(QByteArray("balo_board_signins_total{outcome=\"") + outcome + "\"} "
                               + QByteArray::number(count) + '\n'),
                 outcome);
    // The newline in front ties the match to the start of a line, so neither a comment line nor a
    // longer name ending the same way can satisfy it.
    QVERIFY(text.contains("\nbalo_board_sessions 1\n"));
    QVERIFY(text.contains("\nbalo_board_broker_connections{state=\"connected\"} 1\n"));
    QVERIFY(text.contains("\nbalo_board_broker_connected 1\n"));
}

void TestBoardServer::cookieFlagsAndSecurityHeaders()
{
    BoardRig rig;
    QVERIFY(rig.started);
    const Reply signedIn = rig.signIn(kOffice, passwordOf(kOffice));
    // Splitting at the semicolon leaves the space in front of each attribute, which is why the
    // names below begin with one. Matching a whole element is stricter than searching the header
    // for the word.
    const QList<QByteArray> flags = signedIn.header("Set-Cookie").split(';');
    QVERIFY(flags.contains(" HttpOnly"));
    QVERIFY(flags.contains(" SameSite=Strict"));
    QVERIFY(!flags.contains(" Secure")); // plain HTTP on loopback

    // Answers of every kind, errors included, because the headers must be on all of them. The
    // failed sign-in comes last, so that the wait it starts cannot touch the other requests; the
    // elements of a braced list are evaluated in order.
    const QList<Reply> replies{signedIn,
                               rig.http("GET", "/"),
                               rig.http("GET", "/js/main.js"),
                               rig.http("GET", "/board.css"),
                               rig.http("GET", "/api/signs"),
                               rig.http("GET", "/nothing-here"),
                               rig.http("GET", "/js/../index.html"),
                               rig.http("DELETE", "/api/signs"),
                               rig.signIn(kOffice, "wrong")};
    // In the order of the replies above: the signs without a cookie give 401, an unknown path and
    // one that climbs out of /js give 404, and a method that the path does not take gives 405. A
    // reply added above needs its status at the same place here.
    const QList<int> statuses{200, 200, 200, 200, 401, 404, 404, 405, 401};
    for (int i = 0; i < replies.size(); ++i) {
        QCOMPARE(replies[i].status, statuses[i]);
        QCOMPARE(replies[i].header("Content-Security-Policy"), HttpPolicy::contentSecurityPolicy());
        QCOMPARE(replies[i].header("X-Content-Type-Options"), "nosniff");
        QCOMPARE(replies[i].header("X-Frame-Options"), "DENY");
    }
    QVERIFY(replies[1].header("Content-Type").startsWith("text/html"));
    QVERIFY(replies[1].body.contains("<script type=\"module\" src=\"/js/main.js\">"));
    QVERIFY(replies[2].header("Content-Type").startsWith("text/javascript"));
    QVERIFY2(!replies[1].body.contains("<script>") && !replies[1].body.contains(" style="),
             "the page has no inline script or style for the policy to allow");
}

void TestBoardServer::secureCookieBehindAnHttpsProxy()
{
    // The test still speaks plain HTTP to the board, as a proxy in front of it would. The Secure
    // flag follows from the https origin in the options, not from the connection.
    BoardRig rig([](BoardOptions& options) { options.origins = {"https://board.example.com"}; });
    QVERIFY(rig.started);
    const Reply reply = rig.signIn(kOffice, passwordOf(kOffice), {{"Origin", "https://board.example.com"}});
    QCOMPARE(reply.status, 200);
    QVERIFY(reply.header("Set-Cookie").split(';').contains(" Secure"));
    // The board's own address is not the page's origin then.
    rig.now = rig.now.addSecs(2);
    // Naming origins in the options replaces the default, under which the board's own address is
    // accepted. The clock was moved on so that only the origin can be the cause of a refusal.
    QCOMPARE(rig.signIn(kOffice, passwordOf(kOffice), {{"Origin", "http://" + rig.host()}}).status, 403);
}

void TestBoardServer::eachUserSeesWhatTheAclLetsThemSee()
{
    BoardRig rig;
    QVERIFY(rig.started);
    // A time that is no date and one format for six values do not keep a sign from being listed.
    const QByteArray state =
        R"({"values":["1.239",null,null,null,null,null],"formats":["8.888"],"time":"t"})";
    // Everything is published before anyone signs in, so the board can get it only as retained
    // messages.
    QVERIFY(rig.publishAs(kNorth, "balo/north/status", "online", true));
    QVERIFY(rig.publishAs(kNorth, "balo/north/sign/1/state", state, true));
    QVERIFY(rig.publishAs("south", "balo/south/status", "offline", true));
    QVERIFY(rig.publishAs("south", "balo/south/sign/2/state", state, true));

    const QByteArray office = rig.cookieOf(kOffice);
    const QByteArray north = rig.cookieOf(kNorthOffice);
    // Waits for both signs before looking at the sites, since the messages arrive one by one after
    // the sign-in.
    QVERIFY(QTest::qWaitFor(
        [&] { return rig.get("/api/signs", office).json()["signs"].toArray().size() == 2; }, 10000));
    QCOMPARE(namesIn(rig.get("/api/sites", office).json()["sites"].toArray(), "site"),
             (QStringList{"north", "south"}));

    // The north user's own connection gets north's messages only.
    QVERIFY(QTest::qWaitFor([&] { return !rig.get("/api/signs", north).json()["signs"].toArray().isEmpty(); },
                            10000));
    // Time for south's messages to arrive if the broker did send them to this user. The wait above
    // ends with north's first sign, which alone would not show that nothing else follows.
    QTest::qWait(300);
    const QJsonObject northSigns = rig.get("/api/signs", north).json();
    QCOMPARE(namesIn(northSigns["signs"].toArray(), "site"), QStringList{"north"});
    // The value stays the text that the gateway sent, with its decimals, and does not become a
    // number.
    QCOMPARE(northSigns["signs"][0]["values"][0], "1.239");
    const QJsonObject northSites = rig.get("/api/sites", north).json();
    QCOMPARE(namesIn(northSites["sites"].toArray(), "site"), QStringList{"north"});
    QCOMPARE(northSites["sites"][0]["status"], "online");
    QCOMPARE(rig.get("/api/session", north).json()["user"], kNorthOffice);
}

void TestBoardServer::commandPublishedWithoutRetainAndResultRelayed()
{
    BoardRig rig;
    QVERIFY(rig.started);
    // Watched as north's gateway, the one that reads north's commands.
    TopicWatcher commands(rig.broker, "balo/north/sign/1/cmd", {"-u", kNorth, "-P", passwordOf(kNorth)});
    // The command is not retained, so a watcher that subscribed after it was published would miss
    // it.
    QVERIFY(commands.waitReady());
    const QByteArray office = rig.cookieOf(kOffice);
    Page page(rig, office);
    // With the snapshot already in, what the page gets later about the result has to come as an
    // update.
    QVERIFY(page.waitFor([](const QJsonObject& m) { return m["type"] == "snapshot"; }));

    const Reply sent = rig.postCommands(
        office,
        R"({"site":"north","ids":[1],"op":"send","values":["1.239",null],"at":"2026-12-17T06:00:00+01:00"})");
    QCOMPARE(sent.status, 202);
    const QString requestId = sent.json()["commands"][0]["request_id"].toString();
    QVERIFY(requestId.startsWith("zb-"));
    QVERIFY(QTest::qWaitFor([&] { return !commands.payloadsOn("balo/north/sign/1/cmd").isEmpty(); }, 10000));
    const QJsonObject published =
        QJsonDocument::fromJson(commands.payloadsOn("balo/north/sign/1/cmd").first()).object();
    // The id in the 202 answer is the one the gateway reads, and the gateway's result below
    // repeats it. It is what ties the three together.
    QCOMPARE(published["request_id"], requestId);
    QCOMPARE(published["op"], "send");
    QCOMPARE(published["values"][0], "1.239");
    QCOMPARE(published["at"], "2026-12-17T06:00:00+01:00");
    // Nothing is left retained on the command topic.
    QProcess retained;
    // With --retained-only the client prints nothing but retained messages, and -W 2 ends it after
    // two seconds, so empty output means that the topic holds none.
    retained.start("/usr/bin/mosquitto_sub",
                   rig.broker.clientArguments()
                       + QStringList{"-u", kNorth, "-P", passwordOf(kNorth), "-t", "balo/north/sign/1/cmd",
                                     "--retained-only", "-W", "2"});
    QVERIFY(retained.waitForFinished(10000));
    QCOMPARE(retained.readAllStandardOutput(), QByteArray());

    // The gateway's answers reach the open page and the results API.
    const QByteArray scheduled =
        QStringLiteral(R"({"request_id":"%1","op":"send","ok":true,"scheduled":true,)"
                       R"("at":"2026-12-17T06:00:00+01:00"})")
            .arg(requestId)
            .toUtf8();
    // Published without retain, as the gateway's answer to this one command.
    QVERIFY(rig.publishAs(kNorth, "balo/north/sign/1/result", scheduled, false));
    // One update must carry both the result and the entry of the sign that it concerns.
    QVERIFY(page.waitFor([&](const QJsonObject& m) {
        return m["type"] == "update" && m["results"][0]["request_id"] == requestId
               && m["signs"][0]["id"] == 1;
    }));
    const QJsonObject results = rig.get("/api/results?since=0", office).json();
    QCOMPARE(results["results"][0]["request_id"], requestId);
    QCOMPARE(results["results"][0]["scheduled"], true);
    QCOMPARE(results["results"][0]["site"], "north");
    // Asking again with the "last" of the previous answer leaves out what was already given, so a
    // client that passes it back gets each result once. Something that is no number is refused
    // below rather than read as 0.
    QCOMPARE(rig.get("/api/results?since=" + QString::number(results["last"].toInt()), office)
                 .json()["results"]
                 .toArray()
                 .size(),
             0);
    QCOMPARE(rig.get("/api/results?since=yesterday", office).status, 400);

    // A refused body publishes nothing at all.
    const Reply refused = rig.postCommands(
        office, R"([{"site":"north","ids":[1],"op":"fetch"},{"site":"north","ids":[1],"op":"launch"}])");
    // The first command is valid and only the second has an unknown op, yet neither goes out. The
    // error counts the commands from 1.
    QCOMPARE(refused.status, 400);
    QVERIFY(refused.json()["error"].toString().contains("command 2"));
    // Long enough for a wrongly published fetch to reach the watcher. The one payload that remains
    // is the send from the start of the test.
    QTest::qWait(500);
    QCOMPARE(commands.payloadsOn("balo/north/sign/1/cmd").size(), 1);
}

void TestBoardServer::commandsRefusedWithoutSessionOrFromAnotherOrigin()
{
    BoardRig rig;
    QVERIFY(rig.started);
    const QByteArray body = R"({"site":"north","ids":[1],"op":"fetch"})";
    // A cookie of the right name is not enough; its value must belong to a session.
    QCOMPARE(rig.postCommands("zarnboard_session=forged", body).status, 401);
    const QByteArray office = rig.cookieOf(kOffice);
    // The session is valid here, so the origin alone causes the refusal.
    QCOMPARE(rig.postCommands(office, body, {{"Origin", "http://evil.example"}}).status, 403);
    // Browsers send text/plain to another site without a CORS preflight, unlike JSON, so the
    // content type matters even where the cookie is good.
    QCOMPARE(
        rig.http("POST", "/api/commands", body, {{"Cookie", office}, {"Content-Type", "text/plain"}}).status,
        415);
    // The same body and cookie pass with the board's own origin, which shows that an Origin header
    // as such is no obstacle.
    QCOMPARE(rig.postCommands(office, body, {{"Origin", "http://" + rig.host()}}).status, 202);
    QCOMPARE(rig.get("/api/commands", office).status, 405);
    // The right password does not help either: signing in is bound to the origin as commands are.
    QCOMPARE(rig.signIn(kOffice, passwordOf(kOffice), {{"Origin", "http://evil.example"}}).status, 403);
}

void TestBoardServer::upgradeCheckedForOriginAndSession()
{
    BoardRig rig;
    QVERIFY(rig.started);
    const QByteArray office = rig.cookieOf(kOffice);
    const QByteArray own = "http://" + rig.host();
    // Each of the first four upgrades has one thing wrong: the origin, no cookie, a forged cookie,
    // the path. The last has all of them right and is the only one to switch protocols.
    QCOMPARE(rig.upgrade("/ws", "http://evil.example", office), "HTTP/1.1 403 Forbidden");
    QCOMPARE(rig.upgrade("/ws", own, ""), "HTTP/1.1 401 Unauthorized");
    QCOMPARE(rig.upgrade("/ws", own, "zarnboard_session=forged"), "HTTP/1.1 401 Unauthorized");
    QCOMPARE(rig.upgrade("/other", own, office), "HTTP/1.1 404 Not Found");
    QCOMPARE(rig.upgrade("/ws", own, office), "HTTP/1.1 101 Switching Protocols");

    // The same refusal as a WebSocket client meets it: the socket ends unconnected and no snapshot
    // has come through.
    Page refused(rig, office, "http://evil.example");
    QVERIFY(
        QTest::qWaitFor([&] { return refused.socket.state() == QAbstractSocket::UnconnectedState; }, 10000));
    QVERIFY(refused.messages.isEmpty());
    Page page(rig, office, QString::fromLatin1(own));
    QVERIFY(
        page.waitFor([](const QJsonObject& m) { return m["type"] == "snapshot" && m["user"] == "office"; }));
}

void TestBoardServer::sessionExpiresWhenIdleAndEndsOnSignOut()
{
    BoardRig rig; // 60 s idle time
    QVERIFY(rig.started);
    // Three sessions to tell apart: one used once and then left idle, one held by an open page,
    // and one not used again after its sign-in.
    const QByteArray idle = rig.cookieOf(kOffice);
    const QByteArray watching = rig.cookieOf(kNorth);
    const QByteArray leaving = rig.cookieOf("south");
    Page page(rig, watching);
    QVERIFY(page.waitFor([](const QJsonObject& m) { return m["type"] == "snapshot"; }));
    rig.now = rig.now.addSecs(59);
    QCOMPARE(rig.get("/api/session", idle).status, 200); // used: its idle time starts again
    // The clock now stands 120 s after the sign-ins. "idle" was last used at 59 s, so it has been
    // idle for 61 s, and "leaving" for the whole 120 s; both are over the limit of 60 s.
    rig.now = rig.now.addSecs(61);
    rig.server->tick();
    QCOMPARE(rig.get("/api/session", idle).status, 401);
    QCOMPARE(rig.get("/api/session", leaving).status, 401);
    QCOMPARE(rig.get("/api/session", watching).status, 200); // an open page keeps it
    // The one left is the session of the open page.
    QCOMPARE(rig.server->sessionCount(), 1);
    QVERIFY(rig.log.join('\n').contains("session of office ended: the session expired"));

    const Reply out = rig.http("POST", "/logout", {}, {{"Cookie", watching}});
    QCOMPARE(out.status, 200);
    // Max-Age=0 makes the browser drop its cookie.
    QVERIFY(out.header("Set-Cookie").contains("Max-Age=0"));
    // The sign-out also closes the page that was open on this session. Codes from 4000 to 4999 are
    // left by the WebSocket standard to applications, so 4001 is the board's own.
    QVERIFY(QTest::qWaitFor([&] { return page.closeCode == 4001; }, 10000));
    QCOMPARE(rig.get("/api/signs", watching).status, 401);
    QCOMPARE(rig.server->sessionCount(), 0);

    // A page that was closed keeps its session no longer: it expires when idle.
    const QByteArray closed = rig.cookieOf(kOffice);
    Page shortLived(rig, closed);
    QVERIFY(shortLived.waitFor([](const QJsonObject& m) { return m["type"] == "snapshot"; }));
    shortLived.socket.close();
    // A tick while the board still counts the page open is use; the one after
    // the board has seen it close finds the session idle for too long.
    QVERIFY(QTest::qWaitFor(
        [&] {
            // Each round goes past the 60 s limit by itself, so the first tick after the board has
            // noticed the close is enough to end the session.
            rig.now = rig.now.addSecs(61);
            rig.server->tick();
            return rig.server->sessionCount() == 0;
        },
        10000));
    QCOMPARE(rig.get("/api/session", closed).status, 401);

    // A board that stops ends every session, each said in the log.
    const QByteArray first = rig.cookieOf(kOffice);
    const QByteArray second = rig.cookieOf(kNorth);
    // Neither the clock nor a tick is involved: both sessions are fresh and end at once.
    rig.server->endAllSessions();
    QCOMPARE(rig.server->sessionCount(), 0);
    QCOMPARE(rig.get("/api/session", first).status, 401);
    QCOMPARE(rig.get("/api/session", second).status, 401);
    // One line for each of the two sessions. Those that ended earlier in this test gave other
    // reasons and do not match.
    QCOMPARE(rig.log.filter("ended: the board is stopping").size(), 2);
}

// A plain event loop is enough here; the pages are WebSocket clients in the test itself, not
// windows.
QTEST_GUILESS_MAIN(TestBoardServer)
#include "tst_zarnboard_server.moc"

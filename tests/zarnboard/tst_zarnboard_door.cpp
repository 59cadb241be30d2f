// The board's front door over real sockets: sign-ins sent together, a user's
// failures held to their address, heads and bodies bounded on every request
// of a connection, slow and idle connections ended, connections capped per
// address and in all, sessions and pages bounded, and the board's log and
// options.

#include "boardrig.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Matches on the start of the status line, so "401" counts "HTTP/1.1 401" followed by any reason
// phrase. The caller passes the code without the protocol version.
int countOf(const QList<QByteArray>& statuses, const QByteArray& status)
{
    return int(std::count_if(statuses.begin(), statuses.end(),
                             [&](const QByteArray& line) { return line.startsWith("HTTP/1.1 " + status); }));
}

// Narrows a rig adjustment to the connection limits. The returned function holds its own copy of
// `set`, so a lambda written in the call itself may be gone by the time the rig applies it.
BoardRig::Adjust withLimits(const std::function<void(HttpPolicy::ConnectionLimits&)>& set)
{
    return [set](BoardOptions& options) { set(options.limits); };
}

} // namespace

// The class has no fields: a test builds the rig, process or options it needs, so the tests can
// run alone or in any order. Qt Test calls a slot ending in _data first and then runs the slot of
// the same name once per row.
class TestBoardDoor : public QObject {
    Q_OBJECT
private slots:
    void signInsSentTogetherReachTheBrokerOnce();
    void failuresHoldBackTheUserOnlyAtTheirAddress();
    void everyRequestOfAConnectionIsBounded_data();
    void everyRequestOfAConnectionIsBounded();
    void slowAndIdleConnectionsAreEnded_data();
    void slowAndIdleConnectionsAreEnded();
    void connectionsCappedPerAddressAndInAll();
    void sessionsPerUserAndPagesPerSessionBounded();
    void aPageThatDoesNotReadIsClosed();
    void sessionsEndAtTheirLifetimeWithPagesOpen();
    void sitesSaySyncedOnceTheRetainedStateIsIn();
    void originFromTheListenAddressNotTheHostHeader();
    void logLinesCannotBeForged();
    void optionsForProxiesSessionsAndTheBroker();
    void theBrokersNameIsLookedUpOutsideTheEventLoop();
    void theGuardStaysInFrontUnderTls();
};

// Holds the board to one password check at a time for a user, whatever addresses the tries come
// from. Without that, guesses sent in parallel would all reach the broker before the first failure
// was known and could count against the others.
void TestBoardDoor::signInsSentTogetherReachTheBrokerOnce()
{
    BoardRig rig;
    QVERIFY(rig.started);
    // Wrong passwords for office, all sent before the board reads any: from
    // one address, and from others.
    std::vector<std::unique_ptr<RawConnection>> tries;
    for (int i = 0; i < 40; ++i) {
        const QString from = i < 20 ? QStringLiteral("127.0.0.1") : QStringLiteral("127.0.0.%1").arg(i);
        tries.push_back(std::make_unique<RawConnection>(rig, from));
        QVERIFY(tries.back()->connected);
    }
    // Writing and waiting are two separate loops. Waiting for each answer before the next write
    // would turn this into sign-ins one after another, which is a different case.
    for (auto& attempt : tries)
        attempt->write(signInRequest("office", "guess"));
    QList<QByteArray> statuses;
    for (auto& attempt : tries) {
        attempt->answer();
        statuses += attempt->statuses();
    }
    QCOMPARE(statuses.size(), 40);
    QCOMPARE(countOf(statuses, "401"), 1); // the one that reached the broker
    QCOMPARE(countOf(statuses, "429"), 39);

    // A NUL would have made "south" of "south%00zz" at the broker, past south's throttle.
    RawConnection nul(rig, "127.0.0.90");
    nul.write(signInRequest("south%00zz", "south-pw"));
    QVERIFY(nul.answer().startsWith("HTTP/1.1 400"));
    QVERIFY(nul.received.contains("control character"));
    // Counts the sessions after both parts, so neither the 40 guesses nor the name with the NUL
    // may have left one behind.
    QCOMPARE(rig.server->sessionCount(), 0);
}

void TestBoardDoor::failuresHoldBackTheUserOnlyAtTheirAddress()
{
    BoardRig rig([](BoardOptions& options) { options.trustedProxies = {"127.0.0.1"}; });
    QVERIFY(rig.started);
    // Each call opens a connection of its own, so nothing carries over from one sign-in to the
    // next except what the board remembers. The first 12 characters are "HTTP/1.1 " and the three
    // digits of the status.
    const auto signIn = [&](const QString& from, const QByteArray& password, const QByteArray& forwarded = {}) {
        RawConnection connection(rig, from);
        connection.write(signInRequest(
            "office", password, forwarded.isEmpty() ? QByteArray() : "X-Forwarded-For: " + forwarded + "\r\n"));
        return connection.answer().left(12);
    };
    // Someone failing as office elsewhere does not keep office out here.
    QCOMPARE(signIn("127.0.0.2", "guess"), "HTTP/1.1 401");
    // The password is right this time, and the answer is still 429: one failure holds the user
    // back at that address without regard to what is sent next.
    QCOMPARE(signIn("127.0.0.2", "office-pw"), "HTTP/1.1 429");
    QCOMPARE(signIn("127.0.0.3", "office-pw"), "HTTP/1.1 200");

    // Behind the trusted proxy each client is its own address.
    QCOMPARE(signIn("127.0.0.1", "guess", "198.51.100.1"), "HTTP/1.1 401");
    QCOMPARE(signIn("127.0.0.1", "office-pw", "198.51.100.1"), "HTTP/1.1 429");
    QCOMPARE(signIn("127.0.0.1", "office-pw", "198.51.100.2"), "HTTP/1.1 200");
    QVERIFY(rig.log.join('\n').contains("sign-in of office from 198.51.100.1 failed"));
    // Anyone else's X-Forwarded-For is not believed.
    QCOMPARE(signIn("127.0.0.4", "guess", "198.51.100.3"), "HTTP/1.1 401");
    QVERIFY(rig.log.join('\n').contains("sign-in of office from 127.0.0.4 failed"));
    // The header names an address with no failures, and a board that believed it would answer 200.
    // The 429 shows that the try was counted against 127.0.0.4.
    QCOMPARE(signIn("127.0.0.4", "office-pw", "198.51.100.4"), "HTTP/1.1 429");
}

void TestBoardDoor::everyRequestOfAConnectionIsBounded_data()
{
    // An element may hold several requests or an unfinished one. The test counts requests by
    // "HTTP/1.1\r\n", so that text has to appear once per expected answer and nowhere else in a
    // row.
    QTest::addColumn<QList<QByteArray>>("sent"); // each after the answer to the one before
    QTest::addColumn<QList<QByteArray>>("statuses");
    QTest::addColumn<bool>("closed");
    using Sent = QList<QByteArray>;
    const QByteArray get = "GET /board.css HTTP/1.1\r\nHost: board\r\n\r\n";
    const QByteArray upgrade = "GET /ws HTTP/1.1\r\nHost: board\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // Three requests in two writes: one alone, then two in a single write. The connection must
    // answer all three and stay open.
    QTest::newRow("kept alive, and pipelined") << Sent{get, get + get} << QList<QByteArray>{"200", "200", "200"}
                                               << false;
    // The head has no closing blank line, so a board that waited for the end before measuring
    // would never answer. The 431 has to come from the bytes counted so far.
    QTest::newRow("a 64 KiB head, second") << Sent{get, "GET / HTTP/1.1\r\nX: " + QByteArray(64 * 1024, 'x')}
                                           << QList<QByteArray>{"200", "431"} << true;
    // Five bytes of the body are sent, so the refusal has to come from the declared length, 300 ×
    // 1024 × 1024 = 314572800, before the body is read.
    QTest::newRow("a 300 MB body, by its length, second")
        << Sent{get, "POST /login HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                     "Content-Length: 314572800\r\n\r\nuser="}
        << QList<QByteArray>{"200", "413"} << true;
    // No byte of the 100000 declared ever follows. The 401 shows that the session is checked from
    // the head, without waiting for a body from someone who is not signed in.
    QTest::newRow("a body for commands without a session")
        << Sent{"POST /api/commands HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n"}
        << QList<QByteArray>{"401"} << true;
    QTest::newRow("chunked") << Sent{"POST /login HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"}
                             << QList<QByteArray>{"411"} << true;
    // With lengths of 3 and 30, two readers could disagree on where the next request begins, so
    // the request is refused instead of one length being picked.
    QTest::newRow("two lengths") << Sent{"POST /login HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 30\r\n\r\n"}
                                 << QList<QByteArray>{"400"} << true;
    // Refused before any answer, not answered 101 and then closed.
    QTest::newRow("an upgrade, second") << Sent{get, upgrade} << QList<QByteArray>{"200", "400"} << true;
}

void TestBoardDoor::everyRequestOfAConnectionIsBounded()
{
    QFETCH(QList<QByteArray>, sent);
    QFETCH(QList<QByteArray>, statuses);
    QFETCH(bool, closed);
    BoardRig rig;
    QVERIFY(rig.started);
    RawConnection connection(rig);
    int expected = 0;
    for (const QByteArray& bytes : sent) {
        connection.write(bytes);
        // `expected` is a running total for the connection, not a count for this write. In the
        // pipelined row it goes from 1 to 3, so the second wait lasts until both answers are in.
        connection.answer(expected += int(bytes.count("HTTP/1.1\r\n")));
    }
    // A refusal must also end the connection, since the rest of the refused request could
    // otherwise be read as a new one. For the row that stays open, 300 ms without a close is taken
    // as proof.
    if (closed)
        QVERIFY(connection.waitClosed());
    else
        QVERIFY(!connection.waitClosed(300));
    QList<QByteArray> seen;
    for (const QByteArray& line : connection.statuses())
        seen.append(line.mid(9, 3));
    QCOMPARE(seen, statuses);
    // Refusals carry the security headers too.
    QCOMPARE(connection.received.count("Content-Security-Policy: "), statuses.size());
}

void TestBoardDoor::slowAndIdleConnectionsAreEnded_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("status"); // empty: closed without an answer
    QTest::newRow("silent from the start") << QByteArray() << QByteArray();
    // Idling between requests is no error: the connection closes with the 200 as its last answer
    // and no 408 after it. A 408 is for a request that was begun and not finished.
    QTest::newRow("idle after a request") << QByteArray("GET /board.css HTTP/1.1\r\n\r\n") << QByteArray("200");
    QTest::newRow("a head that never ends") << QByteArray("GET / HTTP/1.1\r\nHost: bo") << QByteArray("408");
    QTest::newRow("a second head that never ends")
        << QByteArray("GET /board.css HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n") << QByteArray("408");
    // Declares 40 bytes and sends 5, so the head is complete and the wait is for the body.
    QTest::newRow("a body that never ends")
        << QByteArray("POST /login HTTP/1.1\r\nContent-Length: 40\r\n\r\nuser=") << QByteArray("408");
}

void TestBoardDoor::slowAndIdleConnectionsAreEnded()
{
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, status);
    // All three timeouts are cut to 300 ms, so whichever one applies to a row fires well within
    // the 5 seconds allowed below. The rows therefore don't tell which timeout ended them.
    BoardRig rig(withLimits([](HttpPolicy::ConnectionLimits& limits) {
        limits.headTimeoutMs = limits.bodyTimeoutMs = limits.idleTimeoutMs = 300;
    }));
    QVERIFY(rig.started);
    RawConnection connection(rig);
    connection.write(sent);
    QVERIFY(connection.waitClosed(5000));
    const QList<QByteArray> statuses = connection.statuses();
    // Looks at the last answer alone. The row with two heads gets 200 and then 408, and it is the
    // 408 that counts; a connection closed without an answer compares as empty.
    QCOMPARE(statuses.isEmpty() ? QByteArray() : statuses.last().mid(9, 3), status);
}

void TestBoardDoor::connectionsCappedPerAddressAndInAll()
{
    // The numbers fit together: six connections from each of two addresses, four allowed per
    // address, so 2 × 4 = 8 are kept and fill the total exactly.
    BoardRig rig(withLimits([](HttpPolicy::ConnectionLimits& limits) {
        limits.maxPerAddress = 4;
        limits.maxTotal = 8;
    }));
    QVERIFY(rig.started);
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 12; ++i)
        held.push_back(std::make_unique<RawConnection>(rig, i < 6 ? "127.0.0.1" : "127.0.0.2"));
    // Waits for the board to take in the connections before they are examined; the rig's server
    // needs the event loop to run for that.
    QVERIFY(QTest::qWaitFor([&] { return rig.server->connectionCount() == 8; }, 5000));
    int turnedAway = 0;
    for (auto& connection : held) {
        // A connection that is still held costs the full 50 ms, about 400 ms for the eight. One
        // that was turned away must have been told 503, not just dropped.
        if (connection->waitClosed(50)) {
            ++turnedAway;
            QVERIFY(connection->received.startsWith("HTTP/1.1 503"));
        }
    }
    QCOMPARE(turnedAway, 4); // two from each address
    // Held connections that do nothing do not keep a newcomer out: the longest idle gives way.
    RawConnection visitor(rig, "127.0.0.3");
    visitor.write("GET /board.css HTTP/1.1\r\nHost: board\r\n\r\n");
    QVERIFY(visitor.answer().startsWith("HTTP/1.1 200"));
    QCOMPARE(rig.server->connectionCount(), 8);
}

void TestBoardDoor::sessionsPerUserAndPagesPerSessionBounded()
{
    BoardRig rig;
    QVERIFY(rig.started);
    const QByteArray first = rig.cookieOf(kNorth);
    // Starts at 1 because `first` is already one session; the loop fills the user's allowance
    // exactly.
    for (int i = 1; i < SessionTable::kMaxSessionsPerUser; ++i) {
        // Moves the rig's clock so that the sessions differ in their last use. Nothing uses
        // `first` in between, which leaves it the oldest when one has to go.
        rig.now = rig.now.addSecs(1);
        QVERIFY(!rig.cookieOf(kNorth).isEmpty());
    }
    QCOMPARE(rig.server->sessionCount(), SessionTable::kMaxSessionsPerUser);
    const QByteArray latest = rig.cookieOf(kNorth); // one more: the least recently used gives way
    QCOMPARE(rig.server->sessionCount(), SessionTable::kMaxSessionsPerUser);
    QCOMPARE(rig.get("/api/session", first).status, 401);
    QCOMPARE(rig.get("/api/session", latest).status, 200);

    // The vector keeps the pages open. Waiting for each snapshot makes sure that a page is fully
    // connected before the next one is added.
    std::vector<std::unique_ptr<Page>> pages;
    for (int i = 0; i < SessionTable::kMaxPagesPerSession; ++i) {
        pages.push_back(std::make_unique<Page>(rig, latest));
        QVERIFY(pages.back()->waitFor([](const QJsonObject& m) { return m["type"] == "snapshot"; }));
    }
    // The pages fill the session's allowance, so one more upgrade is refused with a plain HTTP
    // answer instead of a switch to WebSocket.
    QCOMPARE(rig.upgrade("/ws", "", latest), "HTTP/1.1 429 Too Many Requests");
}

void TestBoardDoor::aPageThatDoesNotReadIsClosed()
{
    BoardRig rig(withLimits([](HttpPolicy::ConnectionLimits& limits) { limits.maxPageBacklogBytes = 256 * 1024; }));
    QVERIFY(rig.started);
    const QByteArray office = rig.cookieOf(kOffice);
    // Results are not retained: sent again until office's subscription is in place.
    QVERIFY(QTest::qWaitFor(
        [&] {
            // Publishes on each poll, so south may end up with more than one result. The checks at
            // the end ask just for the site of the first.
            rig.publishAs("south", "balo/south/sign/2/result", R"({"request_id":"south","ok":true})", false);
            return !rig.get("/api/results", office).json()["results"].toArray().isEmpty();
        },
        10000));
    const QByteArray north = rig.cookieOf(kNorthOffice); // reads north's results
    // A page with a small window that never reads.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connect, because the TCP window is negotiated as the connection opens. A small
    // receive buffer makes the data pile up at the board sooner instead of in the kernel here. A
    // plain socket is used because a Qt socket would read as the event loop runs.
    const int window = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in board{};
    board.sin_family = AF_INET;
    board.sin_port = htons(rig.server->port());
    board.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // This blocks the thread the board runs on, yet it returns: the kernel completes the
    // connection for a listening socket before the program accepts it.
    QCOMPARE(::connect(fd, reinterpret_cast<sockaddr*>(&board), sizeof board), 0);
    const QByteArray upgrade = "GET /ws HTTP/1.1\r\nHost: board\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nCookie: "
                               + north + "\r\n\r\n";
    QCOMPARE(::write(fd, upgrade.constData(), upgrade.size()), upgrade.size());

    // North's gateway sends results, each with a long message, until the board gives up on the page.
    QProcess publisher;
    // With -l, mosquitto_pub sends each line of its input as a message of its own, so one process
    // and one broker connection carry the whole flood. This is why each result ends in a newline.
    publisher.start("/usr/bin/mosquitto_pub", rig.broker.clientArguments()
                                                  + QStringList{"-u", kNorth, "-P", passwordOf(kNorth), "-t",
                                                                "balo/north/sign/1/result", "-l"});
    QVERIFY(publisher.waitForStarted());
    const QByteArray result = R"({"request_id":"r","ok":true,"message":")" + QByteArray(1900, 'm') + "\"}\n";
    QElapsedTimer elapsed;
    elapsed.start();
    bool closed = false;
    // A result is about 1.9 KB, so a round of 20 is about 39 KB and 256 KiB takes about seven
    // rounds, plus whatever the socket buffers absorb. The bound of 400 rounds, about 15 MB, ends
    // the test if the board never gives up.
    for (int round = 0; round < 400 && !closed; ++round) {
        for (int i = 0; i < 20; ++i)
            publisher.write(result);
        // The wait also runs the event loop, which feeds the publisher and lets the board receive
        // and send. The log is watched because this side never reads, and so would not notice the
        // close.
        closed = QTest::qWaitFor([&] { return rig.log.join('\n').contains("a page of north-office was closed"); }, 50);
    }
    publisher.closeWriteChannel();
    publisher.waitForFinished(5000);
    ::close(fd);
    // Checked after the publisher has ended and the socket is closed, because a failing QVERIFY2
    // returns from the test at once and would skip that cleanup.
    QVERIFY2(closed, "the page was never closed");
    QCOMPARE(rig.get("/api/session", north).status, 200); // the session stays; only the page went
    // North's flood of results has not pushed south's out.
    const QJsonArray results = rig.get("/api/results", office).json()["results"].toArray();
    // More than 50 results shows that north's flood was really kept, so south's place at the front
    // is not owed to a list that was nearly empty.
    QVERIFY(results.size() > 50);
    QCOMPARE(results.first()["site"], "south");
}

void TestBoardDoor::sitesSaySyncedOnceTheRetainedStateIsIn()
{
    BoardRig rig;
    QVERIFY(rig.started);
    // Published as retained before office signs in, so the broker hands it over when the
    // subscription is made and no later message is needed.
    QVERIFY(rig.publishAs(kNorth, "balo/north/status", "online", true));
    const QByteArray office = rig.cookieOf(kOffice);
    // The site and the synced flag are awaited separately, since the site may be listed before the
    // board knows that the retained state is complete.
    QVERIFY(QTest::qWaitFor([&] { return rig.get("/api/sites", office).json()["sites"].toArray().size() == 1; },
                            10000));
    QVERIFY(QTest::qWaitFor([&] { return rig.get("/api/sites", office).json()["synced"] == true; }, 10000));
    const QJsonObject sites = rig.get("/api/sites", office).json();
    QCOMPARE(sites["sites"][0]["site"], "north");
}

void TestBoardDoor::sessionsEndAtTheirLifetimeWithPagesOpen()
{
    BoardRig rig([](BoardOptions& options) { options.maxSessionHours = 2; });
    QVERIFY(rig.started);
    const QByteArray office = rig.cookieOf(kOffice);
    const QJsonObject info = rig.get("/api/session", office).json();
    QCOMPARE(info["max_session_hours"], 2);
    // The end is fixed at sign-in: two hours are 7200 seconds on the rig's clock. The snapshot
    // must carry the same time, so a page can show it without asking.
    QCOMPARE(info["ends"], rig.now.addSecs(2 * 3600).toString(Qt::ISODate));
    Page page(rig, office);
    QVERIFY(page.waitFor([&](const QJsonObject& m) {
        return m["type"] == "snapshot" && m["ends"] == info["ends"] && m["max_session_hours"] == 2;
    }));
    // Moves to 7190 of the 7200 seconds. The clock is a plain value, so tick() has to be called
    // for the board to act on the new time.
    rig.now = rig.now.addSecs(2 * 3600 - 10);
    rig.server->tick();
    QCOMPARE(rig.get("/api/session", office).status, 200); // the open page kept it past its idle time
    // Lands exactly on 7200 seconds, so the limit itself already counts as over. An open page
    // holds off the idle time but not this end.
    rig.now = rig.now.addSecs(10);
    rig.server->tick();
    // 4001 lies in the range that WebSocket leaves to applications, so the page can tell this end
    // from an ordinary close.
    QVERIFY(QTest::qWaitFor([&] { return page.closeCode == 4001; }, 5000));
    QCOMPARE(page.socket.closeReason(), "the session reached its 2-hour limit; sign in again");
    QCOMPARE(rig.get("/api/session", office).status, 401);
}

void TestBoardDoor::originFromTheListenAddressNotTheHostHeader()
{
    BoardRig rig;
    QVERIFY(rig.started);
    const QByteArray office = rig.cookieOf(kOffice);
    const QByteArray body = R"({"site":"north","ids":[1],"op":"fetch"})";
    // A page of another site that names itself in Host is another site still.
    QCOMPARE(rig.postCommands(office, body, {{"Origin", "http://evil.example"}, {"Host", "evil.example"}}).status,
             403);
    // The board's own address is accepted, and so is localhost with the same port below, since
    // both lead to the same page.
    QCOMPARE(rig.postCommands(office, body, {{"Origin", "http://" + rig.host()}}).status, 202);
    QCOMPARE(rig.postCommands(office, body, {{"Origin", "http://localhost:" + QByteArray::number(rig.server->port())}})
                 .status,
             202);

    // Behind an HTTPS proxy the cookie takes the __Host- prefix, and only that one counts.
    BoardRig proxied([](BoardOptions& options) { options.origins = {"https://board.example.com"}; });
    const Reply signedIn = proxied.signIn(kOffice, passwordOf(kOffice), {{"Origin", "https://board.example.com"}});
    QVERIFY(signedIn.header("Set-Cookie").startsWith("__Host-zarnboard_session="));
    const QByteArray cookie = signedIn.header("Set-Cookie").split(';').first();
    QCOMPARE(proxied.get("/api/session", cookie).status, 200);
    // Dropping the seven characters of "__Host-" leaves the plain cookie name with a valid session
    // value. It must not be accepted, because browsers enforce Secure, the root path and no Domain
    // for the prefixed name alone.
    QCOMPARE(proxied.get("/api/session", cookie.mid(7)).status, 401);
}

void TestBoardDoor::logLinesCannotBeForged()
{
    BoardRig rig;
    QVERIFY(rig.started);
    // A line separator in a user name is no control character, but it must not start a line.
    QCOMPARE(rig.signIn("nobody%E2%80%A8office signed in from 203.0.113.9", "x").status, 401);
    const QString logged = rig.log.join('\n');
    QVERIFY(logged.contains("sign-in of nobody\\u{2028}office signed in from 203.0.113.9 from 127.0.0.1 failed"));
    QVERIFY(!logged.contains(QChar(0x2028)));
}

void TestBoardDoor::optionsForProxiesSessionsAndTheBroker()
{
    QString error;
    // Mixes both spellings, with a space and with "=". A comma list and a repeated option add up
    // to one list, in the order given.
    std::optional<BoardOptions> options = BoardOptions::parse(
        {"--trusted-proxy", "127.0.0.1,::1", "--trusted-proxy=10.0.0.2", "--max-session-hours", "8"}, &error);
    QVERIFY2(options, qPrintable(error));
    QCOMPARE(options->trustedProxies, (QStringList{"127.0.0.1", "::1", "10.0.0.2"}));
    QCOMPARE(options->maxSessionHours, 8);
    QCOMPARE(BoardOptions::parse({}, &error)->maxSessionHours, 12);
    QCOMPARE(BoardOptions::parse({}, &error)->pageOrigins(8080),
             (QStringList{"http://localhost:8080", "http://127.0.0.1:8080"}));
    QVERIFY(BoardOptions::parse({}, &error)->warnings().isEmpty());
    // A proxy must be given as an address, not a host name, and the session hours have a range
    // that excludes both 0 and 1000.
    for (const QStringList& wrong : {QStringList{"--trusted-proxy", "proxy.example"}, {"--max-session-hours", "0"},
                                     {"--max-session-hours", "1000"}})
        QVERIFY(!BoardOptions::parse(wrong, &error));

    // Users' passwords cross the network in clear to a broker elsewhere without TLS.
    options = BoardOptions::parse({"--broker", "mqtt://broker.example"}, &error);
    QCOMPARE(options->warnings().size(), 1);
    QVERIFY(options->warnings().first().contains("mqtts://"));
    QVERIFY(BoardOptions::parse({"--broker", "mqtts://broker.example"}, &error)->warnings().isEmpty());
}

void TestBoardDoor::theBrokersNameIsLookedUpOutsideTheEventLoop()
{
    if (::geteuid() != 0 || QStandardPaths::findExecutable("unshare").isEmpty())
        QSKIP("needs root and unshare(1): the board runs in a mount namespace with a resolv.conf of its own");
    // A name server that never answers: looking up the broker's name hangs until the resolver gives up.
    // resolv.conf names no port, so the server takes port 53 at a loopback address that no other
    // run of this test holds.
    QUdpSocket silent;
    QString nameServer;
    for (int attempt = 0; attempt < 50 && nameServer.isEmpty(); ++attempt) {
        // Builds 127.77.x.y with the low 16 bits random from 1 to 65534, so 0x0102 gives
        // 127.77.1.2. If another process holds the address, the bind fails and the next round
        // draws a new one.
        const quint32 address = (127u << 24) | (77u << 16) | QRandomGenerator::global()->bounded(1u, 0xffffu);
        if (silent.bind(QHostAddress(address), 53))
            nameServer = QHostAddress(address).toString();
    }
    QVERIFY2(!nameServer.isEmpty(), qPrintable(silent.errorString()));
    QTemporaryDir dir;
    QFile resolv(dir.filePath("resolv.conf"));
    QVERIFY(resolv.open(QIODevice::WriteOnly));
    // One attempt of four seconds sets the timing of this test: long enough for a visitor to be
    // served during the lookup, short enough for the sign-in to fail before its own wait ends.
    resolv.write("nameserver " + nameServer.toLatin1() + "\noptions timeout:4 attempts:1\n");
    resolv.close();
    quint16 port = 0;
    {
        // Listening on port 0 makes the system pick a free port. The block ends here so that the
        // probe lets go of the port before the board asks for it.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        port = probe.serverPort();
    }
    QTemporaryDir state; // the board's history, kept out of the user's own state directory
    QProcess board;
    // Merged so that the board's startup line and an error from mount both arrive in `said`, which
    // is searched for either.
    board.setProcessChannelMode(QProcess::MergedChannels);
    // The shell gets the resolv.conf path as $0 and the board with its arguments as $@. The bind
    // mount exists just in the new namespace, so the machine's own file stays as it is. Through
    // exec the board takes over the process, and terminate() below reaches it directly.
    board.start("unshare", {"-m", "sh", "-c", "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"", resolv.fileName(),
                            qEnvironmentVariable("BALO_BIN_DIR") + "/zarnboard", "--listen",
                            QStringLiteral("127.0.0.1:%1").arg(port), "--broker", "mqtt://broker.zarn-test.invalid",
                            "--history", "sqlite:" + state.filePath("history.db")});
    QByteArray said;
    const bool listening = QTest::qWaitFor(
        [&] {
            said += board.readAll();
            return said.contains("listening on") || board.state() == QProcess::NotRunning;
        },
        10000);
    if (!said.contains("listening on") && said.contains("mount"))
        QSKIP("no mount namespace here");
    QVERIFY2(listening && said.contains("listening on"), said.constData());

    // The sign-in waits for the name; the board answers others meanwhile.
    RawConnection signIn(port);
    signIn.write(signInRequest("office", "office-pw"));
    // Gives the board time to read the sign-in and begin the lookup; otherwise the visitor might
    // be served before there was anything to hold it up.
    QTest::qWait(100);
    RawConnection visitor(port, "127.0.0.2");
    visitor.write("GET /board.css HTTP/1.1\r\nHost: board\r\n\r\n");
    // The 3 seconds are shorter than the resolver's 4. A board that did the lookup on its event
    // loop could not answer in time.
    QVERIFY(visitor.answer(1, 3000).startsWith("HTTP/1.1 200"));
    QVERIFY2(!signIn.received.contains("HTTP/1.1") && !signIn.closed(),
             "the sign-in was answered first: its lookup held up the board");
    // Matches 500 to 509: the broker could not be reached, which is an error on the server's side
    // and not a wrong password. The 15 seconds leave room for the resolver to give up.
    QVERIFY(signIn.answer(1, 15000).startsWith("HTTP/1.1 50"));
    board.terminate();
    QVERIFY(board.waitForFinished(10000));
}

void TestBoardDoor::theGuardStaysInFrontUnderTls()
{
    QTemporaryDir dir;
    const QString cert = dir.filePath("board.crt");
    const QString key = dir.filePath("board.key");
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                              "-keyout", key, "-out", cert});
    QVERIFY(openssl.waitForFinished(30000) && openssl.exitCode() == 0);
    BoardRig rig([&](BoardOptions& options) {
        options.certFile = cert;
        options.keyFile = key;
    });
    QVERIFY(rig.started);
    QSslSocket socket;
    // The certificate is self-signed and made for this run, so verifying it would fail; the test
    // is about what happens inside the encrypted connection.
    socket.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket.connectToHostEncrypted("127.0.0.1", rig.server->port());
    QVERIFY(QTest::qWaitFor([&] { return socket.isEncrypted(); }, 10000)); // the board runs on this thread
    const auto exchange = [&](const QByteArray& bytes) {
        socket.write(bytes);
        QByteArray answer;
        (void)QTest::qWaitFor(
            [&] {
                // Kept to 20 ms because it blocks the thread the board shares. Between these short
                // waits qWaitFor runs the event loop, and there the board reads the request and
                // answers.
                socket.waitForReadyRead(20);
                answer += socket.readAll();
                return answer.contains("\r\n\r\n") || socket.state() == QAbstractSocket::UnconnectedState;
            },
            10000);
        return answer;
    };
    const QByteArray first = exchange(signInRequest("office", "office-pw"));
    QVERIFY(first.startsWith("HTTP/1.1 200"));
    // With TLS of its own the board uses the prefixed cookie as well, without an HTTPS origin
    // being set in the options.
    QVERIFY(first.contains("Set-Cookie: __Host-zarnboard_session="));
    QVERIFY(first.contains("Strict-Transport-Security: "));
    // The second head on the same encrypted connection is bounded all the same.
    QVERIFY(exchange("GET / HTTP/1.1\r\nX: " + QByteArray(64 * 1024, 'x')).startsWith("HTTP/1.1 431"));
}

// Runs the tests with a QCoreApplication, so no display is needed. The .moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestBoardDoor)
#include "tst_zarnboard_door.moc"

// The board's history store against a real SQLite file and a real PostgreSQL
// server that the test starts itself: recording, a board that starts again,
// two boards into one store, pruning, a store that goes down and comes back,
// and the schema's version. Then what the rows mean: the changes an inspector
// exports and the lines where a sign differed from what was desired.

#include "historyevent.h"
#include "historyrecorder.h"
#include "historyreport.h"
#include "historystore.h"
#include "postgresserver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Times in these tests are milliseconds since the epoch, so kHour is 3,600,000 and kDay
// 86,400,000. The qint64 type keeps sums with them in 64 bits.
constexpr qint64 kHour = 3600 * 1000;
constexpr qint64 kDay = 24 * kHour;
// A fixed moment keeps the expected values independent of the day the test runs. The trailing Z
// makes it UTC, so a literal such as 2027-01-04T06:01:00Z further down is exactly kT0 + 60000 on a
// machine in any time zone.
const qint64 kT0 = QDateTime::fromString("2027-01-04T06:00:00Z", Qt::ISODate).toMSecsSinceEpoch();

QByteArray json(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A state as the gateway publishes it: what the sign keeps, what it last read
// back, and what was last written through the gateway.
QByteArray statePayload(qint64 time, const QString& shown, const QString& desired = {}, const QString& by = {},
                        const QString& requestId = {})
{
    const QString when = historyTimeText(time);
    const QJsonArray values{shown, "   5.60 ", "", "", "", ""};
    const QJsonArray formats{"8888.88", "8888.88", "", "", "", ""};
    QJsonObject state{{"values", values}, {"formats", formats}, {"time", when}, {"source", "send"},
                      {"reported", QJsonObject{{"values", values}, {"formats", formats}, {"time", when}}}};
    // Without a desired text the whole key is left out, rather than written with empty values.
    // linesThatDifferFromTheDesired relies on this to get a state with nothing to compare against.
    if (!desired.isEmpty())
        state.insert("desired", QJsonObject{{"values", QJsonArray{desired, "5.60", "", "", "", ""}},
                                            {"formats", formats},
                                            {"version", 1},
                                            {"request_id", requestId},
                                            {"by", by},
                                            {"time", when}});
    return json(state);
}

// Builds an event through the same parser that messagesAsEvents checks, so the fixtures carry the
// fields that parser derives. A payload it refuses is a mistake in the test itself, and qFatal
// ends the run there instead of letting an empty optional be dereferenced.
HistoryEvent eventOf(const QString& topic, const QByteArray& payload, qint64 received)
{
    QString why;
    const std::optional<HistoryEvent> event =
        HistoryEvent::fromMessage(topic, payload, QDateTime::fromMSecsSinceEpoch(received, Qt::UTC), &why);
    if (!event)
        qFatal("not an event: %s (%s)", qPrintable(topic), qPrintable(why));
    return *event;
}

HistoryEvent state(const QString& site, int sign, qint64 time, const QString& shown)
{
    return eventOf(QStringLiteral("balo/%1/sign/%2/state").arg(site).arg(sign), statePayload(time, shown), time);
}

// The payload's time and the arrival are the same moment, so the expected order does not depend on
// which of the two the event is filed under.
HistoryEvent result(const QString& site, int sign, qint64 time, const QString& requestId, bool ok = true)
{
    return eventOf(QStringLiteral("balo/%1/sign/%2/result").arg(site).arg(sign),
                   json({{"request_id", requestId}, {"op", "send"}, {"ok", ok}, {"time", historyTimeText(time)}}),
                   time);
}

// The payload is plain text without a time, so the received argument becomes the time of the
// event. That is why callers move this argument to place a status in history.
HistoryEvent status(const QString& site, qint64 received, const QByteArray& text)
{
    return eventOf(QStringLiteral("balo/%1/status").arg(site), text, received);
}

// A store to test against: a SQLite file, or the test's PostgreSQL server.
class StoreWorld {
public:
    // Any driver name other than "sqlite" starts a PostgreSQL server. If that server does not come
    // up, location stays as constructed and ready() turns false, so a test has to ask NEED_STORE
    // before it opens anything.
    explicit StoreWorld(const QString& driver)
    {
        QString error;
        if (driver == QLatin1String("sqlite")) {
            // The folder "sub" does not exist in the fresh temporary directory, so opening the
            // store also has to make the folder.
            location = *HistoryLocation::parse("sqlite:" + dir.filePath("sub/history.db"), &error);
            return;
        }
        server = std::make_unique<PostgresServer>();
        if (server->isRunning()) {
            location = *HistoryLocation::parse(server->url(), &error);
            // The password is set on the location separately because parse() refuses a URL that
            // contains one, as the locations test checks.
            location.password = PostgresServer::password();
        }
    }
    // A null server means SQLite, which needs nothing started and is ready at once.
    bool ready() const { return !server || server->isRunning(); }
    QString skipReason() const { return server ? server->skipReason() : QString(); }

    // The store is returned even when opening failed; the warning gives the cause, and the test
    // then fails at its own isOpen() or write check. Tests that keep several stores open at once
    // give them different names.
    std::unique_ptr<HistoryStore> open(const QString& name = QStringLiteral("test"))
    {
        auto store = std::make_unique<HistoryStore>(location, name);
        QString error;
        if (!store->open(&error))
            qWarning("cannot open the store: %s", qPrintable(error));
        return store;
    }

    // Members are destroyed in reverse order, so the server goes before the directory and the
    // directory, which deletes its files, goes last. Stores and recorders that a test declares
    // after its world are gone before either.
    QTemporaryDir dir;
    std::unique_ptr<PostgresServer> server;
    HistoryLocation location;
};

// This has to be a macro: QSKIP leaves the function it stands in, and inside a helper function it
// would return from the helper while the test carried on without a store.
#define NEED_STORE(world)                                                                                              \
    if (!(world).ready())                                                                                              \
    QSKIP(qPrintable((world).skipReason()))

// A failed count becomes -1, which no test expects, so it shows up as a mismatch and cannot pass
// for an empty store.
qint64 countOf(HistoryStore& store)
{
    QString error;
    return store.count(&error).value_or(-1);
}

// Shared by the _data slots, so that Qt Test runs the test of the same name once for each row. The
// strings are the ones StoreWorld's constructor compares.
void addDrivers()
{
    QTest::addColumn<QString>("driver");
    QTest::newRow("sqlite") << "sqlite";
    QTest::newRow("postgresql") << "postgresql";
}

} // namespace

// Qt Test calls the private slots in the order declared and feeds each test from the slot with its
// name plus _data. Every test builds its own store or works on values alone, so none depends on
// what another left behind.
class TestHistory : public QObject {
    Q_OBJECT
private slots:
    void messagesAsEvents_data();
    void messagesAsEvents();
    void locations_data();
    void locations();

    void recordsWhatTheGatewaysSaid_data() { addDrivers(); }
    void recordsWhatTheGatewaysSaid();
    void aBoardStartedAgainRecordsNothingTwice_data() { addDrivers(); }
    void aBoardStartedAgainRecordsNothingTwice();
    void twoBoardsIntoOneStoreRecordEachEventOnce_data() { addDrivers(); }
    void twoBoardsIntoOneStoreRecordEachEventOnce();
    void aSignReadBackAgainIsRecordedOnceAnHour();
    void pruningKeepsWhatStoodAtTheCutoff_data() { addDrivers(); }
    void pruningKeepsWhatStoodAtTheCutoff();
    void aStoreThatIsDownLosesNothing();
    void aFullBacklogDropsAndSaysSo();
    void aNewerSchemaIsRefused();

    void changesForTheInspector();
    void csvQuotesAndKeepsFormulasAsText();
    void linesThatDifferFromTheDesired();
};

void TestHistory::messagesAsEvents_data()
{
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QByteArray>("payload");
    // The numbers are HistoryEvent::Kind as an int: 1 a state, 2 a result, 3 a status, 4 a
    // schedule. A sign of -1 stands for a message that concerns no single sign. In rows with kind
    // 0 the sign column is not looked at, because the test returns after checking the refusal.
    QTest::addColumn<int>("kind"); // 0: refused
    QTest::addColumn<int>("sign");
    QTest::addColumn<QString>("refusal");
    const QByteArray state = statePayload(kT0, "   1.23 ");
    QTest::newRow("state") << "balo/north/sign/7/state" << state << 1 << 7 << "";
    QTest::newRow("result") << "balo/north/sign/0/result" << QByteArray(R"({"ok":true})") << 2 << 0 << "";
    QTest::newRow("price set result") << "balo/north/priceset/result" << QByteArray(R"({"ok":false})") << 2 << -1 << "";
    QTest::newRow("status") << "balo/north/status" << QByteArray("online signs=1,2") << 3 << -1 << "";
    QTest::newRow("schedule") << "balo/north/sign/99/schedule" << QByteArray(R"({"pending":[]})") << 4 << 99 << "";
    QTest::newRow("price sets' schedule") << "balo/north/priceset/schedule" << QByteArray(R"({"pending":[]})") << 4 << -1
                                         << "";
    // Sign numbers end at 99, which the schedule row above still accepts; one more and the topic
    // itself is not recognised.
    QTest::newRow("sign 100") << "balo/north/sign/100/state" << state << 0 << 0 << "not a topic";
    QTest::newRow("a command") << "balo/north/sign/1/cmd" << QByteArray("{}") << 0 << 0 << "not a topic";
    QTest::newRow("another tree") << "other/north/status" << QByteArray("online") << 0 << 0 << "not a topic";
    // An empty payload is how MQTT clears a retained message, so it tells of no new state and gets
    // a reason of its own instead of a JSON error.
    QTest::newRow("cleared") << "balo/north/sign/1/state" << QByteArray() << 0 << 0 << "cleared";
    QTest::newRow("not JSON") << "balo/north/sign/1/state" << QByteArray("{") << 0 << 0 << "not a JSON object";
    QTest::newRow("state without time") << "balo/north/sign/1/state" << QByteArray(R"({"values":[]})") << 0 << 0
                                        << "without its time";
    // A time without Z or an offset could mean a different moment on each machine, so it is
    // refused just like a missing one.
    QTest::newRow("time without offset") << "balo/north/sign/1/state" << QByteArray(R"({"time":"2027-01-04T06:00:00"})")
                                         << 0 << 0 << "without its time";
    QTest::newRow("result without ok") << "balo/north/sign/1/result" << QByteArray(R"({"op":"send"})") << 0 << 0
                                       << "without \"ok\"";
    QTest::newRow("odd status") << "balo/north/status" << QByteArray("sleeping") << 0 << 0 << "a status other";
    // The payload is complete JSON with its "ok", 16 + 17000 + 2 = 17018 bytes long, so the size
    // limit is the only ground left for refusing it.
    QTest::newRow("too large") << "balo/north/sign/1/result"
                               << QByteArray(R"({"ok":true,"x":")") + QByteArray(17000, 'a') + "\"}" << 0 << 0
                               << "over 16384 bytes";
}

void TestHistory::messagesAsEvents()
{
    QFETCH(QString, topic);
    QFETCH(QByteArray, payload);
    QFETCH(int, kind);
    QFETCH(int, sign);
    QFETCH(QString, refusal);
    QString why;
    // The arrival is set five seconds after kT0, the time inside the state payload, so that the
    // last check can tell which of the two the event took.
    const std::optional<HistoryEvent> event =
        HistoryEvent::fromMessage(topic, payload, QDateTime::fromMSecsSinceEpoch(kT0 + 5000, Qt::UTC), &why);
    QCOMPARE(event.has_value(), kind != 0);
    if (!event) {
        // Only part of the reason is compared, so the wording around it may change without
        // breaking the row.
        QVERIFY2(why.contains(refusal), qPrintable(why));
        return;
    }
    QCOMPARE(int(event->kind), kind);
    QCOMPARE(event->sign, sign);
    QCOMPARE(event->site, QStringLiteral("north"));
    // A state counts from the gateway's time; what has none from its arrival.
    QCOMPARE(event->time, kind == 1 ? kT0 : kT0 + 5000);
}

void TestHistory::locations_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("shown"); // empty: refused
    QTest::addColumn<QString>("options");
    QTest::newRow("sqlite") << "sqlite:/var/lib/balo/h.db" << "sqlite:/var/lib/balo/h.db" << "";
    // The port is left out here and comes back as 5432, PostgreSQL's default, so toString() gives
    // the complete address and not the text as typed.
    QTest::newRow("postgresql") << "postgresql://board@db.example.com/history"
                                << "postgresql://board@db.example.com:5432/history" << "";
    // The TLS parameters move out of the URL into connectOptions, joined with semicolons as
    // QSqlDatabase expects its connect options.
    QTest::newRow("port and TLS") << "postgresql://board@db:6432/h?sslmode=verify-full&sslrootcert=/etc/ca.pem"
                                  << "postgresql://board@db:6432/h" << "sslmode=verify-full;sslrootcert=/etc/ca.pem";
    QTest::newRow("empty path") << "sqlite:" << "" << "";
    QTest::newRow("password in the URL") << "postgresql://board:secret@db/h" << "" << "";
    QTest::newRow("no user") << "postgresql://db/h" << "" << "";
    QTest::newRow("no database") << "postgresql://board@db/" << "" << "";
    QTest::newRow("other scheme") << "mysql://board@db/h" << "" << "";
    QTest::newRow("a parameter not passed on") << "postgresql://board@db/h?password=x" << "" << "";
    // Decoded, the value reads "require;host=evil". Joined into the semicolon-separated options it
    // would count as a second option and change the host, so the whole URL is refused.
    QTest::newRow("an option smuggled in") << "postgresql://board@db/h?sslmode=require%3Bhost%3Devil" << "" << "";
}

void TestHistory::locations()
{
    QFETCH(QString, url);
    QFETCH(QString, shown);
    QFETCH(QString, options);
    QString error;
    const std::optional<HistoryLocation> location = HistoryLocation::parse(url, &error);
    QCOMPARE(location.has_value(), !shown.isEmpty());
    if (!location) {
        QVERIFY(error.startsWith("--history"));
        return;
    }
    QCOMPARE(location->toString(), shown);
    QCOMPARE(location->connectOptions, options);
}

void TestHistory::recordsWhatTheGatewaysSaid()
{
    QFETCH(QString, driver);
    StoreWorld world(driver);
    NEED_STORE(world);
    auto store = world.open();
    QVERIFY(store->isOpen());
    QCOMPARE(store->schemaVersion(), HistoryStore::kSchemaVersion);
    int recorded = 0;
    QString error;
    // The checks below use positions in this list: events[5] is result r2 and events[3] is the
    // status that repeats the one before it. Inserting an event above them shifts both.
    const QList<HistoryEvent> events = {
        status("north", kT0, "online signs=1"),
        state("north", 1, kT0, "   1.23 "),
        result("north", 1, kT0 + 1000, "r1", false),
        status("north", kT0 + 2000, "online signs=1"), // no change
        state("north", 1, kT0 + kHour, "   1.25 "),
        result("north", 1, kT0 + kHour, "r2"),
        status("north", kT0 + 2 * kHour, "offline"),
        status("north", kT0 + 3 * kHour, "online signs=1"), // back: a change again
        state("south", 2, kT0 + 30 * 60000, "   9.99 "),
    };
    QVERIFY2(store->write(events, &recorded, &error), qPrintable(error));
    // Nine events go in and eight are recorded. Only events[3] is left out, as it says what the
    // last status said; the final "online signs=1" has the same text but follows "offline", so it
    // counts.
    QCOMPARE(recorded, 8);

    const auto sign = store->events("north", 1, {HistoryEvent::Kind::State, HistoryEvent::Kind::Result}, kT0,
                                    kT0 + kDay, 100, &error);
    QVERIFY2(sign, qPrintable(error));
    // The four are the first state, r1, the second state and r2. The last two share the time kT0 +
    // kHour, and the check on position 3 expects the result after the state, as they were written.
    QCOMPARE(sign->size(), 4);
    QCOMPARE(sign->at(1).kind, HistoryEvent::Kind::Result);
    QCOMPARE(sign->at(3).payload, events[5].payload);
    // Sign -1 selects the rows that belong to the site and not to one sign. The three are online,
    // offline and online again, the repeat being absent.
    const auto statuses = store->events("north", -1, {HistoryEvent::Kind::Status}, 0, kT0 + kDay, 100, &error);
    QCOMPARE(statuses->size(), 3);
    QCOMPARE(statuses->at(1).payload, QByteArray("offline"));

    // What every sign showed at 06:45: north's first state, south's.
    const auto asOf = store->asOf(HistoryEvent::Kind::State, kT0 + 45 * 60000, QString(), &error);
    QVERIFY2(asOf, qPrintable(error));
    QCOMPARE(asOf->size(), 2);
    QCOMPARE(asOf->at(0).site, QStringLiteral("north"));
    QCOMPARE(asOf->at(0).time, kT0);
    QCOMPARE(asOf->at(1).site, QStringLiteral("south"));
    // Naming a site narrows the answer, where the empty QString() above takes in all sites. One
    // millisecond before the first state there is nothing to report, and that gives an empty list,
    // not an error.
    QCOMPARE(store->asOf(HistoryEvent::Kind::State, kT0 + 45 * 60000, "south", &error)->size(), 1);
    QCOMPARE(store->asOf(HistoryEvent::Kind::State, kT0 - 1, QString(), &error)->size(), 0);

    const auto latest = store->latestResults(1, &error);
    QCOMPARE(latest->size(), 1);
    QCOMPARE(latest->at(0).payload, events[5].payload);
}

void TestHistory::aBoardStartedAgainRecordsNothingTwice()
{
    QFETCH(QString, driver);
    StoreWorld world(driver);
    NEED_STORE(world);
    const QList<HistoryEvent> first = {status("north", kT0, "online"), state("north", 1, kT0, "   1.23 "),
                                       result("north", 1, kT0, "r1")};
    int recorded = 0;
    QString error;
    {
        // The inner scope destroys the first store before the second opens, so what "after" knows
        // can come only from the database.
        auto store = world.open("before");
        QVERIFY(store->write(first, &recorded, &error));
        QCOMPARE(recorded, 3);
    }
    // Started again, the board gets the retained state and status again, the
    // broker repeats a result it had not had acknowledged, and then news comes.
    auto store = world.open("after");
    // The status arrives an hour later but with unchanged text, and the state and result are the
    // rows already stored. Only "offline" is new, which takes the count from 3 to 4.
    QVERIFY(store->write({status("north", kT0 + kHour, "online"), state("north", 1, kT0, "   1.23 "),
                          result("north", 1, kT0, "r1"), status("north", kT0 + kHour, "offline")},
                         &recorded, &error));
    QCOMPARE(recorded, 1);
    QCOMPARE(countOf(*store), 4);
}

void TestHistory::twoBoardsIntoOneStoreRecordEachEventOnce()
{
    QFETCH(QString, driver);
    StoreWorld world(driver);
    NEED_STORE(world);
    {
        // One board far ahead of the other: the one behind finds each status
        // change already there, although the store's last status is a later one.
        auto ahead = world.open("ahead");
        auto behind = world.open("behind");
        const QList<HistoryEvent> changes = {status("east", kT0, "online"), status("east", kT0 + 60000, "offline"),
                                             status("east", kT0 + 120000, "online")};
        int recorded = 0;
        QString error;
        QVERIFY(ahead->write(changes, &recorded, &error));
        QList<HistoryEvent> heardLater = changes;
        // A status has no time of its own, so two boards file the same message a few milliseconds
        // apart. Equal times would not show whether the store copes with that.
        for (HistoryEvent& event : heardLater)
            event.time += 5;
        // Written one at a time, each status is judged alone. The "offline" at kT0 + 60005 differs
        // from the store's latest status, "online" at kT0 + 120000, so a comparison with the
        // latest alone would record it again; it has to be held against the status standing at its
        // own time.
        for (const HistoryEvent& event : heardLater) {
            QVERIFY(behind->write({event}, &recorded, &error));
            QCOMPARE(recorded, 0);
        }
    }
    // Both boards receive the same messages from the broker, each at its own
    // moment, and write them in batches of their own, at once.
    QList<HistoryEvent> events;
    // The loop makes 300 states, 300 results and 6 statuses, at i = 0, 50, 100 and so on to 250.
    // Those alternate between online and offline, and each state shows a different number, so none
    // of the 606 may be left out as a repeat.
    for (int i = 0; i < 300; ++i) {
        const qint64 at = kT0 + i * 1000;
        events.append(state(QStringLiteral("site%1").arg(i % 7), i % 3, at, QStringLiteral("%1").arg(i, 8)));
        events.append(result(QStringLiteral("site%1").arg(i % 7), i % 3, at, QStringLiteral("r%1").arg(i)));
        if (i % 50 == 0)
            events.append(status("site0", at, i % 100 ? "offline" : "online"));
    }
    HistoryRecorder::Options options;
    // 606 is not a multiple of 37, and the recorders fill their batches independently. With a
    // delay of 1 ms they write at nearly the same time, which brings out collisions on the same
    // event.
    options.batchSize = 37;
    options.batchDelayMs = 1;
    HistoryRecorder a(world.location, options);
    HistoryRecorder b(world.location, options);
    a.start();
    b.start();
    for (qsizetype i = 0; i < events.size(); ++i) {
        HistoryEvent late = events[i];
        // Only the arrival differs. The event's time stays as it was, so both copies describe the
        // same moment.
        late.received += 7; // the second board hears it a moment later
        a.add(events[i]);
        b.add(late);
    }
    QVERIFY(a.waitUntilWritten(60000));
    QVERIFY(b.waitUntilWritten(60000));
    QCOMPARE(a.dropped() + b.dropped(), 0);
    auto store = world.open("check");
    // The extra 3 are the "east" statuses written in the block above.
    QCOMPARE(countOf(*store), qint64(events.size()) + 3);
    // The two recorders' counts have to add up to 606: had both claimed an event, the sum would be
    // larger although the store held it once. The "east" rows are not in it, since they were
    // written without a recorder.
    QCOMPARE(a.recorded() + b.recorded(), qint64(events.size()));
    QString error;
    QCOMPARE(store->events("site0", -1, {HistoryEvent::Kind::Status}, 0, kT0 + kDay, 100, &error)->size(), 6);
}

void TestHistory::aSignReadBackAgainIsRecordedOnceAnHour()
{
    // A watching gateway publishes the state at every read-back: the same lines, new times.
    StoreWorld world("sqlite");
    auto store = world.open();
    const qint64 minute = 60000;
    const struct {
        qint64 at;
        const char* shown;
        bool recorded;
    } steps[] = {
        {kT0, "   1.23 ", true},
        {kT0 + 10 * minute, "   1.23 ", false}, // read back, the same
        {kT0 + 20 * minute, "   1.24 ", true},  // changed behind the gateway's back
        {kT0 + 30 * minute, "   1.24 ", false},
        {kT0 + 81 * minute, "   1.24 ", true},  // the same an hour after the last recorded: said again
    };
    QString error;
    // The hour runs from the last recorded state, not from the last one heard. At minute 81 that
    // state is 61 minutes old, having been recorded at minute 20, so it is recorded again; counted
    // from the unrecorded read-back at minute 30 it would be 51 minutes and left out.
    for (const auto& step : steps) {
        int recorded = 0;
        QVERIFY(store->write({state("north", 1, step.at, step.shown)}, &recorded, &error));
        QCOMPARE(recorded, step.recorded ? 1 : 0);
    }
    // A board started afresh reads what the store holds, and decides alike.
    auto again = world.open("again");
    int recorded = 0;
    // This store has heard nothing itself. It has to find the row from minute 81, only nine
    // minutes old, and leave the repeat out.
    QVERIFY(again->write({state("north", 1, kT0 + 90 * minute, "   1.24 ")}, &recorded, &error));
    QCOMPARE(recorded, 0);
}

void TestHistory::pruningKeepsWhatStoodAtTheCutoff()
{
    QFETCH(QString, driver);
    StoreWorld world(driver);
    NEED_STORE(world);
    auto store = world.open();
    int recorded = 0;
    QString error;
    const qint64 cutoff = kT0 + 10 * kDay;
    QVERIFY(store->write({state("north", 1, kT0, "   1.00 "), state("north", 1, kT0 + kDay, "   1.01 "),
                          result("north", 1, kT0 + kDay, "old"), status("north", kT0, "online"),
                          state("north", 2, kT0, "   2.00 "),             // its only state: stays
                          state("north", 1, cutoff + kHour, "   1.02 "), // after the cutoff: stays
                          result("north", 1, cutoff + kHour, "new")},
                         &recorded, &error));
    qint64 removed = 0;
    QVERIFY2(store->prune(cutoff, &removed, &error), qPrintable(error));
    // Sign 1's state of 1.00 was replaced by 1.01 before the cutoff, so it no longer stood then.
    // The old result goes on age alone, while the status from kT0 stays because nothing has
    // followed it. Seven rows less two leaves the five counted below.
    QCOMPARE(removed, 2); // the first state of sign 1 and the old result
    const auto standing = store->asOf(HistoryEvent::Kind::State, cutoff, QString(), &error);
    QCOMPARE(standing->size(), 2);
    // Sign 1 stood at its state from kT0 + kDay, and asOf still finds it after pruning. Without
    // keeping that row, a question about the cutoff would have no answer until the next state an
    // hour later.
    QCOMPARE(standing->at(0).time, kT0 + kDay);
    QCOMPARE(store->asOf(HistoryEvent::Kind::Status, cutoff, QString(), &error)->size(), 1);
    QCOMPARE(countOf(*store), 5);
    // Pruning again with the same cutoff removes nothing, so it can be repeated without eating
    // into the rows that were kept.
    QVERIFY(store->prune(cutoff, &removed, &error));
    QCOMPARE(removed, 0);
}

void TestHistory::aStoreThatIsDownLosesNothing()
{
    // This runs on PostgreSQL alone, since it needs a server that can be stopped and started under
    // a running recorder.
    StoreWorld world("postgresql");
    NEED_STORE(world);
    HistoryRecorder::Options options;
    options.batchDelayMs = 10;
    HistoryRecorder recorder(world.location, options);
    QStringList log;
    QObject::connect(&recorder, &HistoryRecorder::logLine, &recorder, [&log](const QString& line) { log.append(line); });
    recorder.start();
    recorder.add(state("north", 1, kT0, "   1.00 "));
    QVERIFY(recorder.waitUntilWritten(20000));
    QVERIFY(recorder.writable());

    QVERIFY(world.server->stop());
    for (int i = 1; i <= 50; ++i)
        QVERIFY(recorder.add(result("north", 1, kT0 + i * 1000, QStringLiteral("r%1").arg(i))));
    // The recorder learns of the outage when a write fails, so writable() is polled and not
    // checked straight after stop(). The QTRY macros also run the event loop while they wait,
    // which lets queued log lines arrive.
    QTRY_VERIFY_WITH_TIMEOUT(!recorder.writable(), 20000);
    QVERIFY(recorder.backlog() > 0);
    QVERIFY(!recorder.lastError().isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(log.join('\n').contains("kept in the backlog"), 5000);

    QVERIFY(world.server->start());
    QVERIFY(recorder.waitUntilWritten(60000));
    QVERIFY(recorder.writable());
    QCOMPARE(recorder.backlog(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(log.join('\n').contains("takes writes again"), 5000);
    auto store = world.open("check");
    // One state and fifty results make 51. Fewer would mean an event lost in the outage, more that
    // a repeated attempt wrote one twice.
    QCOMPARE(countOf(*store), 51);
}

void TestHistory::aFullBacklogDropsAndSaysSo()
{
    // A store that cannot be opened at all: a file where its folder should be.
    QTemporaryDir dir;
    QFile blocker(dir.filePath("not-a-folder"));
    // Opening for writing creates the file, and a folder of that name can then not be made, so no
    // write gets through during this test.
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    QString error;
    HistoryRecorder::Options options;
    options.maxBacklog = 5;
    HistoryRecorder recorder(*HistoryLocation::parse("sqlite:" + dir.filePath("not-a-folder/h.db"), &error), options);
    recorder.start();
    for (int i = 0; i < 8; ++i)
        recorder.add(result("north", 1, kT0 + i, QStringLiteral("r%1").arg(i)));
    // Eight events against room for five leave 5 waiting and 3 dropped. Both counts hold as soon
    // as the loop ends, because the store takes nothing out of the backlog.
    QCOMPARE(recorder.backlog(), 5);
    QCOMPARE(recorder.dropped(), 3);
    QTRY_VERIFY_WITH_TIMEOUT(recorder.lastError().contains("cannot make the folder"), 10000);
    recorder.stop(100);
}

void TestHistory::aNewerSchemaIsRefused()
{
    StoreWorld world("sqlite");
    // The returned store is destroyed at the end of this statement, which leaves a closed file
    // with a valid schema for the change below.
    world.open("first");
    {
        // A plain connection changes the version behind HistoryStore's back. The block ends the
        // life of db and its query before removeDatabase(), which Qt requires to run with no
        // handle on the connection still open.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "raw");
        db.setDatabaseName(world.location.path);
        QVERIFY(db.open());
        QSqlQuery(db).exec("UPDATE history_schema SET version = 99");
    }
    QSqlDatabase::removeDatabase("raw");
    HistoryStore store(world.location, "second");
    QString error;
    QVERIFY(!store.open(&error));
    // The 1 is this board's schema version written out, so raising HistoryStore::kSchemaVersion
    // means changing this text too.
    QVERIFY2(error.contains("schema version 99, newer than this board's 1"), qPrintable(error));
    QVERIFY(!store.isOpen());
}

void TestHistory::changesForTheInspector()
{
    const auto row = [](const HistoryEvent& event) {
        return HistoryStore::Row{0, event.kind, event.site, event.sign, event.time, event.received, event.payload};
    };
    const auto desiredState = [&](qint64 at, const QString& shown, const QString& desired, const QString& by,
                                  const QString& requestId) {
        return row(eventOf("balo/north/sign/1/state", statePayload(at, shown, desired, by, requestId), at));
    };
    // This is the state standing when the period begins, and the first state inside the period is
    // compared with it.
    const HistoryStore::Row before = desiredState(kT0 - kDay, "   1.00 ", "1.00", "anna", "r0");
    const HistoryStore::Rows states = {
        desiredState(kT0, "   1.00 ", "1.10", "bert", "r1"),           // written, not yet read back
        desiredState(kT0 + 60000, "   1.10 ", "1.10", "bert", "r1"),   // confirmed
        desiredState(kT0 + kHour, "   1.10 ", "1.10", "bert", "r1"),   // nothing changed
        desiredState(kT0 + 2 * kHour, "   1.20 ", "1.20", "office", "ps-7"),
    };
    // Results are matched to states by request_id. r1 brings the confirmation time and the audit
    // value; ps-7 was published under the price sets' topic and brings the name "winter".
    const HistoryStore::Rows results = {
        row(eventOf("balo/north/sign/1/result",
                    json({{"request_id", "r1"}, {"op", "send"}, {"ok", true}, {"confirmed_at", "2027-01-04T06:01:00Z"},
                          {"audit", "ab12"}, {"time", "2027-01-04T06:00:00Z"}}),
                    kT0)),
        row(eventOf("balo/north/priceset/result",
                    json({{"request_id", "ps-7"}, {"name", "winter"}, {"ok", true}, {"time", "2027-01-04T08:00:00Z"}}),
                    kT0 + 2 * kHour)),
    };
    const QList<HistoryReport::Change> changes = HistoryReport::changes(before, states, results);
    QCOMPARE(changes.size(), 3);
    QCOMPARE(changes[0].desired, QStringLiteral("1.10"));
    QCOMPARE(changes[0].shown, QStringLiteral("   1.00 "));
    QCOMPARE(changes[0].by, QStringLiteral("bert"));
    QCOMPARE(changes[0].confirmedAt, QStringLiteral("2027-01-04T06:01:00Z"));
    QCOMPARE(changes[0].audit, QStringLiteral("ab12"));
    QCOMPARE(changes[1].time, kT0 + 60000);
    QCOMPARE(changes[1].shown, QStringLiteral("   1.10 "));
    QCOMPARE(changes[2].priceSet, QStringLiteral("winter"));
    QCOMPARE(changes[2].line, 1);
    // Without a state from before the period every line that shows something is a change.
    QCOMPARE(HistoryReport::changes(std::nullopt, states.mid(0, 1), {}).size(), 2); // lines 1 and 2
}

void TestHistory::csvQuotesAndKeepsFormulasAsText()
{
    HistoryReport::Change change;
    change.time = kT0;
    change.site = "north, \"east\"";
    change.sign = 3;
    change.line = 2;
    change.shown = "   1.23 ";
    change.format = "8888.88";
    change.by = "=HYPERLINK(\"x\")";
    change.requestId = "-r1";
    const QList<QByteArray> lines = HistoryReport::csv({change}).split('\n');
    // Rows end in CRLF. Splitting at the line feed leaves the carriage return on the header and
    // the row, and an empty third piece after the last line end.
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines[0].startsWith("time,site,sign_id,line,value_shown,format,desired_value,by,request_id,price_set,"
                                "confirmed_at,audit_head\r"));
    // The quotes in the site are doubled and the field enclosed. The texts starting with = and -
    // get an apostrophe, so that a spreadsheet does not calculate them. The padded value is quoted
    // with its spaces, and the empty desired value keeps its place between two commas.
    const QByteArray expected = "2027-01-04T06:00:00Z,\"north, \"\"east\"\"\",3,2,\"   1.23 \",8888.88,,"
                                "\"'=HYPERLINK(\"\"x\"\")\",'-r1,,,\r";
    QCOMPARE(lines[1], expected);
}

void TestHistory::linesThatDifferFromTheDesired()
{
    const QByteArray payload = statePayload(kT0, "   1.23 ", "1.25");
    const QJsonObject shown = HistoryReport::stateJson({0, HistoryEvent::Kind::State, "north", 1, kT0, kT0, payload});
    QCOMPARE(shown.value("differs").toArray(), QJsonArray{1}); // line 2 "   5.60 " is "5.60" as a customer sees it
    QCOMPARE(shown.value("desired").toObject().value("values").toArray().at(0).toString(), QStringLiteral("1.25"));
    QCOMPARE(shown.value("values").toArray().size(), 6);
    const QJsonObject plain =
        HistoryReport::stateJson({0, HistoryEvent::Kind::State, "north", 1, kT0, kT0, statePayload(kT0, "   1.23 ")});
    // With nothing desired the key is still there, as null, and differs is an empty array, so a
    // reader can tell "nothing asked for" by the null and not by a missing key.
    QVERIFY(plain.value("desired").isNull());
    QCOMPARE(plain.value("differs").toArray(), QJsonArray());
}

// The guiless main creates a QCoreApplication, so the test runs without a display and still has
// the event loop the QTRY macros use. The .moc include below is needed because the Q_OBJECT class
// is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestHistory)
#include "tst_zarnboard_history.moc"

// The board's metrics: a census over several users' stores, and the program
// serving /metrics and telling systemd it is ready and alive.

#include "boardmetrics.h"
#include "boardstore.h"
#include "notifysocket.h"
#include "scopedenv.h"
#include "scrape.h"

#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The attention argument is pasted in as raw JSON, so a word needs its own quotes, as in
// R"("differs")", while null goes in bare. The six values and formats are the same for each sign;
// only the attention differs between the calls.
QByteArray state(const QByteArray& attention)
{
    return R"({"values":["1","2","3","4","5","6"],"formats":["8","8","8","8","8","8"],"time":"2026-12-17T06:00:00Z","attention":)"
           + attention + '}';
}

// Port 0 lets the system pick a free port. The probe closes when the function returns, so the
// number is free but not reserved, and the caller should start the program with it soon.
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

} // namespace

class TestBoardMetrics : public QObject {
    Q_OBJECT
private slots:
    void censusOverEveryStore();
    void programServesMetricsAndTellsSystemd();
};

// Two users' stores: a site or sign both see counts once, a status the
// connected store knows beats the "unsynced" of one whose broker is gone, and
// an attention word no gateway uses counts as none.
void TestBoardMetrics::censusOverEveryStore()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    BoardStore office;
    office.setConnected(true, now);
    office.take("balo/north/status", "online", true, now);
    office.take("balo/south/status", "offline", true, now);
    office.take("balo/north/sign/1/state", state(R"("differs")"), true, now);
    office.take("balo/north/sign/2/state", state("null"), true, now);
    // Sign 3 joins sign 2, whose attention is null, under "none", which makes that count 2.
    office.take("balo/south/sign/3/state", state(R"("on fire")"), true, now);
    office.take("balo/south/sign/4/state", state(R"("unreachable")"), true, now);
    BoardStore north; // its broker connection is down
    north.take("balo/north/status", "online", true, now);
    north.take("balo/north/sign/1/state", state(R"("differs")"), true, now);
    // East is known only to this store and has no status in it, so it is the one "unsynced" site
    // and gets no balo_board_site_online sample.
    north.take("balo/east/sign/1/state", state(R"("stale")"), true, now);

    MetricsRegistry registry;
    BoardMetrics metrics(registry);
    // The callback holds both stores by reference, so it may run only while they live.
    metrics.setCensus([&] {
        BoardMetrics::Census census;
        census.add(office, true);
        census.add(north, false);
        return census;
    });
    const QByteArray text = registry.text();
    // std::nullopt means that the series must be absent from the text, which is not the same as a
    // value of 0. Six states were taken, but north's sign 1 came twice, so the attention counts
    // add up to five: 2 + 1 + 1 + 1 + 0.
    const QList<std::pair<QByteArray, std::optional<double>>> expected = {
        {R"(balo_board_sites{status="online"})", 1},
        {R"(balo_board_sites{status="offline"})", 1},
        {R"(balo_board_sites{status="unsynced"})", 1},
        {R"(balo_board_site_online{site="north"})", 1},
        {R"(balo_board_site_online{site="south"})", 0},
        {R"(balo_board_site_online{site="east"})", std::nullopt},
        {R"(balo_board_signs{attention="none"})", 2},
        {R"(balo_board_signs{attention="differs"})", 1},
        {R"(balo_board_signs{attention="unreachable"})", 1},
        {R"(balo_board_signs{attention="stale"})", 1},
        {R"(balo_board_signs{attention="unconfirmed"})", 0},
        {R"(balo_board_broker_connections{state="disconnected"})", 1},
        {"balo_board_broker_connected", 0},
        {"balo_board_history_backlog_events", std::nullopt}, // no history store feeds it
    };
    for (const auto& [series, value] : expected)
        QVERIFY2(sampleValue(text, series) == value, series.constData());

    // An empty function takes the census away, and its series must then vanish rather than keep
    // their last values.
    metrics.setCensus({});
    QCOMPARE(sampleValue(registry.text(), "balo_board_broker_connected"), std::nullopt);
}

void TestBoardMetrics::programServesMetricsAndTellsSystemd()
{
    // Bound before the program starts, since the program gets the socket's path in its environment
    // and READY=1 would otherwise have nowhere to go.
    NotifySocket systemd;
    QVERIFY(systemd.isBound());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("NOTIFY_SOCKET", QString::fromLocal8Bit(systemd.path()));
    // In microseconds, so 0.3 s: short enough for several pings to come quickly.
    environment.insert("WATCHDOG_USEC", "300000");
    // By systemd's convention this names the process that the watchdog is meant for. One inherited
    // from the test's own surroundings would name another process than the board.
    environment.remove("WATCHDOG_PID");
    QTemporaryDir state; // the board's history goes into its default file there
    environment.insert("XDG_STATE_HOME", state.path());
    QProcess board;
    board.setProcessEnvironment(environment);
    const quint16 port = freePort();
    // The test has to know the page's port beforehand, as it connects to it below. The metrics
    // port is left to the program and read back from its standard error.
    board.start(qEnvironmentVariable("BALO_BIN_DIR") + "/zarnboard",
                {"--listen", QStringLiteral("127.0.0.1:%1").arg(port), "--metrics", "127.0.0.1:0"});
    QVERIFY(systemd.waitFor("READY=1"));
    QVERIFY(systemd.waitFor("WATCHDOG=1", 3));
    const quint16 metricsPort = metricsPortIn(board.readAllStandardError());
    QVERIFY(metricsPort != 0);

    QTcpSocket login; // a sign-in that is not a form
    login.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(login.waitForConnected(5000));
    login.write(QStringLiteral("POST /login HTTP/1.1\r\nHost: 127.0.0.1:%1\r\nContent-Length: 2\r\n\r\n{}")
                    .arg(port)
                    .toLatin1());
    // Data may already have arrived while qWaitFor ran the event loop, and waitForReadyRead would
    // then wait for more, so bytesAvailable is asked too. Scraping before the answer comes could
    // miss the count of this sign-in.
    QVERIFY(QTest::qWaitFor([&] { return login.waitForReadyRead(50) || login.bytesAvailable(); }));
    std::optional<QByteArray> text = scrape(metricsPort);
    QVERIFY(text);
    QCOMPARE(sampleValue(*text, R"(balo_board_signins_total{outcome="rejected"})"), 1.0);
    QCOMPARE(sampleValue(*text, "balo_board_sessions"), 0.0);
    // Zero rather than absent as in the census test: here the program has its history store.
    QCOMPARE(sampleValue(*text, "balo_board_history_backlog_events"), 0.0);
    QTRY_VERIFY(QFile::exists(state.path() + "/balo/history.db"));
    // Sends SIGTERM on Unix. The program must announce that it is stopping and then exit within 10
    // s.
    board.terminate();
    QVERIFY(systemd.waitFor("STOPPING=1"));
    QVERIFY(board.waitForFinished(10000));
}

// The test needs an event loop but no display.
QTEST_GUILESS_MAIN(TestBoardMetrics)
#include "tst_zarnboard_metrics.moc"

/*
 * Checks the metrics code from the registry's text up to the HTTP answer. A MetricsRegistry holds
 * counters, gauges and histograms and writes them as Prometheus text; MetricsAddress::parse()
 * decides where they may be served; a MetricsEndpoint calls back for the text when a scrape
 * arrives. The endpoint tests talk to it over loopback sockets from the same thread, so the client
 * helper must keep the event loop turning for the server to answer at all.
 */
#include "metricsendpoint.h"
#include "metricsregistry.h"

#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

#include <cmath>
#include <stdexcept>

namespace {

// One request over a real socket; what came back before the endpoint closed.
QByteArray exchange(quint16 port, const QByteArray& request)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    // The system completes a loopback connection before the endpoint has accepted it, so this
    // blocking wait succeeds although the server shares the thread. QVERIFY cannot be used in a
    // function that returns a value; the text returned instead fails the caller's comparison.
    if (!socket.waitForConnected(5000))
        return "no connection";
    socket.write(request);
    QByteArray answer;
    QDeadlineTimer deadline(10000);
    // The loop ends when the endpoint closes the connection, which it does after answering. The
    // ten seconds keep a connection left open from hanging the test.
    while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        // Runs the endpoint's side: accepting, reading the request and writing the answer. The
        // wait on the next line serves only the client socket.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        socket.waitForReadyRead(20);
        answer += socket.readAll();
    }
    // Picks up bytes that came in together with the close, after the last read in the loop.
    return answer + socket.readAll();
}

QByteArray statusLine(const QByteArray& answer)
{
    return answer.left(answer.indexOf("\r\n"));
}

} // namespace

class TestMetrics : public QObject {
    Q_OBJECT
private slots:
    void textFormat();
    void valueFormat_data();
    void valueFormat();
    void boundedSeries();
    void mistakesThrow();
    void parseAddress_data();
    void parseAddress();
    void endpointAnswers_data();
    void endpointAnswers();
    void endpointLetsNoPeerHoldIt();
};

// The whole exposition of a small registry, against Prometheus's text format:
// HELP and TYPE per family, labels in their order, escaped values, cumulative
// buckets with +Inf, _sum and _count, and what a collector set at scrape time.
void TestMetrics::textFormat()
{
    MetricsRegistry registry;
    auto& commands = registry.counter("balo_commands_total", "Commands.\nTaken.", {"site", "op"});
    auto& depth = registry.gauge("balo_queue_commands", "Waiting.");
    // The bounds are upper limits in rising order; the +Inf bucket is not listed, as the registry
    // adds it itself.
    auto& sync = registry.histogram("balo_sync_seconds", "Sync time.", {"site"}, {0.001, 0.1});
    commands.add({"north", "send"});
    commands.add({"north", "send"}, 2);
    commands.add({"north", "send"}, -5); // a counter never falls
    // Added after "north" but written before it: series come out sorted by label value, not in
    // order of arrival. The value holds a quote, a backslash and a newline, the three characters
    // that need escaping.
    commands.add({"a\"b\\c\nd", "fetch"});
    sync.observe({"north"}, 0.0005);
    sync.observe({"north"}, 0.05);
    sync.observe({"north"}, 0.05);
    // Above the largest bound, so it counts only in +Inf. The buckets then read 1, 1 + 2 = 3 and 3
    // + 1 = 4, and the sum is 0.0005 + 0.05 + 0.05 + 7 = 7.1005.
    sync.observe({"north"}, 7);
    int collected = 0;
    // The collector runs on each call of text(): the first sets the gauge to 10, the second to 20.
    registry.addCollector([&] { depth.set({}, ++collected * 10); });

    const QByteArray expected = "# HELP balo_commands_total Commands.\\nTaken.\n"
                                "# TYPE balo_commands_total counter\n"
                                "balo_commands_total{site=\"a\\\"b\\\\c\\nd\",op=\"fetch\"} 1\n"
                                "balo_commands_total{site=\"north\",op=\"send\"} 3\n"
                                "# HELP balo_queue_commands Waiting.\n"
                                "# TYPE balo_queue_commands gauge\n"
                                "balo_queue_commands 10\n"
                                "# HELP balo_sync_seconds Sync time.\n"
                                "# TYPE balo_sync_seconds histogram\n"
                                "balo_sync_seconds_bucket{site=\"north\",le=\"0.001\"} 1\n"
                                "balo_sync_seconds_bucket{site=\"north\",le=\"0.1\"} 3\n"
                                "balo_sync_seconds_bucket{site=\"north\",le=\"+Inf\"} 4\n"
                                "balo_sync_seconds_sum{site=\"north\"} 7.1005\n"
                                "balo_sync_seconds_count{site=\"north\"} 4\n";
    const QByteArray text = registry.text();
    // Only the beginning is compared, because the registry appends its own count of dropped series
    // after the families registered here.
    QCOMPARE(text.left(expected.size()), expected);
    QVERIFY(text.endsWith("balo_metrics_series_dropped_total 0\n"));
    QVERIFY(registry.text().contains("balo_queue_commands 20\n")); // collected again at each scrape
}

void TestMetrics::valueFormat_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("whole") << 42.0 << QByteArray("42");
    QTest::newRow("negative") << -3.0 << QByteArray("-3");
    // Ten digits must stay written out. A format with six significant digits would give 1.7975e+09
    // and could round a timestamp.
    QTest::newRow("timestamp") << 1797500000.0 << QByteArray("1797500000");
    QTest::newRow("fraction") << 0.25 << QByteArray("0.25");
    QTest::newRow("shortest") << 0.1 << QByteArray("0.1");
    QTest::newRow("small") << 0.000125 << QByteArray("0.000125");
    QTest::newRow("inf") << double(INFINITY) << QByteArray("+Inf");
    QTest::newRow("-inf") << -double(INFINITY) << QByteArray("-Inf");
    QTest::newRow("nan") << double(NAN) << QByteArray("NaN");
}

void TestMetrics::valueFormat()
{
    QFETCH(double, value);
    QFETCH(QByteArray, text);
    const QByteArray written = MetricsRegistry::formatValue(value);
    QCOMPARE(written, text);
    // Infinities and NaN are checked by their text alone.
    if (std::isfinite(value))
        QCOMPARE(written.toDouble(), value); // read back exactly
}

// A family holds at most its bound of series; what passes it is counted, not kept.
void TestMetrics::boundedSeries()
{
    MetricsRegistry registry(3);
    auto& signs = registry.gauge("balo_sign_value", "Per sign.", {"sign"});
    // Series 0, 1 and 2 fill the bound of 3, and the calls for 3 and 4 are the two counted as
    // dropped.
    for (int id = 0; id < 5; ++id)
        signs.set({QByteArray::number(id)}, id);
    QCOMPARE(signs.seriesCount(), 3);
    // A series that is not kept reads as 0; had it been stored, the value would be 4.
    QCOMPARE(signs.value({"4"}), 0.0);
    signs.set({"1"}, 11); // a series already kept still changes
    QCOMPARE(signs.value({"1"}), 11.0);
    QVERIFY(registry.text().contains("balo_metrics_series_dropped_total 2\n"));
    // Removing a series frees its place, so the label value refused above is now accepted.
    signs.remove({"0"});
    signs.set({"4"}, 4);
    QCOMPARE(signs.value({"4"}), 4.0);
}

void TestMetrics::mistakesThrow()
{
    MetricsRegistry registry;
    auto& ok = registry.counter("balo_ok_total", "Fine.", {"op"});
    // A family name can be registered only once, even with other labels.
    QVERIFY_THROWS_EXCEPTION(std::logic_error, registry.counter("balo_ok_total", "Again."));
    QVERIFY_THROWS_EXCEPTION(std::logic_error, registry.gauge("balo-bad", "Dash."));
    QVERIFY_THROWS_EXCEPTION(std::logic_error, registry.gauge("1balo", "Digit first."));
    QVERIFY_THROWS_EXCEPTION(std::logic_error, registry.gauge("balo_x", "Label.", {"a:b"}));
    // Label names that begin with two underscores are reserved by Prometheus.
    QVERIFY_THROWS_EXCEPTION(std::logic_error, registry.gauge("balo_y", "Reserved.", {"__name"}));
    // A histogram writes its bucket bounds under the label le, so a family may not bring its own.
    QVERIFY_THROWS_EXCEPTION(std::logic_error, registry.histogram("balo_z", "le.", {"le"}, {1}));
    QVERIFY_THROWS_EXCEPTION(std::logic_error, registry.histogram("balo_w", "Falling.", {}, {2, 1}));
    // The number of label values must match the labels the family was registered with, here one.
    QVERIFY_THROWS_EXCEPTION(std::logic_error, ok.add({"send", "extra"}));
}

void TestMetrics::parseAddress_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("allowRemote");
    QTest::addColumn<QString>("address"); // empty: refused
    QTest::addColumn<int>("port");
    QTest::newRow("v4 loopback") << "127.0.0.1:9464" << false << "127.0.0.1" << 9464;
    QTest::newRow("other loopback") << "127.0.0.2:9464" << false << "127.0.0.2" << 9464;
    QTest::newRow("v6 loopback") << "[::1]:9464" << false << "::1" << 9464;
    QTest::newRow("localhost") << "localhost:9100" << false << "127.0.0.1" << 9100;
    // Port 0 is valid and leaves the choice to the system; the endpoint tests below rely on it.
    QTest::newRow("any free port") << "127.0.0.1:0" << false << "127.0.0.1" << 0;
    // Listening on all interfaces is refused as a remote address unless allowRemote is set, as the
    // row "any allowed" shows.
    QTest::newRow("all interfaces") << "0.0.0.0:9464" << false << "" << 0;
    QTest::newRow("v6 any") << "[::]:9464" << false << "" << 0;
    QTest::newRow("lan") << "192.0.2.7:9464" << false << "" << 0;
    QTest::newRow("lan allowed") << "192.0.2.7:9464" << true << "192.0.2.7" << 9464;
    QTest::newRow("any allowed") << "0.0.0.0:9464" << true << "0.0.0.0" << 9464;
    QTest::newRow("no port") << "127.0.0.1" << false << "" << 0;
    QTest::newRow("port only") << ":9464" << false << "" << 0;
    // One past 65535, the largest port.
    QTest::newRow("port too big") << "127.0.0.1:65536" << false << "" << 0;
    QTest::newRow("port signed") << "127.0.0.1:+80" << false << "" << 0;
    // allowRemote lifts only the loopback rule: a name is still refused, with localhost the one
    // name accepted in these rows.
    QTest::newRow("host name") << "metrics.example.com:9464" << true << "" << 0;
}

void TestMetrics::parseAddress()
{
    QFETCH(QString, value);
    QFETCH(bool, allowRemote);
    QFETCH(QString, address);
    QFETCH(int, port);
    QString error;
    const std::optional<MetricsAddress> parsed = MetricsAddress::parse(value, allowRemote, &error);
    if (address.isEmpty()) {
        QVERIFY(!parsed);
        // The message has to name the command-line option, so that whoever typed the value knows
        // which one to correct.
        QVERIFY2(error.startsWith("--metrics"), qPrintable(error));
        return;
    }
    // Must come before the optional is dereferenced; on failure it shows the parser's own reason.
    QVERIFY2(parsed, qPrintable(error));
    QCOMPARE(parsed->address, QHostAddress(address));
    QCOMPARE(int(parsed->port), port);
}

void TestMetrics::endpointAnswers_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<bool>("body");
    QTest::newRow("get") << QByteArray("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n") << QByteArray("200 OK") << true;
    QTest::newRow("query ignored") << QByteArray("GET /metrics?x=1 HTTP/1.0\r\n\r\n") << QByteArray("200 OK")
                                   << true;
    // HEAD gets the same status as GET but no body, hence 200 with false.
    QTest::newRow("head") << QByteArray("HEAD /metrics HTTP/1.1\r\n\r\n") << QByteArray("200 OK") << false;
    QTest::newRow("other path") << QByteArray("GET / HTTP/1.1\r\n\r\n") << QByteArray("404 Not Found") << false;
    QTest::newRow("post") << QByteArray("POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
                          << QByteArray("405 Method Not Allowed") << false;
    QTest::newRow("not http") << QByteArray("hello there\r\n\r\n") << QByteArray("400 Bad Request") << false;
    // The head never ends in a blank line, so the endpoint must answer because of its length and
    // not wait for the rest.
    QTest::newRow("head too long") << "GET /metrics HTTP/1.1\r\nX: " + QByteArray(9000, 'a')
                                   << QByteArray("431 Request Header Fields Too Large") << false;
}

void TestMetrics::endpointAnswers()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, status);
    QFETCH(bool, body);
    MetricsRegistry registry;
    registry.gauge("balo_up", "Up.").set({}, 1);
    // The lambda holds the registry by reference. The registry is declared first and so outlives
    // the endpoint.
    MetricsEndpoint endpoint([&] { return registry.text(); });
    QString error;
    // With port 0 the system picks a free one, so port() and url() are meaningful only after
    // listen() has succeeded.
    QVERIFY2(endpoint.listen({QHostAddress::LocalHost, 0}, &error), qPrintable(error));
    QVERIFY(endpoint.url().startsWith("http://127.0.0.1:"));
    const QByteArray answer = exchange(endpoint.port(), request);
    QCOMPARE(statusLine(answer), "HTTP/1.1 " + status);
    QVERIFY(answer.contains("\r\nConnection: close\r\n"));
    // Compares presence with the row's flag, so it also proves that HEAD and the error answers
    // carry no metrics. The blank line in front ties the text to the start of the body.
    QCOMPARE(answer.contains("\r\n\r\n# HELP balo_up Up.\n# TYPE balo_up gauge\nbalo_up 1\n"), body);
    if (status.startsWith("200"))
        QVERIFY(answer.contains("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
}

// A peer that connects and says nothing is cut off after the head's time-out;
// past the cap on connections a new one is closed at once, and once the
// silent ones are gone, a scrape is served again.
void TestMetrics::endpointLetsNoPeerHoldIt()
{
    MetricsRegistry registry;
    MetricsEndpoint endpoint([&] { return registry.text(); });
    // Short enough for the test to wait out, yet long enough for the connections below to be open
    // together. If the first were cut off before the last was accepted, the cap would never be
    // reached.
    endpoint.setHeadTimeout(1500);
    QString error;
    QVERIFY2(endpoint.listen({QHostAddress::LocalHost, 0}, &error), qPrintable(error));
    // Owns the client sockets; destroying one would close its connection and free a place under
    // the cap.
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    for (int i = 0; i < MetricsEndpoint::kMaxConnections; ++i) {
        silent.push_back(std::make_unique<QTcpSocket>());
        silent.back()->connectToHost(QHostAddress::LocalHost, endpoint.port());
        QVERIFY(silent.back()->waitForConnected(5000));
        silent.back()->write("GET /metr"); // a head that never ends
    }
    // Turns the event loop until the endpoint has accepted them all. Its accepted sockets are its
    // children, so counting those shows how many places are taken.
    QTRY_COMPARE(endpoint.findChildren<QTcpSocket*>().size(), MetricsEndpoint::kMaxConnections);
    // One connection over the cap is closed without a single byte, not even a status line.
    QCOMPARE(exchange(endpoint.port(), "GET /metrics HTTP/1.1\r\n\r\n"), QByteArray());
    // Waits until the endpoint has dropped each silent peer. Only then are places free for the
    // scrape that follows.
    for (auto& socket : silent)
        QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::UnconnectedState, 5000);
    QCOMPARE(statusLine(exchange(endpoint.port(), "GET /metrics HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
}

// Sockets and timers need an application object with an event loop, but no GUI.
QTEST_GUILESS_MAIN(TestMetrics)
#include "tst_metrics.moc"

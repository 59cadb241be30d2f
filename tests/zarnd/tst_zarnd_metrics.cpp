// zarnd's metrics: the gateway's hooks counted into a registry in the test's
// own process, and the program serving them and telling systemd it is ready
// and alive, over a real notify socket.

#include "gatewayfixture.h"
#include "gatewaymetrics.h"
#include "gateway_rig.h"
#include "notifysocket.h"
#include "scopedenv.h"
#include "scrape.h"

#include <QTemporaryDir>

#include <csignal>
#include <sys/resource.h>

namespace {

struct MeteredGateway : GatewayFixture {
    MeteredGateway()
    {
        gateway.setMetrics(&metrics);
        session.setReplyTiming({50, 0, 0});
    }
    std::optional<double> value(const QByteArray& series) { return sampleValue(registry.text(), series); }

    MetricsRegistry registry;
    GatewayMetrics metrics{registry, "s1"};
};

} // namespace

class TestZarndMetrics : public QObject {
    Q_OBJECT
private slots:
    void commandsByOpAndOutcome();
    void queueAndNextScheduled();
    void journalWritesAndAFullDisk();
    void attentionAsAStateSetAndTheConfirmationsAge();
    void programServesMetricsAndTellsSystemd();
};

// Each command counts once where it ended: taken and run (by its outcome), or
// refused; an op no gateway knows is "unknown", whatever the publisher wrote;
// a sign that does not answer a request counts a read-back time-out.
void TestZarndMetrics::commandsByOpAndOutcome()
{
    MeteredGateway f;
    f.line.reply = systemDataReply(QStringList(6, "1.5"), QStringList(6, "8888.88"));
    f.command(5, GatewayFixture::dim(3, "d1"));
    f.command(5, R"({"op":"fetch","request_id":"f1"})");
    QVERIFY(f.waitIdle());
    f.line.reply.clear();
    f.command(7, R"({"op":"fetch","request_id":"f2"})");
    QVERIFY(f.waitIdle());
    f.command(5, R"({"op":"x\"} 1\nbalo_fake 2","request_id":"bad"})");
    f.command(5, R"({"op":"dim","level":42})");

    QCOMPARE(f.value(R"(balo_commands_taken_total{site="s1",op="dim"})"), 1.0);
    QCOMPARE(f.value(R"(balo_commands_taken_total{site="s1",op="fetch"})"), 2.0);
    QCOMPARE(f.value(R"(balo_commands_run_total{site="s1",op="dim",outcome="ok"})"), 1.0);
    QCOMPARE(f.value(R"(balo_commands_run_total{site="s1",op="fetch",outcome="ok"})"), 1.0);
    QCOMPARE(f.value(R"(balo_commands_run_total{site="s1",op="fetch",outcome="failed"})"), 1.0);
    QCOMPARE(f.value(R"(balo_commands_refused_total{site="s1",op="unknown"})"), 1.0);
    QCOMPARE(f.value(R"(balo_commands_refused_total{site="s1",op="dim"})"), 1.0);
    QCOMPARE(f.value(R"(balo_readback_timeouts_total{site="s1",sign="7"})"), 1.0);
    QCOMPARE(f.value(R"(balo_readback_timeouts_total{site="s1",sign="5"})"), std::nullopt);
    QVERIFY(!f.registry.text().contains("balo_fake"));
}

// The queue counts what waits, scheduled commands too, beside its bound; the
// next scheduled command's time is there while one waits, and gone after.
void TestZarndMetrics::queueAndNextScheduled()
{
    MeteredGateway f;
    f.gateway.setLimits({40, 3600});
    QCOMPARE(f.value(R"(balo_queue_commands{site="s1"})"), 0.0);
    QCOMPARE(f.value(R"(balo_queue_limit_commands{site="s1"})"), 40.0);
    QCOMPARE(f.value(R"(balo_schedule_next_timestamp_seconds{site="s1"})"), std::nullopt);
    const QDateTime later = f.now.addSecs(3600);
    const QDateTime soon = f.now.addSecs(600);
    f.command(5, GatewayFixture::dim(1, "late", QStringLiteral(",\"at\":\"%1\"").arg(later.toString(Qt::ISODate))));
    f.command(5, GatewayFixture::dim(2, "soon", QStringLiteral(",\"at\":\"%1\"").arg(soon.toString(Qt::ISODate))));
    QCOMPARE(f.value(R"(balo_queue_commands{site="s1"})"), 2.0);
    QCOMPARE(f.value(R"(balo_schedule_next_timestamp_seconds{site="s1"})"), double(soon.toSecsSinceEpoch()));
    f.command(5, R"({"op":"cancel","request_id":"soon"})");
    f.command(5, R"({"op":"cancel","request_id":"late"})");
    QCOMPARE(f.value(R"(balo_queue_commands{site="s1"})"), 0.0);
    QCOMPARE(f.value(R"(balo_schedule_next_timestamp_seconds{site="s1"})"), std::nullopt);
}

// Every journal write is timed; one the disk refuses (here: past the file
// size limit, which holds for root too) marks the journal unwritable until a
// write reaches the disk again.
void TestZarndMetrics::journalWritesAndAFullDisk()
{
    QTemporaryDir dir;
    MeteredGateway f;
    QString error;
    QVERIFY2(f.gateway.openJournal(dir.path(), &error), qPrintable(error));
    f.command(5, GatewayFixture::dim(1, "a"));
    QVERIFY(f.waitIdle());
    QVERIFY(*f.value(R"(balo_journal_sync_seconds_count{site="s1"})") >= 2); // taken, then answered
    QVERIFY(*f.value(R"(balo_journal_bytes{site="s1"})") > 0);
    QCOMPARE(f.value(R"(balo_journal_writable{site="s1"})"), 1.0);

    rlimit before{};
    ::getrlimit(RLIMIT_FSIZE, &before);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tiny = before;
    tiny.rlim_cur = 1;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
    f.command(5, GatewayFixture::dim(2, "b"));
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);
    QCOMPARE(f.value(R"(balo_journal_writable{site="s1"})"), 0.0);
    QCOMPARE(f.value(R"(balo_journal_write_failures_total{site="s1"})"), 1.0);
    QCOMPARE(f.value(R"(balo_commands_refused_total{site="s1",op="dim"})"), 1.0);

    f.command(5, GatewayFixture::dim(3, "c"));
    QVERIFY(f.waitIdle());
    QCOMPARE(f.value(R"(balo_journal_writable{site="s1"})"), 1.0);
}

// Each sign's attention is a state set: every state a series, 1 for the one
// that holds, all 0 once none does; the age of its last confirmed read-back is
// read at the scrape.
void TestZarndMetrics::attentionAsAStateSetAndTheConfirmationsAge()
{
    MeteredGateway f;
    QDateTime now = f.now;
    f.metrics.setClock([&] { return now; });
    f.metrics.signAttention(5, "unreachable");
    f.metrics.readBackConfirmed(5, now);
    now = now.addSecs(90);
    for (const char* state : {"unconfirmed", "differs", "unreachable", "stale"})
        QCOMPARE(f.value(QByteArray(R"(balo_sign_attention{site="s1",sign="5",state=")") + state + "\"}"),
                 QByteArray(state) == "unreachable" ? 1.0 : 0.0);
    QCOMPARE(f.value(R"(balo_sign_confirmed_readback_age_seconds{site="s1",sign="5"})"), 90.0);
    f.metrics.signAttention(5, "");
    QCOMPARE(f.value(R"(balo_sign_attention{site="s1",sign="5",state="unreachable"})"), 0.0);
    f.metrics.signAttention(5, "a label \"of its own\"");
    f.metrics.signAttention(100, "stale");
    const QByteArray text = f.registry.text();
    QCOMPARE(text.count("balo_sign_attention{"), 4);
}

// The program: READY=1 once it runs, a heartbeat at half of WATCHDOG_USEC,
// /metrics on the address given (the broker connection among them), and
// STOPPING=1 when it is told to stop.
void TestZarndMetrics::programServesMetricsAndTellsSystemd()
{
    GatewayRig rig; // before the socket is named: mosquitto would tell it too
    NotifySocket systemd;
    QVERIFY(systemd.isBound());
    ScopedEnv socket("NOTIFY_SOCKET", systemd.path());
    ScopedEnv period("WATCHDOG_USEC", "300000");
    ScopedEnv pid("WATCHDOG_PID", QByteArray());
    QVERIFY2(rig.startGateway({"--metrics", "127.0.0.1:0"}), rig.gateway->log().constData());
    QVERIFY(systemd.waitFor("READY=1"));
    QVERIFY(systemd.with("READY=1").first().text.contains("STATUS=site s1"));
    QVERIFY(systemd.waitFor("WATCHDOG=1", 3));
    const quint16 port = metricsPortIn(rig.gateway->log());
    QVERIFY2(port != 0, rig.gateway->log().constData());
    QVERIFY(rig.command(5, R"({"op":"selftest","request_id":"t1"})"));
    QVERIFY(rig.waitForResults(5, 1));
    std::optional<QByteArray> text;
    QVERIFY(QTest::qWaitFor([&] {
        text = scrape(port);
        return text && sampleValue(*text, R"(balo_commands_run_total{site="s1",op="selftest",outcome="ok"})");
    }));
    QCOMPARE(sampleValue(*text, R"(balo_broker_connected{site="s1"})"), 1.0);
    QCOMPARE(sampleValue(*text, R"(balo_broker_reconnects_total{site="s1"})"), 0.0);
    QVERIFY(rig.gateway->stop());
    QVERIFY(systemd.waitFor("STOPPING=1"));
}

QTEST_GUILESS_MAIN(TestZarndMetrics)
#include "tst_zarnd_metrics.moc"

// The gateway's watch in process: a sign that keeps what it is sent, the
// session and the gateway on a clock the test moves, the broker replaced by a
// list of what would be published. A watch period is ten minutes, as zarnd's
// default; the test spends none of them.

#include "gateway.h"
#include "gatewaymetrics.h"
#include "keepingsign.h"
#include "manualclock.h"
#include "scrape.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

namespace {

constexpr qint64 kPeriod = 600'000;

struct WatchedSite {
    explicit WatchedSite(bool heal = false, const QString& memoryFile = {})
        : gateway(
            CommandParser("s1", allIds()), session, iniFormats(),
            [this](const QString& topic, const QByteArray& payload, bool retained) {
                if (retained || topic.endsWith("/result"))
                    published.append({topic, payload});
            },
            [this](const QString& text) { log << text; })
    {
        session.setClock(clock);
        gateway.setTimerClock(clock);
        gateway.setClock([this] { return now; });
        if (!memoryFile.isEmpty())
            gateway.keepSignMemory(memoryFile);
        gateway.setWatch({kPeriod, heal});
        settle();
    }

    static std::bitset<100> allIds() { return std::bitset<100>().set(); }
    static LineTexts iniFormats()
    {
        LineTexts formats;
        formats.fill("8888.88");
        return formats;
    }

    // Lets every timer that is due by now fire, and the events they post run.
    void settle()
    {
        for (int round = 0; round < 200; ++round) {
            QCoreApplication::processEvents();
            clock.advance(0);
        }
    }
    // Moves both clocks on, a second at a time, as the line would take it.
    void pass(qint64 ms)
    {
        for (qint64 step = 0; step < ms; step += std::min<qint64>(1000, ms - step)) {
            const qint64 by = std::min<qint64>(1000, ms - step);
            now = now.addMSecs(by);
            clock.advance(by);
            settle();
        }
    }
    void command(const QByteArray& payload)
    {
        gateway.take("balo/s1/sign/5/cmd", payload);
        pass(2000); // two pauses, the write, its read-back
    }

    QList<QJsonObject> on(const QString& what) const
    {
        QList<QJsonObject> objects;
        for (const auto& [topic, payload] : published)
            if (topic == "balo/s1/sign/5/" + what)
                objects << QJsonDocument::fromJson(payload).object();
        return objects;
    }
    const QJsonObject state() const { return on("state").value(on("state").size() - 1); }
    qsizetype requests() const { return sign.messages.count(Protocol::systemDataRequest(5)); }

    QDateTime now = QDateTime::fromString("2026-12-17T06:00:00+01:00", Qt::ISODate);
    ManualClock clock;
    KeepingSign sign;
    SignSession session{sign, "zarnd"};
    QList<std::pair<QString, QByteArray>> published;
    QStringList log;
    Gateway gateway;
};

const QByteArray kSend = R"({"op":"send","values":["12.5","","","","",""],"request_id":"r1","by":"alice"})";

} // namespace

class TestZarndWatch : public QObject {
    Q_OBJECT
private slots:
    // Read back at once: the result says the sign shows it, the state says what
    // it should show and what it showed.
    void aSendIsConfirmed()
    {
        WatchedSite site;
        site.command(kSend);
        QCOMPARE(site.requests(), 1);
        const QJsonObject result = site.on("result").last();
        QCOMPARE(result["ok"].toBool(), true);
        QCOMPARE(result["confirmed"].toBool(), true);
        QCOMPARE(result["confirmed_at"].toString(), site.now.addMSecs(-1000).toString(Qt::ISODate));
        QVERIFY(!result.contains("verified"));         // not asked for
        QCOMPARE(result["audit"].isUndefined(), true); // no audit log in this site
        const QJsonObject state = site.state();
        QCOMPARE(state["attention"], QJsonValue());
        QCOMPARE(state["desired"]["version"].toInt(), 1);
        QCOMPARE(state["desired"]["request_id"].toString(), QString("r1"));
        QCOMPARE(state["desired"]["by"].toString(), QString("alice"));
        QCOMPARE(state["desired"]["values"][0].toString(), QString("  12.5  "));
        QCOMPARE(state["desired"]["formats"][0].toString(), QString("8888.88 "));
        QCOMPARE(state["reported"]["values"][0].toString(), QString("  12.5  "));
        QCOMPARE(state["values"][0].toString(), QString("  12.5  "));
        QCOMPARE(state["source"].toString(), QString("send"));
    }

    // Another program changes the sign between the gateway's jobs: the next
    // read-back, within one period, shows it differing; without --heal it stays so.
    void aChangeBehindTheGatewaysBackDiffers()
    {
        WatchedSite site;
        site.command(kSend);
        site.sign.set(1, "  13.9");
        site.pass(kPeriod - 3000);
        QCOMPARE(site.requests(), 1); // not yet a period since the last read-back
        site.pass(3000);
        QCOMPARE(site.requests(), 2);
        QCOMPARE(site.state()["attention"].toString(), QString("differs"));
        QCOMPARE(site.state()["attention_since"].toString(), site.now.toString(Qt::ISODate));
        QCOMPARE(site.state()["reported"]["values"][0].toString(), QString("  13.9  "));
        QCOMPARE(site.state()["source"].toString(), QString("readback"));
        QVERIFY(site.log.contains("sign 05: attention: differs"));
        site.pass(kPeriod);
        QCOMPARE(site.sign.values()[0], QByteArray("  13.9  ")); // left as it is
        const QList<QJsonObject> results = site.on("result");
        QVERIFY(std::none_of(results.begin(), results.end(),
                             [](const QJsonObject& r) { return r["op"] == "heal"; }));
    }

    // A sign that restarted with its factory formats and blank lines is put
    // right with --heal: the desired formats, then the values, read back.
    void healRestoresWhatWasConfirmed()
    {
        WatchedSite site(true);
        site.command(R"({"op":"formats","formats":["8.888"]})");
        site.command(R"({"op":"send","values":["1.899"],"request_id":"p"})");
        QCOMPARE(site.sign.values()[0], QByteArray("1.899   "));
        site.sign.factoryReset();
        site.pass(kPeriod + 3000); // the read-back when it is due, and the heal's three messages
        const QJsonObject heal = site.on("result").last();
        QCOMPARE(heal["op"].toString(), QString("heal"));
        QCOMPARE(heal["ok"].toBool(), true);
        QCOMPARE(heal["confirmed"].toBool(), true);
        QCOMPARE(site.sign.formats()[0], QByteArray("8.888   "));
        QCOMPARE(site.sign.values()[0], QByteArray("1.899   "));
        QCOMPARE(site.state()["attention"], QJsonValue());
        QCOMPARE(site.state()["desired"]["version"].toInt(), 2); // the heal is no change of its own
        QVERIFY(site.log.filter("sign 05 heal: line 1: the sign shows").size() == 1);

        // Lost again within the hour: shown as differing, not written again.
        site.sign.factoryReset();
        const qsizetype written = site.sign.messages.size();
        site.pass(kPeriod + 3000);
        QCOMPARE(site.state()["attention"].toString(), QString("differs"));
        QCOMPARE(site.sign.messages.size(), written + 1); // the read-back alone
    }

    // A sign that does not answer is tried once a period, no more often, and
    // is unreachable after the third read-back without a reply; the metrics
    // (and so the alert rules) say so too.
    void aSilentSignBecomesUnreachable()
    {
        WatchedSite site;
        MetricsRegistry registry;
        GatewayMetrics metrics(registry, "s1");
        metrics.setClock([&site] { return site.now; });
        site.gateway.setMetrics(&metrics);
        site.command(kSend);
        QCOMPARE(
            sampleValue(registry.text(), R"(balo_sign_confirmed_readback_age_seconds{site="s1",sign="5"})"),
            1.0);
        site.sign.silent = true;
        for (int period = 1; period <= 2; ++period) {
            site.pass(kPeriod);
            site.pass(10'000); // the reply wait
            QCOMPARE(site.requests(), 1 + period);
            QVERIFY(site.state()["attention"].toString() != "unreachable");
        }
        site.pass(kPeriod + 10'000);
        QCOMPARE(site.requests(), 4);
        QCOMPARE(site.state()["attention"].toString(), QString("unreachable"));
        QCOMPARE(site.gateway.watch().report().first().attention, Attention::Unreachable);
        QCOMPARE(
            sampleValue(registry.text(), R"(balo_sign_attention{site="s1",sign="5",state="unreachable"})"),
            1.0);
    }

    // A command that arrives while a read-back is due goes first; the
    // read-back follows once nothing waits.
    void aCommandNeverWaitsForTheWatch()
    {
        WatchedSite site;
        site.command(kSend);
        site.now = site.now.addMSecs(kPeriod);                           // the read-back is due...
        site.gateway.take("balo/s1/sign/5/cmd", R"({"op":"selftest"})"); // ...and a command comes first
        site.pass(2000);
        QCOMPARE(site.requests(), 2);
        const qsizetype last = site.sign.messages.size() - 1;
        QVERIFY(site.sign.messages[last - 1].contains("{QT}"));
        QVERIFY(site.sign.messages[last].contains("{US}"));
    }

    // A command scheduled for a time goes out at that time: no read-back of a
    // sign that may not answer starts so close before it.
    void aScheduledCommandIsNotHeldUpByTheWatch()
    {
        WatchedSite site;
        site.command(kSend);
        site.sign.silent = true;
        const QString at = site.now.addMSecs(kPeriod + 5000).toString(Qt::ISODate);
        site.gateway.take(
            "balo/s1/sign/5/cmd",
            QStringLiteral(R"({"op":"selftest","request_id":"at","at":"%1"})").arg(at).toUtf8());
        site.pass(kPeriod + 5000 + 1000); // the read-back came due 5 s before the command
        QTest::qWait(1100);               // the schedule looks at the clock each second
        site.pass(1000);
        QVERIFY(site.sign.messages.last().contains("{QT}"));
        QCOMPARE(site.requests(), 1);
        site.pass(20'000);
        QCOMPARE(site.requests(), 2); // and then it runs
    }

    // Desired and reported live in the sign memory: a gateway started again
    // over the same file publishes them at once.
    void aRestartPublishesTheKeptStates()
    {
        QTemporaryDir dir;
        const QString memory = dir.filePath("signs.json");
        QJsonObject before;
        {
            WatchedSite site(false, memory);
            site.command(kSend);
            before = site.state();
        }
        WatchedSite again(false, memory);
        const QJsonObject after = again.state();
        QCOMPARE(after["desired"], before["desired"]);
        QCOMPARE(after["reported"], before["reported"]);
        QCOMPARE(after["values"], before["values"]);
    }
};

QTEST_GUILESS_MAIN(TestZarndWatch)
#include "tst_zarnd_watch.moc"

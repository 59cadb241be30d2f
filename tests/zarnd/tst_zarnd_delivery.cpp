// What zarnd promises about delivery, between a real mosquitto and a pty sign:
// a command the broker has handed over is not lost when the gateway dies before
// or after taking it into its journal, it runs once and is answered once; and a
// broker that lost the gateway's session is said, and gets back what was retained.

#include "gateway_rig.h"

#include <QFile>

namespace {

const QByteArray kHeader5 = "@@@@@@@@@@{D05,M=TVQ}";
const QByteArray kDim = R"({"op":"dim","level":2,"request_id":"r-dim"})";

} // namespace

class TestZarndDelivery : public QObject {
    Q_OBJECT
private slots:
    // The gateway stops itself at its first command, before its journal took it
    // or after the journal's sync but before the broker had its acknowledgement,
    // and is killed there. Started again, it runs the command once and publishes
    // one result: the broker sends again what it had not had acknowledged, and a
    // request id already in the journal is not taken twice.
    void aGatewayKilledAroundItsJournalLosesNoCommand_data()
    {
        QTest::addColumn<QString>("stopAt");
        QTest::newRow("before the journal") << "journal";
        QTest::newRow("after the journal, before the acknowledgement") << "acknowledgement";
    }
    void aGatewayKilledAroundItsJournalLosesNoCommand()
    {
        QFETCH(QString, stopAt);
        GatewayRig rig;
        QVERIFY(rig.startGateway({}, {"ZARND_TEST_STOP_AT=" + stopAt}));
        QVERIFY(rig.command(5, kDim));
        QVERIFY(rig.gateway->waitUntilStopped());
        rig.gateway->kill9();
        QVERIFY(rig.sign->readAvailable().isEmpty()); // nothing reached the line

        QVERIFY(rig.startGateway());
        QCOMPARE(rig.nextMessage(), kHeader5 + "{S DM=M,2}{E}");
        QVERIFY(rig.waitForResults(5, 1));
        QVERIFY(rig.command(5, R"({"op":"selftest","request_id":"r-next"})"));
        QCOMPARE(rig.nextMessage(), kHeader5 + "{QT}{E}"); // the dim did not run again
        QVERIFY(rig.waitForResults(5, 2));
        const QList<QJsonObject> results = rig.results(5);
        QCOMPARE(results.size(), 2);
        QCOMPARE(results[0]["request_id"].toString(), QString("r-dim"));
        QVERIFY(results[0]["ok"].toBool());
        QCOMPARE(results[1]["request_id"].toString(), QString("r-next"));
    }

    // The broker restarted without its store (as one without "persistence
    // true" is): the gateway is back at once, warns with the cause, says it in
    // its retained status, and publishes again each sign's retained state.
    // A first start with an empty state directory expects no session.
    void aBrokerThatLostTheSessionIsSaidAndGetsTheRetainedStateAgain()
    {
        GatewayRig rig;
        QVERIFY(rig.startGateway());
        QVERIFY(!rig.gateway->log().contains("session present"));
        QVERIFY(rig.command(5, R"({"op":"send","values":["1.23","2","3","4","5","6"],"request_id":"r-s"})"));
        QVERIFY(!rig.nextMessage().isEmpty());
        QVERIFY(rig.waitForResults(5, 1));
        QTRY_VERIFY_WITH_TIMEOUT(!rig.lastState(5).isEmpty(), 10000);
        QVERIFY(rig.waitForStatus("online"));
        QTRY_COMPARE_WITH_TIMEOUT(rig.watcher.payloadsOn("balo/s1/status").last(), QByteArray("online signs=5"),
                                  10000);

        QVERIFY(rig.broker.stop());
        QVERIFY(QFile::remove(rig.broker.dir() + "/mosquitto.db"));
        QVERIFY(rig.broker.start());
        QTRY_VERIFY_WITH_TIMEOUT(rig.gateway->log().contains("broker: warning: the broker answered \"session "
                                                             "present: 0\""),
                                 15000);
        QVERIFY(rig.gateway->log().contains("persistence true"));
        QVERIFY(rig.gateway->log().contains("broker: next try in 0 s"));

        // What a board signing in now finds retained.
        TopicWatcher board(rig.broker, "balo/s1/#", {"--retained-only"});
        QVERIFY(board.waitReady());
        QTRY_VERIFY_WITH_TIMEOUT(!board.payloadsOn("balo/s1/sign/5/state").isEmpty(), 10000);
        QVERIFY(board.payloadsOn("balo/s1/sign/5/state").last().contains("1.23"));
        QTRY_VERIFY_WITH_TIMEOUT(!board.payloadsOn("balo/s1/status").isEmpty(), 10000);
        const QByteArray status = board.payloadsOn("balo/s1/status").last();
        QVERIFY2(status.startsWith("online signs=5 session-lost=20"), status.constData());

        // Lost while the gateway itself was down too: said at its first connection.
        rig.gateway->kill9();
        QVERIFY(rig.broker.stop());
        QVERIFY(QFile::remove(rig.broker.dir() + "/mosquitto.db"));
        QVERIFY(rig.broker.start());
        QVERIFY(rig.startGateway());
        QTRY_VERIFY_WITH_TIMEOUT(rig.gateway->log().contains("session present: 0"), 10000);
    }
};

QTEST_GUILESS_MAIN(TestZarndDelivery)
#include "tst_zarnd_delivery.moc"

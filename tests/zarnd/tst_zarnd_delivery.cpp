// What zarnd promises about delivery, between a real mosquitto and a pty sign:
// a command the broker has handed over is not lost when the gateway dies before
// or after taking it into its journal, it runs once and is answered once; and a
// broker that lost the gateway's session is said, and gets back what was retained.

#include "gateway_rig.h"
#include "mqttclient.h"

#include <QFile>
#include <QSignalSpy>

namespace {

const QByteArray kHeader5 = "@@@@@@@@@@{D05,M=TVQ}";
const QByteArray kDim = R"({"op":"dim","level":2,"request_id":"r-dim"})";
const QByteArray kForcedSend =
    R"({"op":"send","values":["1","2","3","4","5","6"],"force":true,"request_id":"r-forced"})";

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
        QTest::addColumn<bool>("forced");
        QTest::newRow("before the journal") << "journal" << false;
        QTest::newRow("after the journal, before the acknowledgement") << "acknowledgement" << false;
        // Taken from its force topic, it is still forced when the journal gives it back.
        QTest::newRow("a forced one, after the journal") << "acknowledgement" << true;
    }
    void aGatewayKilledAroundItsJournalLosesNoCommand()
    {
        QFETCH(QString, stopAt);
        QFETCH(bool, forced);
        GatewayRig rig;
        QVERIFY(rig.startGateway({}, {"ZARND_TEST_STOP_AT=" + stopAt}));
        QVERIFY(forced ? rig.forcedCommand(5, kForcedSend) : rig.command(5, kDim));
        QVERIFY(rig.gateway->waitUntilStopped());
        rig.gateway->kill9();
        QVERIFY(rig.sign->readAvailable().isEmpty()); // nothing reached the line

        QVERIFY(rig.startGateway());
        if (forced)
            QVERIFY(rig.nextMessage().contains("{N1,"));
        else
            QCOMPARE(rig.nextMessage(), kHeader5 + "{S DM=M,2}{E}");
        QVERIFY(rig.waitForResults(5, 1));
        QVERIFY(rig.command(5, R"({"op":"selftest","request_id":"r-next"})"));
        QCOMPARE(rig.nextMessage(), kHeader5 + "{QT}{E}"); // the dim did not run again
        QVERIFY(rig.waitForResults(5, 2));
        const QList<QJsonObject> results = rig.results(5);
        QCOMPARE(results.size(), 2);
        QCOMPARE(results[0]["request_id"].toString(), QString(forced ? "r-forced" : "r-dim"));
        QVERIFY2(results[0]["ok"].toBool(), qPrintable(results[0]["error"].toString()));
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

    // Its log's reader gone (a pipe closed, journald restarted), the gateway
    // goes on: a write to standard error fails, and that is all.
    void aGatewayWhoseLogReaderIsGoneGoesOn()
    {
        GatewayRig rig;
        QProcess gateway; // zarnd | head -c 0: the pipe's reader is gone at once
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_STATE_HOME", rig.state.path());
        environment.remove("STATE_DIRECTORY");
        gateway.setProcessEnvironment(environment);
        gateway.start("/bin/sh", QStringList{"-c", "\"$0\" \"$@\" 2>&1 | head -c 0",
                                             qEnvironmentVariable("BALO_BIN_DIR") + "/zarnd"}
                                     + rig.gatewayArguments());
        QVERIFY(rig.waitForStatus("online"));
        QVERIFY(rig.command(5, kDim));
        QCOMPARE(rig.nextMessage(), kHeader5 + "{S DM=M,2}{E}");
        QVERIFY(rig.waitForResults(5, 1));
        QCOMPARE(gateway.state(), QProcess::Running);
        QProcess::execute("/usr/bin/pkill", {"-TERM", "-P", QString::number(gateway.processId())});
        QVERIFY(gateway.waitForFinished(15000));
    }

    // The ACL the package ships: the gateway reads its commands (forced ones on
    // their own topic) and writes its results, state, status and schedules; its
    // credential can neither command nor write another site's topics.
    void theShippedAclLetsTheGatewayDoItsWorkAndNoMore()
    {
        MosquittoBroker::Config config;
        config.users = {{"office", "office-pw"}, {"s1", "s1-pw"}};
        config.acl = MosquittoBroker::shippedAcl();
        QVERIFY(!config.acl.isEmpty());
        GatewayRig rig(config);
        QTemporaryDir secrets;
        const QString password = secrets.filePath("s1.password");
        QVERIFY(writeBytes(password, "s1-pw\n"));
        QVERIFY(QFile::setPermissions(password, QFile::ReadOwner | QFile::WriteOwner));
        QVERIFY(rig.startGateway({"--username", "s1", "--password-file", password}));
        QTRY_VERIFY_WITH_TIMEOUT(rig.gateway->log().contains("commands arrive on"), 15000);

        QVERIFY(rig.command(5, kDim));
        QCOMPARE(rig.nextMessage(), kHeader5 + "{S DM=M,2}{E}");
        QVERIFY(rig.forcedCommand(5, R"({"op":"send","values":["1","2","3","4","5","6"],"force":true,"request_id":"r-f"})"));
        QVERIFY(!rig.nextMessage().isEmpty());
        QVERIFY(rig.waitForResults(5, 2));
        QVERIFY(rig.results(5).last()["ok"].toBool());
        QTRY_VERIFY_WITH_TIMEOUT(!rig.lastState(5).isEmpty(), 10000);

        MqttClient::Options options;
        QString error;
        options.broker = BrokerAddress::parse(rig.broker.url(), &error);
        options.clientId = "s1-elsewhere";
        options.username = "s1";
        options.password = "s1-pw";
        MqttClient site(options);
        QSignalSpy refused(&site, &MqttClient::publishFailed);
        QVERIFY(site.start(&error));
        site.publish("balo/s1/sign/5/cmd", kDim, 1, false);
        site.publish("balo/s2/sign/5/state", R"({"values":[]})", 1, true);
        QTRY_COMPARE_WITH_TIMEOUT(refused.size(), 2, 10000);
        for (const QList<QVariant>& failure : refused)
            QVERIFY2(failure.at(2).toString().contains("not authorized (0x87)"), qPrintable(failure.at(2).toString()));
    }
};

QTEST_GUILESS_MAIN(TestZarndDelivery)
#include "tst_zarnd_delivery.moc"

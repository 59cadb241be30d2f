// What the zarnd program comes through, between a real mosquitto on a loopback
// port and a pseudo-terminal sign line: a repeated request and a retained
// command run at most once, commands wait while the gateway is away, killed or
// stopped, its last will says it is offline, an unplugged line fails only the
// job, and a broker restart mid-burst loses nothing and runs nothing twice.

#include "gateway_rig.h"

#include <QJsonArray>

namespace {

const QByteArray kHeader5 = "@@@@@@@@@@{D05,M=TVQ}";

} // namespace

class TestZarndRecovery : public QObject {
    Q_OBJECT
private slots:
    void aRepeatedRequestRunsOnceAndGetsTheEarlierResultAlsoAfterARestart()
    {
        GatewayRig rig;
        QVERIFY(rig.startGateway());
        const QByteArray once = "{\"op\":\"dim\",\"level\":2,\"request_id\":\"once\"}";
        QVERIFY(rig.command(5, once));
        QCOMPARE(rig.nextMessage(), kHeader5 + "{S DM=M,2}{E}");
        QVERIFY(rig.waitForResults(5, 1));
        const QByteArray first = rig.watcher.payloadsOn("balo/s1/sign/5/result").first();
        QVERIFY(first.contains("\"once\"") && first.contains("\"ok\":true"));
        QVERIFY(rig.command(5, once)); // the client lost the result and asks again
        QVERIFY(rig.waitForResults(5, 2));

        // Killed and started again, it still knows the id and answers with the same result.
        rig.gateway->kill9();
        QVERIFY(rig.startGateway());
        QVERIFY(rig.command(5, once));
        QVERIFY(rig.command(5, "{\"op\":\"selftest\",\"request_id\":\"last\"}"));
        QCOMPARE(rig.nextMessage(), kHeader5 + "{QT}{E}"); // "once" did not run again
        QVERIFY(rig.waitForResults(5, 4));
        QList<QByteArray> results = rig.watcher.payloadsOn("balo/s1/sign/5/result");
        QCOMPARE(results.mid(0, 3), (QList<QByteArray>{first, first, first}));
        QVERIFY(rig.gateway->log().contains("already taken"));
    }

    void aRetainedCommandIsRefusedAndRunsAtMostOnce()
    {
        GatewayRig rig;
        const QString topic = "balo/s1/sign/5/cmd";
        // Held by the broker before the gateway ever subscribed: it only ever comes as retained.
        QVERIFY(rig.broker.publish(topic, "{\"op\":\"dim\",\"level\":1,\"request_id\":\"held\"}", {"-r"}));
        QVERIFY(rig.startGateway());
        QVERIFY(rig.waitForResults(5, 1));
        QJsonObject refused = rig.results(5).first();
        QCOMPARE(refused["request_id"].toString(), QString("held"));
        QCOMPARE(refused["ok"].toBool(true), false);
        QVERIFY2(refused["error"].toString().contains("retained command")
                     && refused["error"].toString().contains("every reconnect"),
                 qPrintable(refused["error"].toString()));

        // Published retained while the gateway listens, MQTT 3.1.1 hands it on unmarked: it runs
        // then, and is refused when it comes again after a restart.
        QVERIFY(rig.broker.publish(topic, "{\"op\":\"dim\",\"level\":4,\"request_id\":\"live\"}", {"-r"}));
        QCOMPARE(rig.nextMessage(), kHeader5 + "{S DM=M,4}{E}");
        QVERIFY(rig.gateway->stop());
        QVERIFY(rig.startGateway());
        QVERIFY(rig.command(5, "{\"op\":\"selftest\"}"));
        QCOMPARE(rig.nextMessage(), kHeader5 + "{QT}{E}"); // neither ran again
        QVERIFY(rig.waitForResults(5, 4));
        int refusals = 0;
        for (const QJsonObject& result : rig.results(5))
            refusals += result["error"].toString().contains("retained command");
        // "held" at the first subscription, "live" (the topic's retained command since) at the next.
        QCOMPARE(refusals, 2);
        QVERIFY(rig.watcher.payloadsOn("balo/s1/sign/5/state").isEmpty());
    }

    void aCommandPublishedWhileTheGatewayIsAwayRunsWhenItReturns()
    {
        GatewayRig rig;
        QVERIFY(rig.startGateway());
        QVERIFY(rig.gateway->stop());
        QVERIFY(rig.waitForStatus("offline")); // said on a clean stop
        QVERIFY(rig.command(5, "{\"op\":\"selftest\",\"request_id\":\"away\"}"));
        QVERIFY(rig.startGateway());
        QCOMPARE(rig.nextMessage(), kHeader5 + "{QT}{E}");
        QVERIFY(rig.waitForResults(5, 1));
        QCOMPARE(rig.results(5).first()["request_id"].toString(), QString("away"));
    }

    void commandsQueuedWhenTheGatewayIsKilledRunAfterARestartEachAnsweredOnce()
    {
        GatewayRig rig;
        QVERIFY(rig.startGateway());
        QVERIFY(rig.command(5, "{\"op\":\"selftest\",\"request_id\":\"p0\"}"));
        QCOMPARE(rig.nextMessage(), kHeader5 + "{QT}{E}");
        QVERIFY(rig.waitForResults(5, 1));

        // The sign stays silent: the fetch waits for its reply, four dims queue behind it.
        QVERIFY(rig.command(5, "{\"op\":\"fetch\",\"request_id\":\"f\"}"));
        for (int level = 1; level <= 4; ++level)
            QVERIFY(rig.command(
                5,
                QStringLiteral("{\"op\":\"dim\",\"level\":%1,\"request_id\":\"d%1\"}").arg(level).toUtf8()));
        QCOMPARE(rig.nextMessage(), kHeader5 + "{US}{E}");
        auto taken = [&] {
            QFile journal(rig.stateDir() + "/journal");
            journal.open(QIODevice::ReadOnly);
            return journal.readAll().count("\"take\":");
        };
        QTRY_COMPARE_WITH_TIMEOUT(taken(), 6, 10000); // p0 (finished since) and the five
        rig.gateway->kill9();

        QVERIFY(rig.startGateway());
        // The fetch was cut off: it runs again. Then the dims, in order; p0 does not run again.
        QCOMPARE(rig.nextMessage(), kHeader5 + "{US}{E}");
        rig.sign->write(systemDataReply(QStringList(6, "1.00"), QStringList(6, "8888.88")));
        for (int level = 1; level <= 4; ++level)
            QCOMPARE(rig.nextMessage(), kHeader5 + QStringLiteral("{S DM=M,%1}{E}").arg(level).toLatin1());
        QVERIFY(rig.waitForResults(5, 6));
        QStringList answered;
        for (const QJsonObject& result : rig.results(5)) {
            QVERIFY2(result["ok"].toBool(), qPrintable(result["error"].toString()));
            answered.append(result["request_id"].toString());
        }
        QCOMPARE(answered, (QStringList{"p0", "f", "d1", "d2", "d3", "d4"}));
        QCOMPARE(rig.results(5)[1]["values"].toArray().size(), 6);
        QVERIFY(rig.gateway->log().contains("5 command(s) taken before the restart"));
        QVERIFY(rig.command(5, "{\"op\":\"selftest\"}"));
        QCOMPARE(rig.nextMessage(), kHeader5 + "{QT}{E}"); // nothing else ran before it
        QVERIFY(rig.waitForResults(5, 7));
        QCOMPARE(rig.results(5).size(), 7);
    }

    void aCleanStopLetsTheRunningJobEndAndKeepsTheRestForTheNextStart()
    {
        GatewayRig rig;
        QVERIFY(rig.startGateway());
        QVERIFY(rig.command(5, "{\"op\":\"fetch\",\"request_id\":\"f\"}"));
        QVERIFY(rig.command(5, "{\"op\":\"dim\",\"level\":1,\"request_id\":\"d1\"}"));
        QCOMPARE(rig.nextMessage(), kHeader5 + "{US}{E}");
        rig.gateway->process().terminate();
        QTRY_VERIFY_WITH_TIMEOUT(rig.gateway->log().contains("wait for the next start"), 10000);
        rig.sign->write(systemDataReply(QStringList(6, "1.00"), QStringList(6, "8888.88")));
        QVERIFY(rig.gateway->process().waitForFinished(15000));
        QCOMPARE(rig.gateway->process().exitCode(), 0);
        QVERIFY(rig.waitForResults(5, 1));
        QCOMPARE(rig.results(5).first()["request_id"].toString(), QString("f"));

        QVERIFY(rig.startGateway());
        QCOMPARE(rig.nextMessage(), kHeader5 + "{S DM=M,1}{E}");
        QVERIFY(rig.waitForResults(5, 2));
        QCOMPARE(rig.results(5)[1]["request_id"].toString(), QString("d1"));
        QVERIFY(rig.results(5)[1]["ok"].toBool());
    }

    void killedGatewayGoesOfflineThroughItsLastWill()
    {
        GatewayRig rig;
        QVERIFY(rig.startGateway());
        rig.gateway->kill9();
        QVERIFY(rig.waitForStatus("offline", 20000));
    }

    void lineFaultFailsTheJobAndTheNextCommandReopensThePort()
    {
        GatewayRig rig;
        QVERIFY(rig.startGateway());
        QVERIFY(rig.command(5, "{\"op\":\"selftest\",\"request_id\":\"before\"}"));
        QCOMPARE(rig.nextMessage(), kHeader5 + "{QT}{E}");

        rig.sign.reset(); // unplugged: the device and its link are gone
        // The port learns of the hang-up from the event loop; a write that slips in
        // before may still be taken by the dying device. Commands keep coming until
        // one fails.
        auto failedResult = [&] {
            const QList<QJsonObject> results = rig.results(5);
            return std::any_of(results.begin(), results.end(),
                               [](const QJsonObject& r) { return !r["ok"].toBool(true); });
        };
        int published = 1;
        QTRY_VERIFY2_WITH_TIMEOUT((rig.command(5, "{\"op\":\"selftest\"}"), ++published, failedResult()),
                                  rig.gateway->log().constData(), 15000);
        QVERIFY(rig.waitForResults(5, published)); // every one of them answered
        for (const QJsonObject& result : rig.results(5))
            QVERIFY(result["ok"].toBool() || result["error"].toString().startsWith("COM1"));
        QVERIFY(rig.gateway->log().contains("selftest: failed: COM1"));

        rig.sign = std::make_unique<PtyPeer>(); // plugged in again
        rig.sign->linkAs(rig.config.baloDir() + "/COM1");
        rig.pending.clear();
        const int before = int(rig.results(5).size());
        QVERIFY(rig.command(5, "{\"op\":\"selftest\",\"request_id\":\"back\"}"));
        QCOMPARE(rig.nextMessage(), kHeader5 + "{QT}{E}");
        QVERIFY(rig.waitForResults(5, before + 1));
        QVERIFY(rig.results(5).last()["ok"].toBool());
        QCOMPARE(rig.gateway->process().state(), QProcess::Running);
    }

    void brokerRestartMidBurstLosesNothingAndRunsNothingTwice()
    {
        // The watcher keeps a session too, so it misses no result over the restart.
        GatewayRig rig({}, {"-c", "-i", "watcher-s1"});
        QVERIFY(rig.startGateway());
        constexpr int kBurst = 8;
        for (int i = 0; i < kBurst; ++i)
            QVERIFY(rig.command(5, QStringLiteral("{\"op\":\"dim\",\"level\":%1,\"request_id\":\"b%2\"}")
                                       .arg(i % 5 + 1)
                                       .arg(i)
                                       .toUtf8()));
        QCOMPARE(rig.nextMessage(), kHeader5 + "{S DM=M,1}{E}");
        QVERIFY(rig.broker.restart());
        for (int i = 1; i < kBurst; ++i)
            QCOMPARE(rig.nextMessage(),
                     kHeader5 + QStringLiteral("{S DM=M,%1}{E}").arg(i % 5 + 1).toLatin1());
        // Results travel with QoS 1, at least once: one that was in flight when the
        // broker stopped may come twice. Each request is there, in order.
        auto distinctIds = [&] {
            QStringList ids;
            for (const QJsonObject& result : rig.results(5)) {
                const QString id = result["request_id"].toString();
                if (!ids.contains(id))
                    ids.append(id);
            }
            return ids;
        };
        QStringList expected;
        for (int i = 0; i < kBurst; ++i)
            expected.append(QString("b%1").arg(i));
        QTRY_COMPARE_WITH_TIMEOUT(distinctIds(), expected, 30000);
        QCOMPARE(rig.sign->readAvailable(), QByteArray()); // nothing ran twice
    }
};

QTEST_GUILESS_MAIN(TestZarndRecovery)
#include "tst_zarnd_recovery.moc"

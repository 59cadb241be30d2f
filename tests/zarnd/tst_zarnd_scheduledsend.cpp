// Scheduled commands end to end: a real mosquitto, the zarnd program and the
// sign line on a pseudo-terminal that this test plays. A send scheduled a few
// seconds ahead must reach the line on time, across a kill -9 of the gateway
// and while the broker is down, and a cancelled one never.

#include "gateway_rig.h"
#include "rfc3339.h"

#include <QJsonArray>

namespace {

const QByteArray kHeader5 = "@@@@@@@@@@{D05,M=TVQ}";
const QByteArray kSent =
    kHeader5 + "{N1,   1.23 }{N2,   2.   }{N3,   3.   }{N4,   4.   }{N5,   5.   }{N6,   6.   }{E}";
constexpr qint64 kAheadMs = 3000;
constexpr qint64 kOnTimeMs = 500;

// Now plus kAheadMs, in the site's own offset, as an office would write it.
QDateTime soon()
{
    const QDateTime local = QDateTime::currentDateTime().addMSecs(kAheadMs);
    return local.toOffsetFromUtc(local.offsetFromUtc());
}

QByteArray scheduledSend(const QString& requestId, const QDateTime& at)
{
    return QStringLiteral(
               "{\"op\":\"send\",\"values\":[\"1.23\",\"2\",\"3\",\"4\",\"5\",\"6\"],\"request_id\":\"%1\","
               "\"at\":\"%2\"}")
        .arg(requestId, at.toString(Qt::ISODateWithMs))
        .toUtf8();
}

// How far from its time the next message reached the line (positive: late).
qint64 nextMessageOffMs(GatewayRig& rig, const QDateTime& at, QByteArray* message)
{
    *message = rig.nextMessage(kAheadMs + 10000);
    return at.msecsTo(QDateTime::currentDateTime());
}

} // namespace

class TestZarndScheduledSend : public QObject {
    Q_OBJECT
private slots:
    void aSendScheduledAheadReachesTheLineOnTime()
    {
        GatewayRig rig;
        QVERIFY(rig.startGateway());
        const QDateTime at = soon();
        QVERIFY(rig.command(5, scheduledSend("r1", at)));
        QVERIFY(rig.waitForResults(5, 1));
        const QJsonObject accepted = rig.results(5).first();
        QCOMPARE(accepted["scheduled"].toBool(), true);
        QCOMPARE(accepted["ok"].toBool(), true);
        QCOMPARE(Rfc3339::parse(accepted["at"].toString()), std::optional(at));
        QTRY_VERIFY_WITH_TIMEOUT(
            rig.watcher.payloadsOn("balo/s1/sign/5/schedule").value(0).contains("\"r1\""), kAheadMs);

        QByteArray message;
        const qint64 off = nextMessageOffMs(rig, at, &message);
        QCOMPARE(message, kSent);
        QVERIFY2(qAbs(off) <= kOnTimeMs, qPrintable(QString("%1 ms off its time").arg(off)));
        QVERIFY(rig.waitForResults(5, 2));
        QVERIFY(rig.results(5)[1]["ok"].toBool());
        QTRY_COMPARE_WITH_TIMEOUT(rig.watcher.payloadsOn("balo/s1/sign/5/schedule").last(),
                                  QByteArray("{\"pending\":[]}"), 5000);
    }

    void aKillOfTheGatewayInBetweenKeepsTheSchedule()
    {
        GatewayRig rig;
        QVERIFY(rig.startGateway());
        const QDateTime at = soon();
        QVERIFY(rig.command(5, scheduledSend("r1", at)));
        QVERIFY(rig.waitForResults(5, 1));
        rig.gateway->kill9();
        QVERIFY(rig.startGateway());

        QByteArray message;
        const qint64 off = nextMessageOffMs(rig, at, &message);
        QCOMPARE(message, kSent);
        QVERIFY2(qAbs(off) <= kOnTimeMs, qPrintable(QString("%1 ms off its time").arg(off)));
        QVERIFY(rig.waitForResults(5, 2));
        QVERIFY(rig.results(5)[1]["ok"].toBool());
        QVERIFY(!rig.results(5)[1].contains("scheduled"));
    }

    void itRunsOnTimeWhileTheBrokerIsDownAndTheResultFollowsWhenItIsBack()
    {
        // The watcher keeps a session, so it gets what was published while it was away.
        GatewayRig rig({}, {"-c", "-i", "watcher-scheduled"});
        QVERIFY(rig.startGateway());
        const QDateTime at = soon();
        QVERIFY(rig.command(5, scheduledSend("r1", at)));
        QVERIFY(rig.waitForResults(5, 1));
        QVERIFY(rig.broker.stop());

        QByteArray message;
        const qint64 off = nextMessageOffMs(rig, at, &message);
        QCOMPARE(message, kSent);
        QVERIFY2(qAbs(off) <= kOnTimeMs, qPrintable(QString("%1 ms off its time").arg(off)));
        QVERIFY(rig.broker.start());
        QVERIFY(rig.waitForResults(5, 2, 60000));
        QCOMPARE(rig.results(5)[1]["request_id"].toString(), QString("r1"));
        QVERIFY(rig.results(5)[1]["ok"].toBool());
    }

    void aCancelledSendNeverRuns()
    {
        GatewayRig rig;
        QVERIFY(rig.startGateway());
        const QDateTime at = soon();
        QVERIFY(rig.command(5, scheduledSend("r1", at)));
        QVERIFY(rig.command(5, "{\"op\":\"cancel\",\"request_id\":\"r1\"}"));
        QVERIFY(rig.waitForResults(5, 2));
        const QJsonObject cancelled = rig.results(5)[1];
        QCOMPARE(cancelled["op"].toString(), QString("cancel"));
        QCOMPARE(cancelled["request_id"].toString(), QString("r1"));
        QVERIFY(cancelled["ok"].toBool());
        QTRY_COMPARE_WITH_TIMEOUT(rig.watcher.payloadsOn("balo/s1/sign/5/schedule").last(),
                                  QByteArray("{\"pending\":[]}"), 5000);

        QVERIFY(QTest::qWaitFor([&] { return QDateTime::currentDateTime() > at.addMSecs(kOnTimeMs); },
                                kAheadMs + 5000));
        QVERIFY(rig.command(5, "{\"op\":\"selftest\"}"));
        QCOMPARE(rig.nextMessage(), kHeader5 + "{QT}{E}"); // the first and only message
        QVERIFY(rig.command(5, "{\"op\":\"cancel\",\"request_id\":\"r1\"}"));
        QVERIFY(rig.waitForResults(5, 4));
        QCOMPARE(rig.results(5)[3]["error"].toString(), QString("no pending command r1"));
    }
};

QTEST_GUILESS_MAIN(TestZarndScheduledSend)
#include "tst_zarnd_scheduledsend.moc"

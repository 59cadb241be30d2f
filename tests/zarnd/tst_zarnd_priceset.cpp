// Price sets end to end: a real mosquitto, the zarnd program and the sign line
// on a pseudo-terminal that this test plays. A set is planned whole before
// anything is written: one refused sign and no sign gets a byte. A good set
// writes its signs in order and answers once, listing each sign's outcome; a
// scheduled one waits in the journal over a kill -9 and runs at its time. A
// dry run only answers the plan; a scan finds the signs that answer.

#include "auditlog.h"
#include "gateway_rig.h"

#include <QFile>
#include <QJsonArray>

namespace {

const QString kSetTopic = QStringLiteral("balo/s1/priceset/cmd");
const QString kSetResult = QStringLiteral("balo/s1/priceset/result");
const QString kSetSchedule = QStringLiteral("balo/s1/priceset/schedule");
constexpr qint64 kAheadMs = 3000;
constexpr qint64 kOnTimeMs = 500;

// Every line given, so that nothing is kept and no reply is asked for.
QString sixValues(const QString& first)
{
    return QStringLiteral("[\"%1\",\"2.00\",\"3.00\",\"4.00\",\"5.00\",\"6.00\"]").arg(first);
}

QByteArray written(int signId, const QByteArray& first)
{
    return "@@@@@@@@@@{D0" + QByteArray::number(signId) + ",M=TVQ}{N1," + first
           + "}{N2,   2.00 }{N3,   3.00 }{N4,   4.00 }{N5,   5.00 }{N6,   6.00 }{E}";
}

QList<QJsonObject> setResults(GatewayRig& rig)
{
    QList<QJsonObject> objects;
    for (const QByteArray& payload : rig.watcher.payloadsOn(kSetResult))
        objects.append(QJsonDocument::fromJson(payload).object());
    return objects;
}

bool waitForSetResults(GatewayRig& rig, int count, int timeoutMs = 20000)
{
    return QTest::qWaitFor([&] { return setResults(rig).size() >= count; }, timeoutMs);
}

bool publishSet(GatewayRig& rig, const QString& payload)
{
    return rig.broker.publish(kSetTopic, payload.toUtf8());
}

QList<int> ids(const QJsonArray& signs)
{
    QList<int> list;
    for (const QJsonValue& sign : signs)
        list.append(sign["id"].toInt());
    return list;
}

} // namespace

class TestZarndPriceSet : public QObject {
    Q_OBJECT
private slots:
    // Sign 2 over its guard, sign 3 a value its format cannot show, sign 42 not
    // served: the set is refused naming each, and sign 1's good values stay unwritten.
    void aSetWithARefusedSignWritesNothingAndNamesEveryRefusal()
    {
        GatewayRig rig;
        const QString guards = writeGuards(rig.state, "[s1/2]\nline1.max = 9.999\n");
        QVERIFY(rig.startGateway({"--guards", guards, "--ids", "1-9"}));
        QVERIFY(publishSet(rig, QStringLiteral("{\"op\":\"priceset\",\"request_id\":\"p1\",\"name\":\"bad\","
                                               "\"signs\":{\"1\":%1,\"2\":%2,\"3\":%3,\"42\":%1}}")
                                    .arg(sixValues("1.23"), sixValues("19.99"), sixValues("12345.6"))));
        QVERIFY(waitForSetResults(rig, 1));
        const QJsonObject result = setResults(rig).first();
        QCOMPARE(result["request_id"].toString(), QString("p1"));
        QCOMPARE(result["op"].toString(), QString("priceset"));
        QCOMPARE(result["name"].toString(), QString("bad"));
        QCOMPARE(result["ok"].toBool(true), false);
        QCOMPARE(result["refused"].toBool(), true);
        const QJsonArray signs = result["signs"].toArray();
        QCOMPARE(ids(signs), (QList<int>{1, 2, 3, 42}));
        QVERIFY(!signs[0].toObject().contains("refused"));
        QCOMPARE(signs[0]["error"].toString(), QString("not written: another sign of the set was refused"));
        for (int i = 1; i < 4; ++i)
            QVERIFY2(signs[i]["refused"].toBool(), qPrintable(signs[i]["error"].toString()));
        QVERIFY2(signs[1]["error"].toString().contains("above the maximum 9.999"),
                 qPrintable(signs[1]["error"].toString()));
        QCOMPARE(result["error"].toString(),
                 QString("3 of 4 signs refused, nothing written: sign 02, sign 03, sign 42"));
        QVERIFY2(signs[2]["error"].toString().startsWith("line 1: \"12345.6\" does not fit the format"),
                 qPrintable(signs[2]["error"].toString()));
        QCOMPARE(signs[3]["error"].toString(), QString("Sign ID 42 is not served by this gateway"));

        QVERIFY(rig.command(1, "{\"op\":\"selftest\"}"));
        QCOMPARE(rig.nextMessage(), QByteArray("@@@@@@@@@@{D01,M=TVQ}{QT}{E}")); // the first on the line
        QVERIFY(rig.gateway->log().contains(
            "price set \"bad\" (p1) refused: 3 of 4 signs refused, nothing written: "
            "sign 02, sign 03, sign 42 (sign 02: line 1: 19.99 is above"));
    }

    // As the board publishes it: keys in QJsonObject's order, "verify" given.
    void aGoodSetWritesItsSignsInOrderAndAnswersOnce()
    {
        GatewayRig rig;
        QVERIFY(rig.startGateway());
        const QString set = QStringLiteral("{\"name\":\"2026-12-17 morning\",\"op\":\"priceset\","
                                           "\"request_id\":\"p2\",\"signs\":{\"3\":%3,\"1\":%1,\"2\":%2},"
                                           "\"verify\":false}")
                                .arg(sixValues("1.11"), sixValues("2.22"), sixValues("3.33"));
        QVERIFY(publishSet(rig, set));
        QCOMPARE(rig.nextMessage(), written(1, "   1.11 "));
        QCOMPARE(rig.nextMessage(), written(2, "   2.22 "));
        QCOMPARE(rig.nextMessage(), written(3, "   3.33 "));
        QVERIFY(waitForSetResults(rig, 1));
        const QJsonObject result = setResults(rig).first();
        QCOMPARE(result["request_id"].toString(), QString("p2"));
        QCOMPARE(result["name"].toString(), QString("2026-12-17 morning"));
        QVERIFY(result["ok"].toBool());
        QCOMPARE(result["refused"].toBool(true), false);
        const QJsonArray signs = result["signs"].toArray();
        QCOMPARE(ids(signs), (QList<int>{1, 2, 3}));
        for (const QJsonValue& sign : signs) {
            QVERIFY(sign["ok"].toBool());
            QCOMPARE(sign["job"].toString(), QString("send"));
            QCOMPARE(sign["verified"].toBool(true), false);
        }
        // Each sign's state as after a send of its own.
        QTRY_COMPARE_WITH_TIMEOUT(rig.lastState(2)["values"].toArray().first().toString(),
                                  QString("   2.22 "), 5000);
        const QList<AuditEntry> audit = AuditLog::read(rig.state.path() + "/balo/zarn.log");
        QCOMPARE(audit.size(), 3);
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(audit[i].signId, i + 1);
            QCOMPARE(audit[i].setName, QString("2026-12-17 morning"));
        }

        // The same request again: the earlier result, nothing written.
        QVERIFY(publishSet(rig, set));
        QVERIFY(waitForSetResults(rig, 2));
        QCOMPARE(setResults(rig)[1], result);
        QVERIFY(rig.command(1, "{\"op\":\"selftest\"}"));
        QCOMPARE(rig.nextMessage(), QByteArray("@@@@@@@@@@{D01,M=TVQ}{QT}{E}"));
    }

    // Killed after its first sign: the set is still in the journal and runs
    // again, whole, after the restart (at least once); one result follows.
    void aSetCutShortByAKillRunsAgainWholeAfterTheRestart()
    {
        GatewayRig rig;
        QVERIFY(rig.startGateway());
        QVERIFY(publishSet(rig, QStringLiteral("{\"op\":\"priceset\",\"request_id\":\"p5\",\"name\":\"cut\","
                                               "\"signs\":{\"1\":%1,\"2\":%1,\"3\":%1}}")
                                    .arg(sixValues("4.44"))));
        QCOMPARE(rig.nextMessage(), written(1, "   4.44 "));
        rig.gateway->kill9(); // within the pause before sign 2's message
        QVERIFY(setResults(rig).isEmpty());
        QVERIFY(rig.startGateway());
        QByteArray message;
        do // what reached the line before the kill, if anything, comes first
            message = rig.nextMessage();
        while (!message.isEmpty() && message != written(1, "   4.44 "));
        QCOMPARE(message, written(1, "   4.44 "));
        QCOMPARE(rig.nextMessage(), written(2, "   4.44 "));
        QCOMPARE(rig.nextMessage(), written(3, "   4.44 "));
        QVERIFY(waitForSetResults(rig, 1));
        QVERIFY(setResults(rig).first()["ok"].toBool());
        QCOMPARE(ids(setResults(rig).first()["signs"].toArray()), (QList<int>{1, 2, 3}));
    }

    // Taken, listed, the gateway killed; after its restart one set is
    // cancelled and the other runs at its time.
    void aScheduledSetRunsAtItsTimeAfterAKill()
    {
        GatewayRig rig;
        QVERIFY(rig.startGateway());
        const QDateTime local = QDateTime::currentDateTime().addMSecs(kAheadMs);
        const QDateTime at = local.toOffsetFromUtc(local.offsetFromUtc());
        const QString scheduled = QStringLiteral("{\"op\":\"priceset\",\"request_id\":\"%1\",\"name\":\"%1\","
                                                 "\"signs\":{\"1\":%2,\"2\":%2},\"at\":\"%3\"}");
        QVERIFY(publishSet(rig, scheduled.arg("p3", sixValues("1.00"), at.toString(Qt::ISODateWithMs))));
        QVERIFY(publishSet(rig, scheduled.arg("p4", sixValues("9.00"), at.toString(Qt::ISODateWithMs))));
        QVERIFY(waitForSetResults(rig, 2));
        for (const QJsonObject& accepted : setResults(rig)) {
            QVERIFY(accepted["ok"].toBool());
            QVERIFY(accepted["scheduled"].toBool());
        }
        QTRY_VERIFY_WITH_TIMEOUT(rig.watcher.payloadsOn(kSetSchedule).value(1).contains("\"name\":\"p4\""),
                                 kAheadMs);
        QVERIFY2(rig.watcher.payloadsOn(kSetSchedule)[1].startsWith(
                     "{\"pending\":[{\"request_id\":\"p3\",\"op\":\"priceset\",\"at\":"),
                 rig.watcher.payloadsOn(kSetSchedule)[1].constData());
        rig.gateway->kill9();
        QVERIFY(rig.startGateway());
        QVERIFY(publishSet(rig, "{\"op\":\"cancel\",\"request_id\":\"p4\"}"));
        QVERIFY(waitForSetResults(rig, 3));
        QCOMPARE(setResults(rig)[2]["op"].toString(), QString("cancel"));
        QVERIFY(setResults(rig)[2]["ok"].toBool());

        QCOMPARE(rig.nextMessage(kAheadMs + 10000), written(1, "   1.00 "));
        const qint64 off = at.msecsTo(QDateTime::currentDateTime());
        QVERIFY2(qAbs(off) <= kOnTimeMs, qPrintable(QString("%1 ms off its time").arg(off)));
        QCOMPARE(rig.nextMessage(), written(2, "   1.00 "));
        QVERIFY(waitForSetResults(rig, 4));
        const QJsonObject result = setResults(rig)[3];
        QCOMPARE(result["request_id"].toString(), QString("p3"));
        QVERIFY(result["ok"].toBool());
        QCOMPARE(ids(result["signs"].toArray()), (QList<int>{1, 2}));
        QTRY_COMPARE_WITH_TIMEOUT(rig.watcher.payloadsOn(kSetSchedule).last(), QByteArray("{\"pending\":[]}"),
                                  5000);
        QVERIFY(rig.command(1, "{\"op\":\"selftest\"}"));
        QCOMPARE(rig.nextMessage(), QByteArray("@@@@@@@@@@{D01,M=TVQ}{QT}{E}")); // p4 never ran
    }
    // Yesterday's set, and today's scheduled for tomorrow, are refused by the
    // gateway's own clock; "any_date" lets yesterday's go out.
    void aSetWhoseDateHasPassedIsRefusedUnlessAnyDate()
    {
        GatewayRig rig;
        QVERIFY(rig.startGateway());
        const QDate today = QDate::currentDate();
        const QString dated = QStringLiteral("{\"op\":\"priceset\",\"request_id\":\"%1\",\"name\":\"n\","
                                             "\"date\":\"%2\",%3\"signs\":{\"1\":%4}}");
        const QString yesterday = today.addDays(-1).toString(Qt::ISODate);
        const QDateTime tomorrow = QDateTime(today.addDays(1), QTime(6, 0));
        const QString at = tomorrow.toOffsetFromUtc(tomorrow.offsetFromUtc()).toString(Qt::ISODate);
        QVERIFY(publishSet(rig, dated.arg("late", yesterday, QString(), sixValues("1.00"))));
        QVERIFY(publishSet(rig, dated.arg("later", today.toString(Qt::ISODate),
                                          QStringLiteral("\"at\":\"%1\",").arg(at), sixValues("1.00"))));
        QVERIFY(publishSet(rig, dated.arg("any", yesterday, "\"any_date\":true,", sixValues("7.00"))));
        QCOMPARE(rig.nextMessage(), written(1, "   7.00 ")); // the first and only bytes on the line
        QVERIFY(waitForSetResults(rig, 3));
        const QList<QJsonObject> results = setResults(rig);
        QCOMPARE(results[0]["refused"].toBool(), true);
        QCOMPARE(results[0]["error"].toString(),
                 QStringLiteral("its date %1 has passed (today is %2), nothing written; \"any_date\": true "
                                "sends it all the same")
                     .arg(yesterday, today.toString(Qt::ISODate)));
        QCOMPARE(results[0]["signs"][0]["error"].toString(),
                 QString("not written: the set's date has passed"));
        QCOMPARE(results[1]["refused"].toBool(), true);
        QVERIFY2(results[1]["error"].toString().contains("will have passed when it runs, on "
                                                         + tomorrow.date().toString(Qt::ISODate)),
                 qPrintable(results[1]["error"].toString()));
        QVERIFY2(results[2]["ok"].toBool(), qPrintable(results[2]["error"].toString()));
    }

    // The board plans a set at every site first: the dry run answers each
    // sign's plan and leaves no trace, so the same request_id then runs.
    void aDryRunAnswersThePlanAndLeavesNothingBehind()
    {
        GatewayRig rig;
        const QString guards = writeGuards(rig.state, "[s1/2]\nline1.max = 9.999\n");
        QVERIFY(rig.startGateway({"--guards", guards}));
        const QString refused = QStringLiteral("{\"op\":\"priceset\",\"request_id\":\"d1\",\"name\":\"n\","
                                               "\"dry_run\":true,\"signs\":{\"1\":[\"1.5\"],\"2\":[\"19.99\"]}}");
        const QString good = QStringLiteral("{\"op\":\"priceset\",\"request_id\":\"d2\",\"name\":\"n\",%1"
                                            "\"signs\":{\"1\":%2,\"2\":%2}}");
        QVERIFY(publishSet(rig, refused));
        QVERIFY(publishSet(rig, good.arg("\"dry_run\":true,", sixValues("1.5"))));
        QVERIFY(waitForSetResults(rig, 2));
        const QJsonObject no = setResults(rig)[0];
        QCOMPARE(no["dry_run"].toBool(), true);
        QCOMPARE(no["ok"].toBool(true), false);
        QCOMPARE(no["refused"].toBool(), true);
        QVERIFY2(no["signs"][1]["error"].toString().contains("above the maximum 9.999"),
                 qPrintable(no["signs"][1]["error"].toString()));
        QVERIFY2(no["error"].toString().contains("sign 02"), qPrintable(no["error"].toString()));
        const QJsonObject yes = setResults(rig)[1];
        QCOMPARE(yes["dry_run"].toBool(), true);
        QVERIFY2(yes["ok"].toBool(), qPrintable(yes["error"].toString()));
        QCOMPARE(yes["signs"][0]["values"][0].toString(), QString("   1.5 ")); // as it would go out

        QVERIFY(publishSet(rig, good.arg(QString(), sixValues("1.5"))));
        QCOMPARE(rig.nextMessage(), written(1, "   1.5  ")); // the first bytes on the line
        QCOMPARE(rig.nextMessage(), written(2, "   1.5  "));
        QVERIFY(waitForSetResults(rig, 3));
        QVERIFY(!setResults(rig)[2].contains("dry_run"));
        QVERIFY2(setResults(rig)[2]["ok"].toBool(), qPrintable(setResults(rig)[2]["error"].toString()));
    }

    // IDs 1 to 3 asked in turn with a short wait; only 2 answers. Its state is
    // published as after a fetch, and the next job has its usual wait again.
    void aScanFindsTheSignsThatAnswer()
    {
        GatewayRig rig;
        QVERIFY(rig.startGateway({"--ids", "1-3"}));
        QVERIFY(publishSet(rig, "{\"op\":\"scan\",\"request_id\":\"s1\"}"));
        QCOMPARE(rig.nextMessage(), QByteArray("@@@@@@@@@@{D01,M=TVQ}{US}{E}"));
        QCOMPARE(rig.nextMessage(), QByteArray("@@@@@@@@@@{D02,M=TVQ}{US}{E}"));
        rig.sign->write(systemDataReply(QStringList(6, "1.50"), QStringList(6, "8.888")));
        QCOMPARE(rig.nextMessage(), QByteArray("@@@@@@@@@@{D03,M=TVQ}{US}{E}"));
        QVERIFY(waitForSetResults(rig, 1));
        const QJsonObject result = setResults(rig).first();
        QCOMPARE(result["op"].toString(), QString("scan"));
        QVERIFY2(result["ok"].toBool(), qPrintable(result["error"].toString()));
        QCOMPARE(result["found"].toArray(), QJsonArray{2});
        QCOMPARE(result["message"].toString(), QString("1 of 3 Sign IDs answer"));
        QCOMPARE(rig.lastState(2)["source"].toString(), QString("fetch"));
        QCOMPARE(rig.lastState(2)["formats"][0].toString(), QString("8.888   "));

        // Past the scan's one second: a fetch waits its 8 s again.
        QVERIFY(rig.command(1, "{\"op\":\"fetch\",\"request_id\":\"f\"}"));
        QCOMPARE(rig.nextMessage(), QByteArray("@@@@@@@@@@{D01,M=TVQ}{US}{E}"));
        QTest::qWait(1500);
        rig.sign->write(systemDataReply(QStringList(6, "1.00"), QStringList(6, "8888.88")));
        QVERIFY(rig.waitForResults(1, 1));
        QVERIFY2(rig.results(1).first()["ok"].toBool(), qPrintable(rig.results(1).first()["error"].toString()));

        QVERIFY(publishSet(rig, "{\"op\":\"scan\",\"request_id\":\"s2\",\"ids\":[3,7]}"));
        QVERIFY(waitForSetResults(rig, 2));
        QCOMPARE(setResults(rig)[1]["ok"].toBool(true), false);
        QCOMPARE(setResults(rig)[1]["error"].toString(), QString("sign 07: Sign ID 7 is not served by this gateway"));
    }
};

QTEST_GUILESS_MAIN(TestZarndPriceSet)
#include "tst_zarnd_priceset.moc"

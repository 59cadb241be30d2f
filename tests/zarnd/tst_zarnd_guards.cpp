// Price guards end to end: a real mosquitto, the zarnd program with --guards and
// the sign line on a pseudo-terminal that this test plays. A value outside its
// guard is refused and never reaches the line; "force" sends it and the audit
// log says so; a scheduled send is guarded again when it runs, against what the
// sign last showed, which the gateway keeps over a restart.

#include "auditlog.h"
#include "gateway_rig.h"
#include "gatewayfixture.h"
#include "guards.h"

#include <QFile>
#include <QJsonArray>

namespace {

const QByteArray kHeader5 = "@@@@@@@@@@{D05,M=TVQ}";
const QByteArray kOtherLines = "{N2,   2.   }{N3,   3.   }{N4,   4.   }{N5,   5.   }{N6,   6.   }{E}";

// A send of every line, so that none is kept and no reply is asked for.
QByteArray send(const QString& requestId, const QString& line1, const QString& extra = {})
{
    return QStringLiteral("{\"op\":\"send\",\"values\":[\"%1\",\"2\",\"3\",\"4\",\"5\",\"6\"],"
                          "\"request_id\":\"%2\"%3}")
        .arg(line1, requestId, extra)
        .toUtf8();
}

QJsonObject resultOf(GatewayRig& rig, const QString& requestId)
{
    for (const QJsonObject& result : rig.results(5))
        if (result["request_id"].toString() == requestId && !result.contains("scheduled"))
            return result;
    return {};
}

bool waitForResultOf(GatewayRig& rig, const QString& requestId, int timeoutMs = 15000)
{
    return QTest::qWaitFor([&] { return !resultOf(rig, requestId).isEmpty(); }, timeoutMs);
}

} // namespace

class TestZarndGuards : public QObject {
    Q_OBJECT
private slots:
    void aValueOutsideItsGuardIsRefusedAndForceSendsIt()
    {
        GatewayRig rig;
        const QString guards = writeGuards(rig.state, "[*/*]\nline1.min = 0.5\nline1.max = 9.999\n");
        QVERIFY(rig.startGateway({"--guards", guards}));
        const QString breach =
            QStringLiteral("line 1: 19.99 is above the maximum 9.999 (guard line1.max in [*/*], %1 line 3)")
                .arg(guards);

        QVERIFY(rig.command(5, send("typo", "19.99")));
        QVERIFY(waitForResultOf(rig, "typo"));
        QCOMPARE(resultOf(rig, "typo")["ok"].toBool(true), false);
        QCOMPARE(resultOf(rig, "typo")["error"].toString(), breach);

        QVERIFY(rig.forcedCommand(5, send("meant", "19.99", ",\"force\":true,\"by\":\"alice\"")));
        // The first message on the line: the refused send wrote nothing.
        QCOMPARE(rig.nextMessage(), kHeader5 + "{N1,  19.99 }" + kOtherLines);
        QVERIFY(waitForResultOf(rig, "meant"));
        const QJsonObject forced = resultOf(rig, "meant");
        QVERIFY(forced["ok"].toBool());
        QCOMPARE(forced["forced"].toArray(), QJsonArray{breach});
        const QList<AuditEntry> audit = AuditLog::read(rig.state.path() + "/balo/zarn.log");
        QCOMPARE(audit.size(), 1);
        QCOMPARE(audit.first().program, QString("zarnd"));
        QCOMPARE(audit.first().outcome, QStringLiteral("written (forced: %1)").arg(breach));
        QCOMPARE(audit.first().by, QString("alice")); // who asked, as the command said
        QVERIFY(rig.gateway->log().contains("refused: " + breach.toUtf8()));
    }

    // A forced typo undone, by a send and by a price set: the change guard lets
    // the value the sign showed before pass, and each answer says why.
    void anUndoneForcedTypoPassesTheChangeGuardAndTheResultSaysWhy()
    {
        GatewayRig rig;
        const QString guards = writeGuards(rig.state, "[s1/5]\nline1.maxchange = 10\n");
        QVERIFY(rig.startGateway({"--guards", guards}));
        const QString note = QStringLiteral("line 1: 1.00 puts back what the sign showed before the forced "
                                            "10.00, so the change guard lets it pass");
        const auto typo = [&](const QString& requestId) {
            QVERIFY(rig.forcedCommand(5, send(requestId, "10.00", ",\"force\":true")));
            QCOMPARE(rig.nextMessage(), kHeader5 + "{N1,  10.00 }" + kOtherLines);
            QVERIFY(waitForResultOf(rig, requestId));
            QVERIFY(!resultOf(rig, requestId).contains("notes"));
        };
        QVERIFY(rig.command(5, send("before", "1.00")));
        QCOMPARE(rig.nextMessage(), kHeader5 + "{N1,   1.00 }" + kOtherLines);
        typo("typo1");
        QVERIFY(rig.command(5, send("undo", "1.00")));
        QCOMPARE(rig.nextMessage(), kHeader5 + "{N1,   1.00 }" + kOtherLines);
        QVERIFY(waitForResultOf(rig, "undo"));
        QCOMPARE(resultOf(rig, "undo")["notes"].toArray(), QJsonArray{note});

        typo("typo2");
        QVERIFY(rig.broker.publish(
            "balo/s1/priceset/cmd",
            "{\"op\":\"priceset\",\"name\":\"undo\",\"signs\":{\"5\":[\"1.00\",\"2\",\"3\","
            "\"4\",\"5\",\"6\"]}}"));
        QCOMPARE(rig.nextMessage(), kHeader5 + "{N1,   1.00 }" + kOtherLines);
        QVERIFY(
            QTest::qWaitFor([&] { return !rig.watcher.payloadsOn("balo/s1/priceset/result").isEmpty(); }));
        const QJsonObject set =
            QJsonDocument::fromJson(rig.watcher.payloadsOn("balo/s1/priceset/result").first()).object();
        QCOMPARE(set["signs"][0]["notes"].toArray(), QJsonArray{note});
    }

    // Accepted at 5 % from the last value; by its time another send has moved
    // the sign, and the gateway has been killed and started again in between.
    void aScheduledSendIsGuardedAgainWhenItRunsAgainstTheSignsLastValue()
    {
        GatewayRig rig;
        const QString guards = writeGuards(rig.state, "[s1/5]\nline1.maxchange = 10\n");
        QVERIFY(rig.startGateway({"--guards", guards}));
        QVERIFY(rig.command(5, send("now", "1.00")));
        QCOMPARE(rig.nextMessage(), kHeader5 + "{N1,   1.00 }" + kOtherLines);
        QVERIFY(waitForResultOf(rig, "now"));

        const QDateTime local = QDateTime::currentDateTime().addSecs(6);
        const QDateTime at = local.toOffsetFromUtc(local.offsetFromUtc());
        QVERIFY(rig.command(5, send("later", "1.05", ",\"at\":\"" + at.toString(Qt::ISODateWithMs) + "\"")));
        QVERIFY(rig.waitForResults(5, 2));
        QCOMPARE(rig.results(5)[1]["scheduled"].toBool(), true);
        QCOMPARE(rig.results(5)[1]["ok"].toBool(), true);

        QVERIFY(rig.command(5, send("cut", "0.95")));
        QCOMPARE(rig.nextMessage(), kHeader5 + "{N1,   0.95 }" + kOtherLines);
        QVERIFY(waitForResultOf(rig, "cut"));
        rig.gateway->kill9();
        QVERIFY(rig.startGateway({"--guards", guards}));

        QVERIFY(waitForResultOf(rig, "later", 30000));
        const QJsonObject refused = resultOf(rig, "later");
        QCOMPARE(refused["ok"].toBool(true), false);
        const QString error = refused["error"].toString();
        QVERIFY2(error.startsWith("line 1: 1.05 changes 10.5 % from 0.95, which the sign last showed (send, ")
                     && error.endsWith(
                         QStringLiteral("more than 10 % (guard line1.maxchange in [s1/5], %1 line 2)")
                             .arg(guards)),
                 qPrintable(error));
        QVERIFY(rig.command(5, "{\"op\":\"selftest\"}"));
        QCOMPARE(rig.nextMessage(), kHeader5 + "{QT}{E}"); // nothing went out for "later"
    }

    void aGuardFileWithErrorsRefusesEverySendAndAMissingOneIsNoStart()
    {
        GatewayRig rig;
        const QString guards = writeGuards(rig.state, "[*/*]\nline1.max = 9,99\n");
        QVERIFY(rig.startGateway({"--guards", guards}));
        QVERIFY(rig.forcedCommand(5, send("any", "1.00", ",\"force\":true")));
        QVERIFY(waitForResultOf(rig, "any"));
        QVERIFY2(
            resultOf(rig, "any")["error"].toString().startsWith(
                "the guard file has errors, so nothing is sent until it is mended: " + guards + " line 2"),
            qPrintable(resultOf(rig, "any")["error"].toString()));
        QVERIFY(rig.command(5, "{\"op\":\"selftest\"}"));
        QCOMPARE(rig.nextMessage(), kHeader5 + "{QT}{E}");

        GatewayProcess missing(rig.gatewayArguments({"--guards", rig.state.path() + "/none.conf"}),
                               rig.state.path());
        QVERIFY(missing.process().waitForFinished(10000));
        QCOMPARE(missing.process().exitCode(), 2);
        QVERIFY(
            missing.log().contains("--guards: " + rig.state.path().toUtf8() + "/none.conf does not exist"));
    }

    // A guard file moved away guards nothing, though someone meant it to: it
    // refuses sends as an unreadable one does, until it is back. Other jobs go on.
    void aGuardFileThatWasThereAndIsGoneRefusesSends()
    {
        GatewayFixture f;
        QTemporaryDir dir;
        const QString guards = writeGuards(dir, "[*/*]\nline1.max = 5\n");
        f.gateway.setGuardsFile(guards);
        auto sendLine1 = [&f](const QString& id, const QString& value) {
            f.command(5, send(id, value));
            return QTest::qWaitFor(
                [&] { return f.results(5).size() && f.results(5).last()["request_id"] == id; });
        };
        QVERIFY(sendLine1("there", "4.99"));
        QVERIFY(f.results(5).last()["ok"].toBool());
        QVERIFY(QFile::rename(guards, guards + ".moved"));
        QVERIFY(sendLine1("gone", "9.99"));
        QCOMPARE(f.results(5).last()["error"].toString(),
                 "the guard file has errors, so nothing is sent until it is mended: " + guards
                     + ": was there and is gone; put it back");
        f.command(5, "{\"op\":\"selftest\"}");
        QVERIFY(f.waitIdle());
        QVERIFY(QFile::rename(guards + ".moved", guards));
        QVERIFY(sendLine1("back", "4.98"));
        QVERIFY(f.results(5).last()["ok"].toBool());
        QCOMPARE(f.line.messages.size(), 3);
        QVERIFY(f.line.messages[1].endsWith("{QT}{E}"));
        QVERIFY(f.log.join('\n').contains("guards: " + guards + " was there and is gone"));
        QVERIFY(f.log.join('\n').contains("guards: " + guards + " is back"));
    }

    void theShippedExampleHasNoErrors()
    {
        const QString path = QFINDTESTDATA("../../zarnd/app/guards.conf.example");
        QVERIFY(!path.isEmpty());
        const Guards example = Guards::load(path);
        QVERIFY(!example.isEmpty());
        QCOMPARE(example.errors(), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestZarndGuards)
#include "tst_zarnd_guards.moc"

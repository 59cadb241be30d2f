// The zarnd program end to end: a real mosquitto on a loopback port, the sign
// line on a pseudo-terminal that this test plays, and commands published with
// mosquitto_pub. What each command puts on the line is checked byte for byte:
// each op, a fetch and the kept lines of a send, a send that follows the
// formats the fetch finds, and the refusals that leave the line silent.

#include "gateway_rig.h"

#include <QJsonArray>
#include <QRegularExpression>

namespace {

const QByteArray kHeader5 = "@@@@@@@@@@{D05,M=TVQ}";
// ZARN.INI's formats as the retained state shows them: as the sign keeps them.
const QStringList kDefaultFormats(6, "8888.88 ");

QJsonArray texts(const QStringList& list)
{
    QJsonArray array;
    for (const QString& text : list)
        array.append(text);
    return array;
}

} // namespace

class TestZarndJobs : public QObject {
    Q_OBJECT
private slots:
    void eachOpPutsItsExactBytesOnTheLine()
    {
        GatewayRig rig;
        QVERIFY(rig.startGateway());

        struct Case {
            QByteArray command;
            QByteArray onLine;
        };
        const QList<Case> cases = {
            {"{\"op\":\"send\",\"values\":[\"1.23\",\"12.5\",\"\",\"0\",\"9999.99\",\"7\"],\"request_id\":"
             "\"s\"}",
             kHeader5 + "{N1,   1.23 }{N2,  12.5  }{N3,    .   }{N4,   0.   }{N5,9999.99 }{N6,   7.   }{E}"},
            {"{\"op\":\"dim\",\"auto\":[1,4]}", kHeader5 + "{S DM=A,1,4}{E}"},
            {"{\"op\":\"dim\",\"level\":5}", kHeader5 + "{S DM=M,5}{E}"},
            {"{\"op\":\"formats\",\"formats\":[\"88.88\",\"888888888\"]}",
             kHeader5 + "{F1,88.88   }{F2,888888888}{F3,8888.88 }{F4,8888.88 }{F5,8888.88 }{F6,8888.88 }{E}"},
            {"{\"op\":\"selftest\"}", kHeader5 + "{QT}{E}"},
        };
        for (const Case& c : cases) {
            QVERIFY(rig.command(5, c.command));
            QCOMPARE(rig.nextMessage(), c.onLine);
        }
        QVERIFY(rig.waitForResults(5, cases.size()));
        const QList<QJsonObject> results = rig.results(5);
        const QStringList ops = {"send", "dim", "dim", "formats", "selftest"};
        for (int i = 0; i < cases.size(); ++i) {
            QCOMPARE(results[i]["op"].toString(), ops[i]);
            QVERIFY(results[i]["ok"].toBool());
            QCOMPARE(results[i]["message"].toString().toLatin1(), cases[i].onLine);
            QVERIFY(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)$")
                        .match(results[i]["time"].toString())
                        .hasMatch());
            QVERIFY(!results[i].contains("error"));
        }
        QCOMPARE(results[0]["request_id"].toString(), QString("s"));
        QVERIFY(!results[1].contains("request_id"));

        // The send's state, then the formats job's: each what the sign shows as far as known.
        const QList<QByteArray> states = rig.watcher.payloadsOn("balo/s1/sign/5/state");
        QCOMPARE(states.size(), 2);
        QCOMPARE(QJsonDocument::fromJson(states.last()).object()["source"].toString(), QString("formats"));
        QCOMPARE(QJsonDocument::fromJson(states.last()).object()["formats"].toArray()[0].toString(),
                 QString("88.88   "));
        const QJsonObject state = QJsonDocument::fromJson(states.first()).object();
        QCOMPARE(state["source"].toString(), QString("send"));
        QCOMPARE(state["values"].toArray(),
                 texts({"   1.23 ", "  12.5  ", "    .   ", "   0.   ", "9999.99 ", "   7.   "}));
        QCOMPARE(state["formats"].toArray(), texts(kDefaultFormats));
        // Retained: a subscriber that comes after the command has run (the board,
        // a late client) gets the last state at once.
        TopicWatcher late(rig.broker, "balo/s1/sign/5/state");
        QTRY_VERIFY_WITH_TIMEOUT(!late.payloadsOn("balo/s1/sign/5/state").isEmpty(), 10000);
        QCOMPARE(late.payloadsOn("balo/s1/sign/5/state").last(), states.last());

        // Every message went to the audit log as written.
        QFile audit(rig.state.path() + "/balo/zarn.log");
        QVERIFY(audit.open(QIODevice::ReadOnly));
        const QByteArray log = audit.readAll();
        QCOMPARE(log.count("\tzarnd\tCOM1\t"), cases.size());
        QVERIFY(log.contains("{S DM=M,5}{E}"));
    }

    void fetchAnswersWithTheSignsDataAndKeptLinesAreResentAsShown()
    {
        GatewayRig rig;
        QVERIFY(rig.startGateway());
        const QStringList shown = {"  1.11  ", "  22.2  ", "   333. ", "abc     ", "    .   ", "   6.06 "};
        const QStringList formats = {"8888.88 ", "88.88   ", "8888.88 ", "        ", "8888.88 ", "8888.88 "};
        const QByteArray reply = systemDataReply(shown, formats);

        QVERIFY(rig.command(5, "{\"op\":\"fetch\",\"request_id\":\"f\"}"));
        QCOMPARE(rig.nextMessage(), kHeader5 + "{US}{E}");
        rig.sign->write(reply);
        QVERIFY(rig.waitForResults(5, 1));
        QJsonObject fetched = rig.results(5).last();
        QVERIFY(fetched["ok"].toBool());
        QCOMPARE(fetched["values"].toArray(), texts(shown));
        QCOMPARE(fetched["formats"].toArray(), texts(formats));
        // The state goes out right after the result.
        QTRY_COMPARE(rig.lastState(5)["source"].toString(), QString("fetch"));
        QCOMPARE(rig.lastState(5)["values"].toArray(), texts(shown));

        // Line 2 now has the sign's own format 88.88; the null lines and those not
        // given keep what the sign shows, asked for again just before the send.
        QVERIFY(rig.command(5, "{\"op\":\"send\",\"values\":[null,\"3.5\",null],\"request_id\":\"k\"}"));
        QCOMPARE(rig.nextMessage(), kHeader5 + "{US}{E}");
        rig.sign->write(reply);
        QCOMPARE(rig.nextMessage(),
                 kHeader5
                     + "{N1,  1.11  }{N2, 3.5    }{N3,   333. }{N4,abc     }{N5,    .   }{N6,   6.06 }{E}");
        QVERIFY(rig.waitForResults(5, 2));
        QVERIFY(rig.results(5).last()["ok"].toBool());
        QTRY_COMPARE(rig.lastState(5)["values"].toArray(),
                     texts({"  1.11  ", " 3.5    ", "   333. ", "abc     ", "    .   ", "   6.06 "}));

        // A verify that reads something else fails and names the lines.
        QVERIFY(rig.command(
            5, "{\"op\":\"send\",\"values\":[\"1.11\",\"3.5\",\"333\",\"\",\"\",\"6.06\"],\"verify\":true}"));
        rig.nextMessage();
        QCOMPARE(rig.nextMessage(), kHeader5 + "{US}{E}");
        rig.sign->write(reply);
        QVERIFY(rig.waitForResults(5, 3));
        const QJsonObject verified = rig.results(5).last();
        QVERIFY(!verified["ok"].toBool());
        QCOMPARE(verified["verified"].toBool(true), false);
        QVERIFY(!verified["error"].toString().isEmpty());
    }

    // The fetch for a kept line finds other formats than the values were
    // fitted to: a value they cannot hold is refused with nothing written, one
    // they can is fitted to them; the state shows the sign's formats at once.
    void aSendFollowsTheFormatsTheFetchFinds()
    {
        GatewayRig rig;
        QVERIFY(rig.startGateway()); // ZARN.INI's 8888.88 for every line
        const QStringList values = {"  12.5  ", " 1.5    ", "", "", "", ""};
        QStringList formats = kDefaultFormats;
        formats[0] = "8.888";

        QVERIFY(rig.command(5, "{\"op\":\"send\",\"values\":[\"12.5\",null],\"request_id\":\"unfit\"}"));
        QCOMPARE(rig.nextMessage(), kHeader5 + "{US}{E}");
        rig.sign->write(systemDataReply(values, formats));
        QVERIFY(rig.waitForResults(5, 1));
        const QJsonObject refused = rig.results(5).last();
        QCOMPARE(refused["ok"].toBool(true), false);
        const QString error = refused["error"].toString();
        QVERIFY2(error.startsWith("line 1: \"12.5\" does not fit the format \"8.888   \"")
                     && error.contains("line 1 has 8.888 now, not 8888.88"),
                 qPrintable(error));
        QVERIFY(!refused.contains("message"));
        QTRY_COMPARE(rig.lastState(5)["formats"].toArray().first().toString(), QString("8.888   "));
        QVERIFY(rig.command(5, "{\"op\":\"selftest\"}"));
        QCOMPARE(rig.nextMessage(), kHeader5 + "{QT}{E}");

        formats[0] = "8888.88"; // planned for 8.888, but the sign is back at 8888.88
        QVERIFY(rig.command(5, "{\"op\":\"send\",\"values\":[\"1.5\",null],\"request_id\":\"refit\"}"));
        QCOMPARE(rig.nextMessage(), kHeader5 + "{US}{E}");
        rig.sign->write(systemDataReply(values, formats));
        QCOMPARE(rig.nextMessage(),
                 kHeader5
                     + "{N1,   1.5  }{N2, 1.5    }{N3,        }{N4,        }{N5,        }{N6,        }{E}");
        QVERIFY(rig.waitForResults(5, 3));
        const QJsonObject refit = rig.results(5).last();
        QVERIFY2(refit["ok"].toBool(), refit["error"].toString().toUtf8());
        QCOMPARE(refit["refitted"].toArray(), QJsonArray{1});
    }

    void refusalsAnswerAndLeaveTheLineSilent()
    {
        GatewayRig rig;
        QVERIFY(rig.startGateway({"--ids", "5,7"}));
        struct Refusal {
            int id;
            QByteArray payload;
            QString error;
        };
        const QList<Refusal> refusals = {
            {5, "{\"op\":\"send\",\"values\":[", "not valid JSON"},
            {5, "{\"op\":\"reboot\"}", "unknown op"},
            {5, "{\"op\":\"dim\",\"request_id\":\"d\"}", "either \"auto\""},
            {5, "{\"op\":\"dim\",\"level\":\"3\"}", "level must be a whole number"},
            // What the parser takes as well formed, the job planner refuses in its own words.
            {5, "{\"op\":\"dim\",\"level\":0}", "fixed level 0 is outside 1 to 5"},
            {5, "{\"op\":\"dim\",\"auto\":[1,6]}", "night level 6 is outside 1 to 5"},
            {5, "{\"op\":\"send\",\"values\":[null,\"1}{QT\"]}", "Line 2 holds \"{\" or \"}\""},
            {5, "{\"op\":\"send\",\"values\":[\"12345\"]}", "12345"},
            {5, "{\"op\":\"send\",\"values\":[\"1.2a\"]}", "1.2a"},
            {5, "{\"op\":\"send\",\"values\":[\"1.234\"]}", "1.234"},
            {5, "{\"op\":\"formats\",\"formats\":[\"88x8\"]}", "not a Display format"},
            {6, "{\"op\":\"selftest\"}", "not served"},
            {5, "{\"op\":\"fetch\"" + QByteArray(4100, ' ') + "}", "at most 4096"},
        };
        for (const Refusal& refusal : refusals)
            QVERIFY(rig.command(refusal.id, refusal.payload));
        // Commands are taken in order: once this one is on the line, every refusal before it has been
        // handled.
        QVERIFY(rig.command(7, "{\"op\":\"selftest\"}"));
        QCOMPARE(rig.nextMessage(), QByteArray("@@@@@@@@@@{D07,M=TVQ}{QT}{E}"));
        QVERIFY(rig.pending.isEmpty());

        QList<QJsonObject> answers = rig.results(5) + rig.results(6);
        QCOMPARE(answers.size(), refusals.size());
        for (const Refusal& refusal : refusals) {
            const bool found = std::any_of(answers.begin(), answers.end(), [&](const QJsonObject& answer) {
                return !answer["ok"].toBool(true) && answer["error"].toString().contains(refusal.error);
            });
            QVERIFY2(found, qPrintable(refusal.error));
        }
        QVERIFY(rig.watcher.payloadsOn("balo/s1/sign/5/state").isEmpty());
        QCOMPARE(rig.gateway->log().count(" refused: "), refusals.size());
    }
};

QTEST_GUILESS_MAIN(TestZarndJobs)
#include "tst_zarnd_jobs.moc"

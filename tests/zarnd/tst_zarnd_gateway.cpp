// The zarnd program end to end: a real mosquitto on a loopback port, the sign
// line on a pseudo-terminal that this test plays, and commands published with
// mosquitto_pub. What goes on the line is checked byte for byte.

#include "gateway_rig.h"
#include "options.h"
#include "scopedenv.h"

#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>

#include <sys/stat.h>

namespace {

// The bytes that open a message to sign 5. The two digits after D are the sign's id: the refusal
// test expects the same header with D07 for sign 7. An expected message in the slots below is this
// header, the job's own blocks and a closing {E}.
const QByteArray kHeader5 = "@@@@@@@@@@{D05,M=TVQ}";
// ZARN.INI's formats as the retained state shows them: as the sign keeps them.
const QStringList kDefaultFormats(6, "8888.88 ");

// Builds the JSON array that a result or state is compared with as a whole, so the number of
// lines, their order and the padding blanks in each text all count.
QJsonArray texts(const QStringList& list)
{
    QJsonArray array;
    for (const QString& text : list)
        array.append(text);
    return array;
}

} // namespace

// The slots on options call GatewayOptions in this process and start no gateway. The others each
// build their own GatewayRig, publish through rig.command, read the line with nextMessage and the
// answers with waitForResults and results. The rig's watcher outlives the gateway process, so the
// counts given to waitForResults run on over a restart: one result before it and one after it make
// two. To show that something did not run, a slot sends a selftest behind it and checks that {QT}
// is the next message on the line.
class TestZarndGateway : public QObject {
    Q_OBJECT
private slots:
    // The rows hold one command line each. The error column is a fragment of the message, not its
    // full text, so a message may be reworded around it; an accepted command line has an empty
    // one.
    void options_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("error"); // empty: accepted
        QTest::newRow("minimal") << QStringList{"--site", "s1"} << "";
        QTest::newRow("all line options") << QStringList{"--site", "s1",    "--port",  "2",      "--speed",
                                                         "9600",   "--ids", "1,4,7-9", "--dial", "5551234"}
                                          << "";
        QTest::newRow("no site") << QStringList{"--ids", "1"} << "--site is required";
        QTest::newRow("site with a wildcard") << QStringList{"--site", "s+1"} << "may not hold";
        QTest::newRow("password on the command line")
            << QStringList{"--site", "s1", "--password", "x"} << "--password-file";
        QTest::newRow("password in the broker URL")
            << QStringList{"--site", "s1", "--broker", "mqtt://u:p@h"} << "--username";
        QTest::newRow("cafile without TLS")
            << QStringList{"--site", "s1", "--cafile", "/etc/ca.pem"} << "mqtts://";
        QTest::newRow("port 5") << QStringList{"--site", "s1", "--port", "5"} << "--port takes 1 to 4";
        QTest::newRow("odd speed") << QStringList{"--site", "s1", "--speed", "1000"} << "--speed";
        QTest::newRow("ids counting down") << QStringList{"--site", "s1", "--ids", "7-3"} << "7-3";
        QTest::newRow("unknown option") << QStringList{"--site", "s1", "--verbose"} << "unknown option";
        QTest::newRow("state dir") << QStringList{"--site", "s1", "--state-dir", "/var/lib/x"} << "";
        // Written with "=" and nothing after it, the option is present with an empty value. That
        // has to be refused, not taken as the option left out, which would quietly select the
        // default directory.
        QTest::newRow("empty state dir")
            << QStringList{"--site", "s1", "--state-dir="} << "--state-dir needs";
        QTest::newRow("queue limits")
            << QStringList{"--site", "s1", "--max-queue", "5", "--max-age", "600"} << "";
        QTest::newRow("queue of 0") << QStringList{"--site", "s1", "--max-queue", "0"}
                                    << "--max-queue takes a whole number from 1";
        QTest::newRow("age not a number")
            << QStringList{"--site", "s1", "--max-age", "1h"} << "--max-age takes a whole number from 1";
        QTest::newRow("metrics on loopback") << QStringList{"--site", "s1", "--metrics", "127.0.0.1:9464"} << "";
        QTest::newRow("metrics on every address")
            << QStringList{"--site", "s1", "--metrics", "0.0.0.0:9464"} << "--metrics-allow-remote";
        // The flag stands before the option it qualifies, so the check on the address cannot be
        // made while the arguments are still being read from left to right.
        QTest::newRow("metrics allowed remote, flag first")
            << QStringList{"--site", "s1", "--metrics-allow-remote", "--metrics", "0.0.0.0:9464"} << "";
        QTest::newRow("remote without metrics")
            << QStringList{"--site", "s1", "--metrics-allow-remote"} << "needs --metrics";
        QTest::newRow("metrics without a port") << QStringList{"--site", "s1", "--metrics", "127.0.0.1"}
                                                << "is not ADDRESS:PORT";
        // Parsing already reads the password file, so a missing one stops the program at its
        // options, with the path in the message, and not later at the broker.
        QTest::newRow("missing password file")
            << QStringList{"--site", "s1", "--username", "u", "--password-file", "/nonexistent"}
            << "/nonexistent";
    }
    void options()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, error);
        QString why;
        const std::optional<GatewayOptions> options = GatewayOptions::parse(arguments, &why);
        // The expected fragment also says which outcome is wanted: parse must return options
        // exactly when it is empty.
        QCOMPARE(options.has_value(), error.isEmpty());
        // Every string contains the empty one, so for an accepted row this holds whatever the
        // message is; the comparison above is what tests those rows.
        QVERIFY2(why.contains(error), qPrintable(why));
    }

    // As ssh with a private key: a password file the group or others may
    // read or write is refused. A password that would cross the network
    // unencrypted is warned about.
    void passwordFileModeAndPlainBroker_data()
    {
        // The mode is kept as an int, written in octal in the rows, and is cast to mode_t where
        // chmod takes it.
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("broker");
        QTest::addColumn<QString>("error");   // empty: accepted
        QTest::addColumn<QString>("warning"); // empty: none
        QTest::newRow("owner only, mqtts") << 0600 << "mqtts://broker.example"
                                           << ""
                                           << "";
        // Mode 0400 shows that the owner need not have write access. The warning comes from the
        // broker's URL: plain mqtt to another host, where the row below it uses the loopback
        // address and expects none.
        QTest::newRow("owner only, plain mqtt") << 0400 << "mqtt://broker.example"
                                                << ""
                                                << "unencrypted";
        QTest::newRow("owner only, plain mqtt on this machine") << 0600 << "mqtt://127.0.0.1"
                                                                << ""
                                                                << "";
        QTest::newRow("group may read") << 0640 << "mqtts://broker.example"
                                        << "(mode 0640)"
                                        << "";
        QTest::newRow("others may read") << 0604 << "mqtts://broker.example"
                                         << "chmod 600"
                                         << "";
        QTest::newRow("group may write") << 0620 << "mqtts://broker.example"
                                         << "open to other users"
                                         << "";
    }
    void passwordFileModeAndPlainBroker()
    {
        QFETCH(int, mode);
        QFETCH(QString, broker);
        QFETCH(QString, error);
        QFETCH(QString, warning);
        QTemporaryDir dir;
        const QString path = dir.filePath("password");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("s3cret\n");
        // Closing writes out what QFile still buffers. Parsing opens the file by its path, and
        // without this could find it empty.
        file.close();
        // The mode a file is created with depends on the umask of whoever runs the test. An
        // explicit chmod gives exactly the row's bits, which the refusals depend on.
        QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0);
        QString why;
        const std::optional<GatewayOptions> options = GatewayOptions::parse(
            {"--site", "s1", "--broker", broker, "--username", "u", "--password-file", path}, &why);
        QCOMPARE(options.has_value(), error.isEmpty());
        QVERIFY2(why.contains(error), qPrintable(why));
        // A refused row is done here: there are no options to look at, and reading through an
        // empty optional is undefined.
        if (!options)
            return;
        // The file was written with a newline at its end, which is not part of the password.
        QCOMPARE(options->password, QString("s3cret"));
        const QStringList warnings = options->warnings();
        // The count is what proves that no warning was given: the check on the text below is met
        // by any text when the expected warning is empty.
        QCOMPARE(warnings.size(), warning.isEmpty() ? 0 : 1);
        QVERIFY(warnings.join("").contains(warning));
    }

    // STATE_DIRECTORY may hold several paths with colons between them; the first is taken as it
    // stands, with no site name added. The user's state home is shared by other programs, so there
    // the path gets balo/zarnd-SITE appended, here /home/u/.state/balo/zarnd-north.
    void stateDirFollowsTheUnitThenTheUsersStateHome()
    {
        ScopedEnv unit("STATE_DIRECTORY", "/var/lib/balo/zarnd-north:/var/lib/other");
        ScopedEnv home("XDG_STATE_HOME", "/home/u/.state");
        QCOMPARE(GatewayOptions::defaultStateDir("north"), QString("/var/lib/balo/zarnd-north"));
        unit.set({});
        QCOMPARE(GatewayOptions::defaultStateDir("north"), QString("/home/u/.state/balo/zarnd-north"));
        QString error;
        // Without --state-dir, parse ends up at the same default as the direct call above.
        QCOMPARE(GatewayOptions::parse({"--site", "north"}, &error)->stateDir,
                 QString("/home/u/.state/balo/zarnd-north"));
    }

    // Under the unit the site's password comes as the credential systemd
    // loaded for this instance alone; an empty line (the unit's default when
    // the site has no password file) means no password.
    void passwordFromTheUnitsCredential()
    {
        QTemporaryDir credentials;
        ScopedEnv unit("CREDENTIALS_DIRECTORY", credentials.path().toLocal8Bit());
        const QString credential = credentials.filePath("broker-password");
        QString error;
        QVERIFY(writeBytes(credential, "\n"));
        // No --username is given, and that is accepted because the lone newline counts as no
        // password. The last check of this slot makes the same call with a real password in the
        // file and is refused.
        std::optional<GatewayOptions> options = GatewayOptions::parse({"--site", "north"}, &error);
        QVERIFY2(options, qPrintable(error));
        QVERIFY(options->password.isEmpty());

        QVERIFY(writeBytes(credential, "s3cret\n"));
        QFile::setPermissions(credential, QFile::ReadOwner);
        options = GatewayOptions::parse({"--site", "north", "--username", "north"}, &error);
        QVERIFY2(options, qPrintable(error));
        QCOMPARE(options->password, QString("s3cret"));
        // The credential still holds s3cret, and now nobody is named to go with it.
        QVERIFY(!GatewayOptions::parse({"--site", "north"}, &error));
        QVERIFY2(error.contains("needs --username"), qPrintable(error));
    }

    // Runs the ops one after the other against one gateway, then checks what each left behind: its
    // result, the retained state and the audit log. The order of the cases matters, since the
    // formats job changes what a later send would be fitted to.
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
        // Each message is read from the line before the next command is published. The results
        // therefore come in the order of the cases, and the loop below can match them by index, as
        // four of the five have no request id.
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
            // The result repeats the message as it went on the line, header included, so a client
            // can see exactly what was sent.
            QCOMPARE(results[i]["message"].toString().toLatin1(), cases[i].onLine);
            // The time is ISO 8601 to the second and must carry Z or an offset, so that a reader
            // in another time zone cannot misread it.
            QVERIFY(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)$")
                        .match(results[i]["time"].toString())
                        .hasMatch());
            QVERIFY(!results[i].contains("error"));
        }
        QCOMPARE(results[0]["request_id"].toString(), QString("s"));
        // A command that came without a request id is answered without the key, not with an empty
        // one.
        QVERIFY(!results[1].contains("request_id"));

        // The send's state, then the formats job's: each what the sign shows as far as known.
        const QList<QByteArray> states = rig.watcher.payloadsOn("balo/s1/sign/5/state");
        // Five commands give two states: the dims and the selftest change neither values nor
        // formats, and publish none.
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
        // Compared byte for byte with what the first watcher saw last, which is the formats job's
        // state and not the send's.
        QCOMPARE(late.payloadsOn("balo/s1/sign/5/state").last(), states.last());

        // Every message went to the audit log as written.
        QFile audit(rig.state.path() + "/balo/zarn.log");
        QVERIFY(audit.open(QIODevice::ReadOnly));
        const QByteArray log = audit.readAll();
        // One entry for each command: a lower count means a message was not logged, a higher one
        // that something was logged twice.
        QCOMPARE(log.count("\tzarnd\tCOM1\t"), cases.size());
        QVERIFY(log.contains("{S DM=M,5}{E}"));
    }

    // The test plays the sign here: it reads the gateway's {US} request and writes the reply
    // itself. A job that needs the sign's data cannot go on before that, so each write has to
    // follow the request it answers.
    void fetchAnswersWithTheSignsDataAndKeptLinesAreResentAsShown()
    {
        GatewayRig rig;
        QVERIFY(rig.startGateway());
        // The blanks are chosen to differ from what fitting would give. 1.11 fitted to "8888.88 "
        // has three blanks before it, and here it has two, so a kept line that was fitted afresh
        // instead of sent back as shown would be noticed below.
        const QStringList shown = {"  1.11  ", "  22.2  ", "   333. ", "abc     ", "    .   ", "   6.06 "};
        const QStringList formats = {"8888.88 ", "88.88   ", "8888.88 ", "        ", "8888.88 ", "8888.88 "};
        const QByteArray reply = systemDataReply(shown, formats);

        QVERIFY(rig.command(5, "{\"op\":\"fetch\",\"request_id\":\"f\"}"));
        QCOMPARE(rig.nextMessage(), kHeader5 + "{US}{E}");
        rig.sign->write(reply);
        QVERIFY(rig.waitForResults(5, 1));
        QJsonObject fetched = rig.results(5).last();
        QVERIFY(fetched["ok"].toBool());
        // The values are passed on with their blanks, not trimmed, because the same texts are what
        // a later send puts back on the sign.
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
        // Takes the send itself off the line. All six values are given, the two empty ones as
        // blank lines and not as kept ones, so no fetch comes first and the {US} checked next is
        // the verify's.
        rig.nextMessage();
        QCOMPARE(rig.nextMessage(), kHeader5 + "{US}{E}");
        rig.sign->write(reply);
        QVERIFY(rig.waitForResults(5, 3));
        const QJsonObject verified = rig.results(5).last();
        QVERIFY(!verified["ok"].toBool());
        // The default of true makes a missing key fail the check: the result has to say outright
        // that the verify did not hold.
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
        // One place before the point, so 12.5 cannot be shown. The command still passes the first
        // planning, which goes by the 8888.88 of ZARN.INI, and is refused after the fetch.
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
        // The result holds the message that was written, so a send that wrote nothing must not
        // have one.
        QVERIFY(!refused.contains("message"));
        QTRY_COMPARE(rig.lastState(5)["formats"].toArray().first().toString(), QString("8.888   "));
        QVERIFY(rig.command(5, "{\"op\":\"selftest\"}"));
        // The selftest is the next thing on the line, which shows that the refused send wrote
        // nothing.
        QCOMPARE(rig.nextMessage(), kHeader5 + "{QT}{E}");

        formats[0] = "8888.88"; // planned for 8.888, but the sign is back at 8888.88
        // 1.5 fits both formats, so it is accepted under 8.888 and then placed anew once the fetch
        // shows 8888.88: three blanks, 1.5 and two blanks.
        QVERIFY(rig.command(5, "{\"op\":\"send\",\"values\":[\"1.5\",null],\"request_id\":\"refit\"}"));
        QCOMPARE(rig.nextMessage(), kHeader5 + "{US}{E}");
        rig.sign->write(systemDataReply(values, formats));
        QCOMPARE(rig.nextMessage(),
                 kHeader5
                     + "{N1,   1.5  }{N2, 1.5    }{N3,        }{N4,        }{N5,        }{N6,        }{E}");
        // Three results by now: the refused send, the selftest and this one.
        QVERIFY(rig.waitForResults(5, 3));
        const QJsonObject refit = rig.results(5).last();
        QVERIFY2(refit["ok"].toBool(), refit["error"].toString().toUtf8());
        QCOMPARE(refit["refitted"].toArray(), QJsonArray{1});
    }

    // Sends commands that must fail at different stages, from the JSON parser to the job planner,
    // and checks that each is answered and logged while nothing reaches the line. Sign 7 is served
    // as well, so that a command to it can mark the end of the refusals.
    void refusalsAnswerAndLeaveTheLineSilent()
    {
        GatewayRig rig;
        QVERIFY(rig.startGateway({"--ids", "5,7"}));
        struct Refusal {
            int id;
            QByteArray payload;
            QString error;
        };
        // Each row breaks one rule and is otherwise sound, so that the expected fragment can come
        // from that rule alone. Braces in a value would end its block and start another, here a
        // {QT}. The last row is valid JSON, and the blanks alone take it past 4096 bytes.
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
        // The first message on the line is already sign 7's. Had one of the commands before it
        // written something, that would be read here instead.
        QCOMPARE(rig.nextMessage(), QByteArray("@@@@@@@@@@{D07,M=TVQ}{QT}{E}"));
        QVERIFY(rig.pending.isEmpty());

        QList<QJsonObject> answers = rig.results(5) + rig.results(6);
        QCOMPARE(answers.size(), refusals.size());
        for (const Refusal& refusal : refusals) {
            // The answers of two signs are joined, so they are searched and not compared by
            // position. An answer without "ok" counts as a success here and cannot pass for a
            // refusal.
            const bool found = std::any_of(answers.begin(), answers.end(), [&](const QJsonObject& answer) {
                return !answer["ok"].toBool(true) && answer["error"].toString().contains(refusal.error);
            });
            QVERIFY2(found, qPrintable(refusal.error));
        }
        QVERIFY(rig.watcher.payloadsOn("balo/s1/sign/5/state").isEmpty());
        QCOMPARE(rig.gateway->log().count(" refused: "), refusals.size());
    }

    void aRepeatedRequestRunsOnceAndGetsTheEarlierResultAlsoAfterARestart()
    {
        GatewayRig rig;
        QVERIFY(rig.startGateway());
        const QByteArray once = "{\"op\":\"dim\",\"level\":2,\"request_id\":\"once\"}";
        QVERIFY(rig.command(5, once));
        QCOMPARE(rig.nextMessage(), kHeader5 + "{S DM=M,2}{E}");
        QVERIFY(rig.waitForResults(5, 1));
        // Kept as raw bytes, time included. A repeat that ran again, or was answered with a newly
        // made result, would not match it.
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
        // The first three answers are the run, the repeat and the repeat after the restart, equal
        // to the byte; the fourth is the selftest's.
        QCOMPARE(results.mid(0, 3), (QList<QByteArray>{first, first, first}));
        QVERIFY(rig.gateway->log().contains("already taken"));
    }

    // A retained command would come again with each new subscription, so it is answered with an
    // error instead of being run. The slot covers both ways one can arrive: marked as retained
    // when the gateway subscribes, and unmarked when it is published while the gateway listens.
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
        // Four results: "held" refused, "live" run, "live" refused after the restart, and the
        // selftest.
        QVERIFY(rig.waitForResults(5, 4));
        int refusals = 0;
        for (const QJsonObject& result : rig.results(5))
            refusals += result["error"].toString().contains("retained command");
        // "held" at the first subscription, "live" (the topic's retained command since) at the next.
        QCOMPARE(refusals, 2);
        // One dim ran and the other was refused; neither gives a state.
        QVERIFY(rig.watcher.payloadsOn("balo/s1/sign/5/state").isEmpty());
    }

    void aCommandPublishedWhileTheGatewayIsAwayRunsWhenItReturns()
    {
        GatewayRig rig;
        QVERIFY(rig.startGateway());
        QVERIFY(rig.gateway->stop());
        // Waiting for the status makes sure the gateway has left before the command is published,
        // so it can come from nowhere but the broker's queue for its session.
        QVERIFY(rig.waitForStatus("offline")); // said on a clean stop
        QVERIFY(rig.command(5, "{\"op\":\"selftest\",\"request_id\":\"away\"}"));
        QVERIFY(rig.startGateway());
        QCOMPARE(rig.nextMessage(), kHeader5 + "{QT}{E}");
        QVERIFY(rig.waitForResults(5, 1));
        QCOMPARE(rig.results(5).first()["request_id"].toString(), QString("away"));
    }

    // Kills the gateway with one command finished, one on the line and four waiting, and checks
    // that the journal alone sorts them out: the finished one stays finished, the others run in
    // the order they were taken.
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
        // Counts the commands the journal has taken by reading its file. If the file cannot be
        // opened the count is 0, and the wait below simply tries again.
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
        // The results from before the kill are still in the watcher's list: p0's one and the five
        // of this run.
        QVERIFY(rig.waitForResults(5, 6));
        QStringList answered;
        for (const QJsonObject& result : rig.results(5)) {
            QVERIFY2(result["ok"].toBool(), qPrintable(result["error"].toString()));
            answered.append(result["request_id"].toString());
        }
        QCOMPARE(answered, (QStringList{"p0", "f", "d1", "d2", "d3", "d4"}));
        // Index 1 is the fetch. Run again from its start, it has the full data of the reply
        // written after the restart.
        QCOMPARE(rig.results(5)[1]["values"].toArray().size(), 6);
        QVERIFY(rig.gateway->log().contains("5 command(s) taken before the restart"));
        QVERIFY(rig.command(5, "{\"op\":\"selftest\"}"));
        QCOMPARE(rig.nextMessage(), kHeader5 + "{QT}{E}"); // nothing else ran before it
        QVERIFY(rig.waitForResults(5, 7));
        // An exact count, taken after one more command has been answered: a second answer to an
        // earlier command would make it eight.
        QCOMPARE(rig.results(5).size(), 7);
    }

    // A clean stop must not cut off a job in the middle of its exchange with the sign, nor begin
    // another. The fetch is held open by leaving its request unanswered, with a dim queued behind
    // it.
    void aCleanStopLetsTheRunningJobEndAndKeepsTheRestForTheNextStart()
    {
        GatewayRig rig;
        QVERIFY(rig.startGateway());
        QVERIFY(rig.command(5, "{\"op\":\"fetch\",\"request_id\":\"f\"}"));
        QVERIFY(rig.command(5, "{\"op\":\"dim\",\"level\":1,\"request_id\":\"d1\"}"));
        QCOMPARE(rig.nextMessage(), kHeader5 + "{US}{E}");
        rig.gateway->process().terminate();
        // The sign must not answer before the gateway has said that it is stopping. Answered
        // sooner, the fetch could end first and the dim would start in this run.
        QTRY_VERIFY_WITH_TIMEOUT(rig.gateway->log().contains("wait for the next start"), 10000);
        rig.sign->write(systemDataReply(QStringList(6, "1.00"), QStringList(6, "8888.88")));
        QVERIFY(rig.gateway->process().waitForFinished(15000));
        QCOMPARE(rig.gateway->process().exitCode(), 0);
        QVERIFY(rig.waitForResults(5, 1));
        // The running job's result is published before the process ends; the dim's comes with the
        // next start.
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
        // Killed, the process cannot publish "offline" itself. The broker does it with the will
        // left at connecting, once it sees the connection go without a proper goodbye.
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
        // Starts at 1 for the command "before". The expression below publishes and counts
        // together, so the number stays right however often the macro evaluates it.
        int published = 1;
        QTRY_VERIFY2_WITH_TIMEOUT((rig.command(5, "{\"op\":\"selftest\"}"), ++published, failedResult()),
                                  rig.gateway->log().constData(), 15000);
        QVERIFY(rig.waitForResults(5, published)); // every one of them answered
        // While the port is going away a command may still succeed. One that fails has to name the
        // port as the cause.
        for (const QJsonObject& result : rig.results(5))
            QVERIFY(result["ok"].toBool() || result["error"].toString().startsWith("COM1"));
        QVERIFY(rig.gateway->log().contains("selftest: failed: COM1"));

        rig.sign = std::make_unique<PtyPeer>(); // plugged in again
        // The new pty is linked under the path the gateway has been opening, so it finds the sign
        // again without being restarted.
        rig.sign->linkAs(rig.config.baloDir() + "/COM1");
        rig.pending.clear();
        // How many commands the wait above needed differs from run to run, so the next result is
        // counted from here.
        const int before = int(rig.results(5).size());
        QVERIFY(rig.command(5, "{\"op\":\"selftest\",\"request_id\":\"back\"}"));
        QCOMPARE(rig.nextMessage(), kHeader5 + "{QT}{E}");
        QVERIFY(rig.waitForResults(5, before + 1));
        QVERIFY(rig.results(5).last()["ok"].toBool());
        QCOMPARE(rig.gateway->process().state(), QProcess::Running);
    }

    // Stops and starts the broker while the gateway is working through eight commands. The line is
    // checked in strict order and for anything extra, the results just for each id and its order.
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
        // Seeing the first dim on the line means the gateway has begun on the burst before the
        // broker goes down.
        QCOMPARE(rig.nextMessage(), kHeader5 + "{S DM=M,1}{E}");
        QVERIFY(rig.broker.restart());
        // The levels go 1 to 5 and start over, so b1 to b7 must show 2, 3, 4, 5, 1, 2, 3: a lost,
        // repeated or swapped command breaks the sequence.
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

    void brokerWithPasswordsLetsTheRightOneIn()
    {
        MosquittoBroker::Config config;
        // The blank in the password shows that the file's line is taken whole and not cut at the
        // first space.
        config.users = {{"site-s1", "s3cret pass"}};
        GatewayRig rig(config);
        QTemporaryDir secrets;
        QFile right(secrets.filePath("right"));
        QVERIFY(right.open(QIODevice::WriteOnly));
        right.write("s3cret pass\n");
        right.close();
        QFile wrong(secrets.filePath("wrong"));
        QVERIFY(wrong.open(QIODevice::WriteOnly));
        wrong.write("guess\n");
        wrong.close();
        // A file that others may read is refused when the options are parsed, and then neither
        // process would get as far as the broker.
        for (QFile* file : {&right, &wrong})
            QVERIFY(file->setPermissions(QFile::ReadOwner | QFile::WriteOwner));

        GatewayProcess refused(
            rig.gatewayArguments({"--username", "site-s1", "--password-file", wrong.fileName()}),
            rig.state.path());
        QTRY_VERIFY_WITH_TIMEOUT(refused.log().contains("refused the connection"), 15000);
        // The log must give the broker's own reason, which tells a wrong password from a broker
        // that cannot be reached.
        QVERIFY(refused.log().contains("not authorized (0x87)"));
        QVERIFY(refused.stop());
        QVERIFY(!refused.log().contains("guess"));
        // A connection that was refused has published nothing, not even a status, so a board does
        // not see a site that never came up.
        QVERIFY(rig.watcher.payloadsOn("balo/s1/status").isEmpty());

        QVERIFY(rig.startGateway({"--username", "site-s1", "--password-file", right.fileName()}));
        QVERIFY(rig.command(5, "{\"op\":\"selftest\"}"));
        QCOMPARE(rig.nextMessage(), kHeader5 + "{QT}{E}");
        QVERIFY(!rig.gateway->log().contains("s3cret"));
    }

    // The README's ACL gives each site's user its own topics: a gateway whose
    // user name does not match is let in, and mosquitto then delivers it
    // nothing. It says so, naming the user it would need.
    void aGatewayTheAclShutsOutSaysSo()
    {
        MosquittoBroker::Config config;
        // Both site users have the same password, so either can sign in with the one file. The
        // name is then the one thing that differs between the gateway that is shut out and the one
        // that works.
        config.users = {{"office", "office pass"}, {"site-s1", "pass"}, {"s1", "pass"}};
        config.acl = MosquittoBroker::shippedAcl();
        GatewayRig rig(config);
        QTemporaryDir secrets;
        QFile password(secrets.filePath("password"));
        QVERIFY(password.open(QIODevice::WriteOnly));
        password.write("pass\n");
        password.close();
        QVERIFY(password.setPermissions(QFile::ReadOwner | QFile::WriteOwner));

        GatewayProcess shutOut(
            rig.gatewayArguments({"--username", "site-s1", "--password-file", password.fileName()}),
            rig.state.path());
        QTRY_VERIFY_WITH_TIMEOUT(shutOut.log().contains("no command will arrive"), 20000);
        // The message has to name the user in use and the one the ACL expects, which is the site's
        // own name, so that it can be put right from the log alone.
        QVERIFY2(shutOut.log().contains("user \"site-s1\"") && shutOut.log().contains("must be named s1"),
                 shutOut.log().constData());
        // The line that announces a working subscription must not appear beside the warning.
        QVERIFY(!shutOut.log().contains("commands arrive"));
        QVERIFY(shutOut.stop());

        QVERIFY(rig.startGateway({"--username", "s1", "--password-file", password.fileName()}));
        // The command waits for the subscription to be confirmed, since for the user before it
        // signing in was not enough to receive one.
        QTRY_VERIFY_WITH_TIMEOUT(rig.gateway->log().contains("broker: commands arrive on balo/s1/sign/+/cmd"),
                                 15000);
        QVERIFY(rig.command(5, "{\"op\":\"selftest\"}"));
        QCOMPARE(rig.nextMessage(), kHeader5 + "{QT}{E}");
        QVERIFY(!rig.gateway->log().contains("no command will arrive"));
    }
};

// The slots need an event loop for processes, timers and the QTRY waits, but no windows, so the
// test runs without a display.
QTEST_GUILESS_MAIN(TestZarndGateway)
#include "tst_zarnd_gateway.moc"

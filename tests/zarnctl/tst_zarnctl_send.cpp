// zarnctl sending: the exact bytes of each job, several signs in the order
// given, kept lines and verification, price guards and --force, --dry-run,
// verification by default where the site says so, and the exit status of a
// run over several signs.

#include "comport.h"
#include "signport.h"
#include "zarnctlfixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

// Two kinds of far end are used. With CtlFixture the test itself reads the line and answers; there
// a fetch must be answered before the exit code is asked for, as zarnctl waits for the reply. With
// SignProcess a virtual sign answers, and the test first waits for its COM1 link.
class TestZarnctlSend : public QObject {
    Q_OBJECT
private slots:
    void writesExactBytesPerJob_data()
    {
        // Fitting lines a value up with the point of its format: 12.5 under 8888.88 gets two
        // blanks in front and one for the second decimal, then a blank to fill 8 characters. In
        // 9.88 the 9 is sent as it stands, so .3 becomes 9.3.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("message");

        // Fitting to the formats of ZARN.INI: 8888.88, 88.888, 8888.88, none, 8888, 9.88.
        QTest::newRow("send fitted")
            << QStringList{"send", "12.5", "1.2", "0.05", "ABC", "7", ".3"}
            << kHeader00
                   + "{N1,  12.5  }{N2, 1.2    }{N3,   0.05 }{N4,ABC     }{N5,   7    }{N6,9.3     }{E}";
        // With --raw the formats play no part: each value starts at the left and is padded to 8
        // characters.
        QTest::newRow("send raw")
            << QStringList{"send", "--raw", "1", "2", "3", "4", "5", "6"}
            << kHeader00
                   + "{N1,1       }{N2,2       }{N3,3       }{N4,4       }{N5,5       }{N6,6       }{E}";
        QTest::newRow("send empty blanks")
            << QStringList{"send", "", "", "", "", "", ""}
            << kHeader00
                   + "{N1,    .   }{N2,  .     }{N3,    .   }{N4,        }{N5,        }{N6,9.      }{E}";
        QTest::newRow("dim auto") << QStringList{"dim", "auto", "1", "4"} << kHeader00 + "{S DM=A,1,4}{E}";
        QTest::newRow("dim fixed") << QStringList{"dim", "5"} << kHeader00 + "{S DM=M,5}{E}";
        // "-" for every line: the formats in use, here ZARN.INI's as the sign's are not known.
        QTest::newRow("formats of ZARN.INI")
            << QStringList{"formats", "-"}
            << kHeader00
                   + "{F1,8888.88 }{F2,88.888  }{F3,8888.88 }{F4,        }{F5,8888    }{F6,9.88    }{E}";
        QTest::newRow("formats given")
            << QStringList{"formats", "88.88", "-", "8 8"}
            << kHeader00
                   + "{F1,88.88   }{F2,88.888  }{F3,88      }{F4,        }{F5,8888    }{F6,9.88    }{E}";
        QTest::newRow("selftest, Sign ID 42")
            << QStringList{"selftest", "--id", "42"} << QByteArray("@@@@@@@@@@{D42,M=TVQ}{QT}{E}");
    }
    void writesExactBytesPerJob()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, message);
        CtlFixture f;
        Zarnctl ctl(arguments);
        // Reads just as many bytes as expected, so it cannot notice extra ones; the
        // readAvailable() after the exit does that.
        QCOMPARE(f.sign.readExactly(message.size(), 10000), message);
        QCOMPARE(ctl.exitCode(), 0);
        // Written is all that is known without verification.
        QVERIFY2(ctl.out().endsWith(": written\n"), ctl.out().constData());
        QVERIFY(f.sign.readAvailable().isEmpty());
        const QList<AuditEntry> log = f.audit();
        QCOMPARE(log.size(), 1);
        QCOMPARE(log[0].message, message);
        QCOMPARE(log[0].outcome, QString("written"));
        QCOMPARE(log[0].program, QString("zarnctl"));
        QCOMPARE(log[0].port, QString("COM1"));
        // The port keeps the name COM1, while the device is the path that name leads to.
        QCOMPARE(log[0].device, f.sign.devicePath());
    }

    void goesToSeveralSignsInOrder()
    {
        CtlFixture f;
        // The list 3,1-2 is neither sorted nor reordered: the range opens to 1, 2 after the 3.
        // Messages, JSON lines and log must all follow 3, 1, 2.
        Zarnctl ctl({"selftest", "--id", "3,1-2", "--json"});
        QByteArray all;
        for (int id : {3, 1, 2})
            all += QStringLiteral("@@@@@@@@@@{D%1,M=TVQ}{QT}{E}").arg(id, 2, 10, QLatin1Char('0')).toLatin1();
        QCOMPARE(f.sign.readExactly(all.size(), 10000), all);
        QCOMPARE(ctl.exitCode(), 0);
        const QList<QByteArray> lines = ctl.out().trimmed().split('\n');
        QCOMPARE(lines.size(), 3);
        QList<int> ids;
        for (const QByteArray& line : lines) {
            const QJsonObject object = QJsonDocument::fromJson(line).object();
            QVERIFY(object.value("ok").toBool());
            // Compared as a QJsonValue, because an absent key would be undefined and not equal to
            // false.
            QCOMPARE(object.value("verified"), QJsonValue(false));
            QCOMPARE(object.value("job").toString(), QString("selftest"));
            ids << object.value("id").toInt();
        }
        QCOMPARE(ids, (QList<int>{3, 1, 2}));
        QCOMPARE(f.audit().size(), 3);
        // --id only filters here: the entries come in the order they were logged, sign 3 before
        // sign 1, whatever the order in the option.
        Zarnctl log({"log", "--id", "1,3"});
        QCOMPARE(log.exitCode(), 0);
        const QList<QByteArray> logged = log.out().trimmed().split('\n');
        QCOMPARE(logged.size(), 2);
        QVERIFY(logged[0].contains("\t03\tselftest\t") && logged[1].contains("\t01\tselftest\t"));
    }

    void keptLinesAndVerifyMismatch()
    {
        CtlFixture f;
        Zarnctl ctl({"send", "-", "2.5", "--verify", "--device", f.sign.devicePath(), "--json"});
        const QByteArray request = kHeader00 + "{US}{E}";
        QCOMPARE(f.sign.readExactly(request.size(), 10000), request);
        f.sign.write(reply({"  12.5  ", "11.111  ", "    .   ", "ABC", "", "9.1"}, kFormats));
        // Fitted to the sign's 8888.88, not to ZARN.INI's 88.888.
        const QByteArray send =
            kHeader00 + "{N1,  12.5  }{N2,   2.5  }{N3,    .   }{N4,ABC     }{N5,        }{N6,9.1     }{E}";
        QCOMPARE(f.sign.readExactly(send.size(), 10000), send);
        // The same request a second time is the verification, sent after the values are written.
        QCOMPARE(f.sign.readExactly(request.size(), 10000), request);
        // The sign shows line 2 as something else.
        f.sign.write(reply({"  12.5  ", " 2.4    ", "    .   ", "ABC", "", "9.1"}, kFormats));
        // 1 stands for a run that failed on the line; refusals before anything is written give 2.
        QCOMPARE(ctl.exitCode(), 1);
        const QJsonObject object = QJsonDocument::fromJson(ctl.out().trimmed()).object();
        QCOMPARE(object.value("ok").toBool(true), false);
        // The default true lets an absent key fail the check.
        QCOMPARE(object.value("verified").toBool(true), false);
        QCOMPARE(object.value("message").toString(), QString::fromLatin1(send));
        QVERIFY(object.value("error").toString().contains("line 2"));
        const QList<AuditEntry> log = f.audit();
        // Fetch, send and the fetch for verification each have an entry. The send stays "written"
        // although the run failed: the mismatch is found only afterwards.
        QCOMPARE(log.size(), 3);
        QCOMPARE(log[0].outcome, QString("reply received"));
        QCOMPARE(log[1].outcome, QString("written"));
        // With --device no COM name is involved, so the path itself is logged as the port.
        QCOMPARE(log[0].port, f.sign.devicePath());
    }

    void sendsToTheVirtualSignAndVerifies()
    {
        TempConfig config;
        SignProcess sign({"--values", "1.239,,3", "--formats", "8.888,8888.88,8888.88"});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(config.baloDir() + "/COM1").isSymLink(), 20000);
        Zarnctl send({"send", "-", "12.5", "--verify"});
        QCOMPARE(send.exitCode(), 0);
        QVERIFY2(send.out().contains("verified"), send.out().constData());
        // No settings file: the defaults in memory, and nothing written without --save.
        QVERIFY2(send.err().contains("no settings file"), send.err().constData());
        // Run without --save first, so that the check for the absent file means something; the
        // later fetch with --save is the one that creates it.
        Zarnctl look({"fetch"});
        QCOMPARE(look.exitCode(), 0);
        QVERIFY(!QFileInfo::exists(config.iniPath()));
        Zarnctl fetch({"fetch", "--json", "--save"});
        QCOMPARE(fetch.exitCode(), 0);
        const QJsonObject object = QJsonDocument::fromJson(fetch.out().trimmed()).object();
        QCOMPARE(object.value("values").toArray().at(0).toString(), QString("1.239   "));
        QCOMPARE(object.value("values").toArray().at(1).toString(), QString("  12.5  "));
        QFile ini(config.iniPath());
        QVERIFY(ini.open(QIODevice::ReadOnly));
        // 8.888 can only have come from the sign, as no settings file existed before.
        QVERIFY(ini.readAll().contains("mask1=8.888"));
        Zarnctl log({"log", "--id", "0"});
        QCOMPARE(log.exitCode(), 0);
        QCOMPARE(log.out().count('\n'), 5); // fetch, send, fetch for verify, fetch, fetch
    }

    // A value outside a guard of guards.conf: nothing goes to any sign, and the
    // message names the line, the value and the guard. --force sends it and
    // says so, also with --quiet, and the audit log records the message as forced.
    void guardsRefuseAndForceOverrides()
    {
        CtlFixture f;
        writeFile(guardsPath(f.config), "[*/2]\nline1.max = 5\n[*/3]\nline1.maxchange = 10\n");
        const QByteArray guard = "(guard line1.max in [*/2], " + guardsPath(f.config).toUtf8() + " line 2)";

        // All six lines are given, so no fetch comes first and the bytes on the line are the sends
        // alone.
        const QStringList values = {"send", "12.5", "1.2", "0.05", "ABC", "7", ".3"};
        const QByteArray body =
            "{N1,  12.5  }{N2, 1.2    }{N3,   0.05 }{N4,ABC     }{N5,   7    }{N6,9.3     }{E}";
        // One text serves three places: the refusal, the warning of the forced run and the outcome
        // in the audit log.
        const QByteArray breach = "line 1: 12.5 is above the maximum 5 (guard line1.max in [*/2], "
                                  + guardsPath(f.config).toUtf8() + " line 2)";

        // Sign 1 alone would pass: the refusal of sign 2 stops both.
        Zarnctl refused(values + QStringList{"--id", "1,2"});
        QCOMPARE(refused.exitCode(), 2);
        QCOMPARE(refused.err(), "zarnctl: sign 02 send: " + breach + "\n");
        // Listens for a while rather than looking once, so that a late byte would be caught too.
        QVERIFY(f.sign.readFor(300).isEmpty());
        QVERIFY(f.audit().isEmpty());

        Zarnctl forced(values + QStringList{"--id", "1,2", "--force", "--quiet"});
        const QByteArray both = "@@@@@@@@@@{D01,M=TVQ}" + body + "@@@@@@@@@@{D02,M=TVQ}" + body;
        QCOMPARE(f.sign.readExactly(both.size(), 10000), both);
        QCOMPARE(forced.exitCode(), 0);
        QCOMPARE(forced.out(), QByteArray());
        // --quiet empties the standard output, but the warning about the forced value still goes
        // to the error output. Sign 1 is not named, as its value broke no guard.
        QCOMPARE(forced.err(), "zarnctl: sign 02 send: forced: " + breach + "\n");
        const QList<AuditEntry> log = f.audit();
        QCOMPARE(log.size(), 2);
        QCOMPARE(log[0].outcome, QString("written"));
        // Only the entry of sign 2 is marked as forced; the one of sign 1, sent in the same run
        // with --force, stays plain.
        QCOMPARE(log[1].outcome, "written (forced: " + QString(breach) + ")");

        // The largest change counts from what the sign last showed, as a fetch found it.
        Zarnctl fetch({"fetch", "--id", "3"});
        // 28 is the length of the request: 10 for the @ signs, 11 for {D03,M=TVQ}, 4 for {US} and
        // 3 for {E}.
        QCOMPARE(f.sign.readExactly(28, 10000), "@@@@@@@@@@{D03,M=TVQ}{US}{E}");
        f.sign.write(reply({"  10.0  "}, {"8888.88", "88.888", "8888.88", "", "8888", "9.88"}));
        QCOMPARE(fetch.exitCode(), 0);
        // From 10.0 to 12.5 is 2.5 / 10.0 = 25 %, above the 10 % allowed. The fetch before it is
        // needed, as it supplies the 10.0 to count from.
        Zarnctl jump(values + QStringList{"--id", "3"});
        QCOMPARE(jump.exitCode(), 2);
        QVERIFY2(
            jump.err().contains("line 1: 12.5 changes 25.0 % from 10.0, which the sign last showed (fetch, ")
                && jump.err().contains("(guard line1.maxchange in [*/3], "),
            jump.err().constData());
        QVERIFY(f.sign.readFor(300).isEmpty());

        // Forced past it all the same, the jump is undone without forcing again.
        Zarnctl forcedJump(values + QStringList{"--id", "3", "--force", "--quiet"});
        QCOMPARE(forcedJump.exitCode(), 0);
        QVERIFY(f.sign.readFor(300).contains("{N1,  12.5  }"));
        QStringList back = values;
        back[1] = "10";
        Zarnctl undo(back + QStringList{"--id", "3"});
        QCOMPARE(undo.exitCode(), 0);
        QVERIFY2(
            undo.err().contains("sign 03 send: line 1: 10. puts back what the sign showed before the forced "
                                "12.5, so the change guard lets it pass"),
            undo.err().constData());
        // 10 is fitted as "10." and still counts as the 10.0 the sign showed before.
        QVERIFY(f.sign.readFor(300).contains("{N1,  10.   }"));
    }

    // The bytes of every message each sign would get, after fitting and every
    // check; the line stays untouched (it is even held by another program).
    void dryRunPrintsTheBytesAndWritesNothing()
    {
        CtlFixture f;
        ComPort consolePort;
        ComPortSignPort consoleLine(consolePort, ComPortSignPort::Reading::LeavesReading);
        // This open port plays the other program. It stays open to the end of the test, so all
        // three dry runs meet a line in use.
        consolePort.setOpen(true);

        Zarnctl text({"send", "12.5", "-", "1.2", "--id", "3,4", "--verify", "--dry-run"});
        QCOMPARE(text.exitCode(), 0);
        QByteArray expected;
        for (const char* id : {"03", "04"}) {
            const QByteArray header = QByteArray("@@@@@@@@@@{D") + id + ",M=TVQ}";
            const QByteArray start = QByteArray("sign ") + id + " send: would write ";
            expected += start + header + "{US}{E}\n";
            expected +=
                start + header
                + "{N1,  12.5  }{N2,<line 2>}{N3,   1.2  }{N4,<line 4>}{N5,<line 5>}{N6,<line 6>}{E}\n";
            expected += start + header + "{US}{E}\n";
        }
        QCOMPARE(text.out(), expected);
        // The explanation goes to the error output, which leaves only the messages on the standard
        // output.
        QVERIFY2(text.err().contains("<line N> stands for"), text.err().constData());

        Zarnctl json({"dim", "2", "--dry-run", "--json"});
        QCOMPARE(json.exitCode(), 0);
        const QJsonObject object = QJsonDocument::fromJson(json.out().trimmed()).object();
        QCOMPARE(object.value("dry_run"), QJsonValue(true));
        QCOMPARE(object.value("messages").toArray().at(0).toString(), QString(kHeader00 + "{S DM=M,2}{E}"));

        // 12345 has five digits where 8888.88 has four places, so a dry run refuses what a real
        // run would.
        Zarnctl refused({"send", "12345", "--dry-run"});
        QCOMPARE(refused.exitCode(), 2);
        QVERIFY(refused.out().isEmpty());

        QVERIFY(f.sign.readFor(300).isEmpty());
        QVERIFY(f.audit().isEmpty());
    }

    // A site that wants proof sets verification once, in the environment or in ZARN.INI.
    void verifyByDefaultWhereTheSiteSaysSo_data()
    {
        // The rows set the order of precedence: an option goes before the environment, and the
        // environment before the settings file. The column "says" holds a part of the output to
        // look for.
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("says");
        const QByteArray on = "[zarnctl]\r\nVERIFY=1\r\n";
        QTest::newRow("nothing set") << QByteArray() << QStringList() << QStringList() << 0
                                     << QByteArray("send: written");
        QTest::newRow("environment") << QByteArray() << QStringList{"ZARNCTL_VERIFY=1"} << QStringList() << 0
                                     << QByteArray("send: done, verified");
        QTest::newRow("settings") << on << QStringList() << QStringList() << 0
                                  << QByteArray("send: done, verified");
        QTest::newRow("--no-verify over the settings")
            << on << QStringList() << QStringList{"--no-verify"} << 0 << QByteArray("send: written");
        QTest::newRow("environment over the settings")
            << on << QStringList{"ZARNCTL_VERIFY=0"} << QStringList() << 0 << QByteArray("send: written");
        // A value that is neither 0 nor 1 stops the run with 2; it is not quietly taken as off.
        QTest::newRow("neither 0 nor 1") << QByteArray() << QStringList{"ZARNCTL_VERIFY=yes"} << QStringList()
                                         << 2 << QByteArray("ZARNCTL_VERIFY: \"yes\" is not 0 or 1");
    }
    void verifyByDefaultWhereTheSiteSaysSo()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QStringList, environment);
        QFETCH(QStringList, options);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, says);
        TempConfig config;
        // An empty column means no settings file at all, not a file without content.
        if (!ini.isEmpty())
            writeIni(config, ini);
        SignProcess sign({});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(config.baloDir() + "/COM1").isSymLink(), 20000);
        // With all six lines given no fetch is needed for the send, so the outcome depends on the
        // verification setting alone.
        Zarnctl ctl(QStringList{"send", "1", "2", "3", "4", "5", "6"} + options, environment);
        QCOMPARE(ctl.exitCode(), exitCode);
        // Results and refusals go to different outputs, so both are searched together.
        QVERIFY2((ctl.out() + ctl.err()).contains(says), (ctl.out() + ctl.err()).constData());
    }

    // A cron job over several signs: a later success must not hide an earlier failure.
    void theFirstFailureDecidesTheExitStatus()
    {
        TempConfig config;
        // Only sign 2 exists on this line, so the request to sign 1, which comes first, gets no
        // answer.
        SignProcess sign({"--id", "2"});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(config.baloDir() + "/COM1").isSymLink(), 20000);
        Zarnctl ctl({"fetch", "--id", "1,2", "--json"});
        // A longer wait than elsewhere, since the run has to sit out the timeout of sign 1 before
        // it turns to sign 2.
        QCOMPARE(ctl.exitCode(40000), 1);
        const QList<QByteArray> lines = ctl.out().trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        const QJsonObject first = QJsonDocument::fromJson(lines[0]).object();
        const QJsonObject second = QJsonDocument::fromJson(lines[1]).object();
        QCOMPARE(first.value("id").toInt(), 1);
        // The defaults point opposite ways on purpose: an absent "ok" reads as true here and as
        // false for sign 2, and so fails either check.
        QCOMPARE(first.value("ok").toBool(true), false);
        QVERIFY(first.value("error").toString().contains("timed out"));
        QCOMPARE(second.value("id").toInt(), 2);
        QCOMPARE(second.value("ok").toBool(), true);
    }
};

QTEST_GUILESS_MAIN(TestZarnctlSend)
#include "tst_zarnctl_send.moc"

// What zarnctl says: its refusals of a command line, the audit log and the
// check of its chain, outside text printed escaped, --quiet, each command's
// help, and the bash completion and man page that go with them.

#include "filebytes.h"
#include "zarnctlfixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

// Runs zarnctl as a separate process and judges it by its output, its exit status, the bytes that
// reach the sign's end of the line and the entries in the audit log. Tests that need a line set up
// a CtlFixture before starting Zarnctl. Where a fetch is tested, they read its 28-byte request
// from f.sign, write the reply, and only then ask for the exit status, because the fetch ends on
// that reply. Status 0 means success, 1 a job or check that failed, 2 a command line refused. The
// help tests need no line and compare zarnctl's texts with each other and with the completion
// script and man page.
class TestZarnctlOutput : public QObject {
    Q_OBJECT
private slots:
    // Qt Test pairs this with the slot of the same name without _data and runs that slot once per
    // row. A row holds the command line and a fragment the one error line must contain.
    void refusesBadInputWithTheLineSilent_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("says");
        QTest::newRow("too many digits") << QStringList{"send", "12345"} << "line 1: \"12345\"";
        QTest::newRow("letter") << QStringList{"send", "1", "1a"} << "\"88.888\"";
        QTest::newRow("lone point") << QStringList{"send", "."} << "line 1";
        QTest::newRow("too many decimals") << QStringList{"send", "1.2345"} << "decimals";
        // The first value is good and three signs are named, so a zarnctl that checked values
        // while sending would already have written something. The silent line shows that the whole
        // command is checked first.
        QTest::newRow("bad value after a good one, several IDs")
            << QStringList{"send", "1", "x", "--id", "1-3"} << "line 2";
        QTest::newRow("seven values") << QStringList{"send", "1", "2", "3", "4", "5", "6", "7"} << "1 to 6";
        QTest::newRow("raw brace") << QStringList{"send", "--raw", "1}"} << "Line 1 holds";
        QTest::newRow("backwards range") << QStringList{"selftest", "--id", "7-3"} << "7-3";
        QTest::newRow("ID 100") << QStringList{"selftest", "--id", "100"} << "100";
        QTest::newRow("level 6") << QStringList{"dim", "6"} << "6";
        QTest::newRow("auto level 0") << QStringList{"dim", "auto", "0", "3"} << "1 to 5";
        QTest::newRow("bad format") << QStringList{"formats", "8x8"} << "8x8";
        QTest::newRow("unknown command") << QStringList{"blink"} << "blink";
        QTest::newRow("unknown option") << QStringList{"selftest", "--loud"} << "--loud";
        QTest::newRow("no command") << QStringList{} << "command";
        QTest::newRow("verify on dim") << QStringList{"dim", "3", "--verify"} << "--verify";
        QTest::newRow("bad speed") << QStringList{"selftest", "--speed", "1234"} << "1234";
    }
    void refusesBadInputWithTheLineSilent()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, says);
        CtlFixture f;
        Zarnctl ctl(arguments);
        QCOMPARE(ctl.exitCode(), 2);
        // An empty standard error also splits into one (empty) line, so the count alone would
        // pass; the search for the fragment below is what catches a missing message.
        const QList<QByteArray> lines = ctl.err().trimmed().split('\n');
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].contains(says.toUtf8()), lines[0].constData());
        // Looked at only after the process has ended, so an empty read here means nothing was sent
        // at all, not that it had yet to come.
        QVERIFY(f.sign.readAvailable().isEmpty());
        QVERIFY(f.audit().isEmpty());
    }

    // The log's chain as an inspector checks it: intact as zarnctl wrote it,
    // broken by one changed byte, and matched against a head kept elsewhere.
    void logCheckFindsAChangedByte()
    {
        CtlFixture f;
        // One audit entry is written per sign, hence three lines from a single run. The test
        // writes no reply, and the self-test still ends with status 0.
        Zarnctl ctl({"selftest", "--id", "1-3", "--quiet"});
        QCOMPARE(ctl.exitCode(), 0);
        const QList<AuditEntry> written = f.audit();
        QCOMPARE(written.size(), 3);

        Zarnctl intact({"log", "--check"});
        QCOMPARE(intact.exitCode(), 0);
        QVERIFY2(intact.out().startsWith("audit log intact: 3 lines, "
                                         + written[0].time.toString(Qt::ISODateWithMs).toUtf8() + " .. "),
                 intact.out().constData());
        QVERIFY(intact.out().contains("head: " + written[2].chain.toLatin1()));
        Zarnctl kept({"log", "--check", "--head", written[1].chain.toUpper()});
        QCOMPARE(kept.exitCode(), 0);
        QVERIFY2(kept.out().contains("zarn.log line 2, 1 line after it"), kept.out().constData());

        QByteArray bytes = readBytes(f.config.auditLogPath());
        bytes[bytes.indexOf("{D02") + 3] = '7';
        QVERIFY(writeBytes(f.config.auditLogPath(), bytes));
        Zarnctl broken({"log", "--check"});
        QCOMPARE(broken.exitCode(), 1);
        QVERIFY2(broken.err().startsWith("zarnctl: audit log broken at " + f.config.auditLogPath().toUtf8()
                                         + " line 2: "),
                 broken.err().constData());

        Zarnctl elsewhere({"log", "--check", "--head", QString(64, 'a')});
        QCOMPARE(elsewhere.exitCode(), 1);
        // A head that is malformed is a usage error and gives status 2, apart from the 1 of a
        // check that fails.
        Zarnctl wrongHead({"log", "--check", "--head", "abc"});
        QCOMPARE(wrongHead.exitCode(), 2);
    }

    // What the sign, a log file or a device path brings may hold terminal
    // controls: none of it reaches the terminal raw, and no line is forged.
    void outsideTextIsPrintedEscaped()
    {
        CtlFixture f;
        // The literal is split because a hex escape takes every hex digit that follows: unsplit,
        // the 1 would be read as part of \x9b. The value is exactly 8 bytes, the full width of a
        // value, so no padding is added to it.
        const QByteArray value = "\x1b[2J\x9b"
                                 "1m\n";
        // The :: is needed because the new variable already hides the function of the same name
        // inside its own initializer.
        const QByteArray reply = ::reply({value, "\r\n8.8"}, {"8.8", "8888.88"});
        // The byte pair c2 9b is U+009B in UTF-8, the one-character form of ESC [. Newlines are
        // not tested here because normal output has them; the line counts below catch a forged
        // one.
        const auto clean = [](const QByteArray& text) {
            return !text.contains('\x1b') && !text.contains('\r') && !text.contains("\xc2\x9b");
        };

        Zarnctl table({"fetch"});
        QCOMPARE(f.sign.readExactly(28, 10000), kHeader00 + "{US}{E}");
        f.sign.write(reply);
        QCOMPARE(table.exitCode(), 0);
        QVERIFY2(clean(table.out()), table.out().toHex(' ').constData());
        // Two of the values hold a newline, so printed raw they would raise the count from 8 to
        // 10.
        QCOMPARE(table.out().count('\n'), 8); // the sign, the heading, six lines
        QVERIFY2(table.out().contains("\"\\x1b[2J\\x9b1m\\n\"  \"8.8"), table.out().constData());
        QVERIFY2(table.out().contains("\"\\x0d\\n8.8"), table.out().constData());

        Zarnctl json({"fetch", "--json"});
        QCOMPARE(f.sign.readExactly(28, 10000), kHeader00 + "{US}{E}");
        f.sign.write(reply);
        QCOMPARE(json.exitCode(), 0);
        QVERIFY2(clean(json.out()) && !json.out().contains('\x7f'), json.out().constData());
        const QJsonObject object = QJsonDocument::fromJson(json.out().trimmed()).object();
        // Escaping must not lose anything: a JSON parser gets back the same eight characters the
        // sign sent, with byte 9b as U+009B.
        QCOMPARE(object.value("values").toArray().at(0).toString(),
                 QString::fromLatin1(value.leftJustified(8)));

        // A reply that is no sign's is refused, and what came is named escaped.
        Zarnctl refused({"fetch"});
        QCOMPARE(f.sign.readExactly(28, 10000), kHeader00 + "{US}{E}");
        // The carriage return and newline now stand in a format instead of a value. The format's 5
        // characters are padded with 3 spaces to 8, which is why "8.8" is looked for with three
        // spaces after it.
        f.sign.write(::reply({value}, {"\r\n8.8"}));
        QCOMPARE(refused.exitCode(), 1);
        QVERIFY2(clean(refused.err()) && refused.err().contains("the format of line 1 is")
                     && refused.err().contains("x0d") && refused.err().contains("8.8   "),
                 refused.err().constData());
        QCOMPARE(refused.err().count('\n'), 1);

        QFile log(f.config.auditLogPath());
        QVERIFY(log.open(QIODevice::Append));
        // A line zarnctl did not write, with a terminal title sequence in its second field. Plain
        // log still prints it and exits with 0, since the chain is judged only with --check.
        log.write(
            "2026-12-16T06:00:00.000+00:00\tevil\x1b]0;owned\x07\tCOM1\t/dev/x\t00\tfetch\twritten\tx\n");
        // Closing flushes the buffered line to the file; without it the process started next might
        // not see it.
        log.close();
        Zarnctl printed({"log"});
        QCOMPARE(printed.exitCode(), 0);
        QVERIFY2(clean(printed.out()) && !printed.out().contains('\x07'), printed.out().constData());
        QVERIFY2(printed.out().contains("evil\\x1b]0;owned\\x07"), printed.out().constData());

        // The path does not exist, so the error message has to quote it, and the escape it holds
        // comes from the command line itself.
        Zarnctl cause({"selftest", "--device", "/nowhere/\x1b[31mred"});
        QCOMPARE(cause.exitCode(), 1);
        QVERIFY2(clean(cause.err()) && cause.err().contains("\\x1b[31mred"), cause.err().constData());
        QCOMPARE(cause.err().count('\n'), 1);
    }

    // Quiet: nothing when all went well; each failure still one line on stderr.
    void quietPrintsOnlyFailures()
    {
        CtlFixture f;
        Zarnctl fine({"selftest", "--quiet"});
        QCOMPARE(f.sign.readExactly(28, 10000), kHeader00 + "{QT}{E}");
        QCOMPARE(fine.exitCode(), 0);
        // Both streams are joined, so a single byte on either one fails the test.
        QCOMPARE(fine.out() + fine.err(), QByteArray());

        // The first pass merely gives --quiet twice; the second shows that --json does not bring
        // back output on stdout when --quiet is given.
        for (const QString& format : {QString("--quiet"), QString("--json")}) {
            Zarnctl failed(
                {"selftest", "--quiet", format, "--id", "1,2", "--device", f.config.baloDir() + "/none"});
            QCOMPARE(failed.exitCode(), 1);
            QCOMPARE(failed.out(), QByteArray());
            const QList<QByteArray> lines = failed.err().trimmed().split('\n');
            // One line per sign: the failure of sign 01 does not keep sign 02 from being tried and
            // reported.
            QCOMPARE(lines.size(), 2);
            QVERIFY2(lines[0].startsWith("zarnctl: sign 01 selftest: ")
                         && lines[0].contains("no such device"),
                     lines[0].constData());
            QVERIFY(lines[1].startsWith("zarnctl: sign 02 selftest: "));
        }
        // A usage error is a failure too, so --quiet does not silence it.
        Zarnctl refused({"send", "x", "--quiet"});
        QCOMPARE(refused.exitCode(), 2);
        QCOMPARE(refused.err().count('\n'), 1);
    }

    // Each command's help lists only what applies to it: its options, their
    // defaults for that command, and its own exit statuses.
    void helpListsOnlyTheCommandsOptions_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QStringList>("listed");
        // The first entry of each row must be an option that zarnctl knows but this command does
        // not take, because the test also passes it to the command. Plain text such as "scan: "
        // may only come later in the list.
        QTest::addColumn<QStringList>("notListed");
        QTest::newRow("log")
            << "log"
            << QStringList{"--since",
                           "--id",
                           "--json",
                           "--check",
                           "--head",
                           "(default every sign)",
                           "Exit status: 0 printed (also when nothing matched), or the chain intact",
                           "1 a line breaks the chain"}
            << QStringList{"--dial", "--verify", "--port", "--quiet", "--wait", "scan: "};
        QTest::newRow("scan") << "scan"
                              << QStringList{"--timeout",
                                             "--id",
                                             "--dial",
                                             "--wait",
                                             "(default 0-99)",
                                             "(default 1)",
                                             "Exit status: 0 at least one sign answered, 1 none"}
                              << QStringList{"--raw", "--verify", "--dry-run", "--since", "(default 8)"};
        QTest::newRow("send") << "send"
                              << QStringList{"--verify",
                                             "--no-verify",
                                             "--raw",
                                             "--force",
                                             "--dry-run",
                                             "(default 0)",
                                             "2 a usage error, a value that does not fit"}
                              << QStringList{"--save", "--since", "--any-date"};
        QTest::newRow("priceset") << "priceset" << QStringList{"--any-date", "a set whose date has passed"}
                                  << QStringList{"--raw", "--save"};
        QTest::newRow("dim") << "dim"
                             << QStringList{"--dry-run", "--wait", "2 a usage error or a level outside"}
                             << QStringList{"--verify", "--timeout", "--raw", "--force"};
    }
    void helpListsOnlyTheCommandsOptions()
    {
        QFETCH(QString, command);
        QFETCH(QStringList, listed);
        QFETCH(QStringList, notListed);
        Zarnctl help({command, "--help"});
        QCOMPARE(help.exitCode(), 0);
        // An entry that starts with -- must have two spaces before it, as in the help's list of
        // options, so a mention in running text does not count. Other entries may stand anywhere.
        for (const QString& option : listed)
            QVERIFY2(help.out().contains(option.startsWith("--") ? "  " + option.toUtf8() : option.toUtf8()),
                     qPrintable(option));
        for (const QString& option : notListed)
            QVERIFY2(!help.out().contains(option.toUtf8()), qPrintable(option));
        Zarnctl refused({command, notListed.first()});
        // The option is refused as belonging to other commands, so help and parser have to agree
        // on what applies.
        QCOMPARE(refused.exitCode(), 2);
        QVERIFY2(refused.err().contains(notListed.first().toUtf8() + " is for "), refused.err().constData());
    }

    // The bash completion offers what each command's help lists, and the man
    // page describes every option.
    void completionAndManPageKnowEveryOption()
    {
        const QString source = ZARNCTL_SOURCE_DIR;
        const QByteArray manPage = readBytes(source + "/zarnctl.1");
        // The empty name stands for zarnctl's general help, and the completion function is asked
        // with the same empty word.
        for (const QString& command : {"send", "fetch", "dim", "formats", "selftest", "priceset", "scan",
                                       "ports", "link", "log", ""}) {
            Zarnctl help(command.isEmpty() ? QStringList{"--help"} : QStringList{command, "--help"});
            QCOMPARE(help.exitCode(), 0);
            QStringList listed;
            // Only names indented by exactly two spaces at the start of a line are taken; the
            // multiline option lets ^ match at each line, not just at the start of the text.
            static const QRegularExpression option("^  (--[a-z0-9-]+)", QRegularExpression::MultilineOption);
            for (auto match = option.globalMatch(help.out()); match.hasNext();)
                listed << match.next().captured(1);
            QProcess bash;
            // With -c, bash assigns the arguments after the script to $0 and $1: here the
            // completion file and the command. The quotes keep an empty command as an argument.
            bash.start("bash", {"-c", "source \"$0\" && _zarnctl_options \"$1\"",
                                source + "/zarnctl.bash-completion", command});
            QVERIFY(bash.waitForFinished(10000));
            QStringList completed = QString(bash.readAllStandardOutput()).split(' ', Qt::SkipEmptyParts);
            // The split is on spaces only, so a newline ending the output would stay attached to
            // the last name and spoil the comparison.
            completed.replaceInStrings("\n", "");
            listed.sort();
            completed.sort();
            // Comparing sorted lists ignores order but fails on an option that is missing, extra
            // or listed twice on either side.
            QCOMPARE(completed, listed);
            // The man page source writes each hyphen as \-, so --no-verify is looked for as
            // \-\-no\-verify. The loop takes a copy because replace changes the string in place.
            for (QString name : listed)
                QVERIFY2(manPage.contains(name.replace("-", "\\-").toUtf8()), qPrintable(name));
        }
    }
};

// Supplies main with a QCoreApplication, so no display is needed. The .moc file is included below
// because the Q_OBJECT class is defined in this source file, not in a header.
QTEST_GUILESS_MAIN(TestZarnctlOutput)
#include "tst_zarnctl_output.moc"

// zarnctl and its line: a line another program holds, waited for with --wait,
// a late answer, an RS-485 echo, a dialled line through the virtual sign's
// modem, the default port, a scan of the Sign IDs, and the COMn links.

#include "comport.h"
#include "filebytes.h"
#include "signport.h"
#include "zarnctlfixture.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <cctype>

#include <sys/stat.h>

class TestZarnctlLine : public QObject {
    Q_OBJECT
private slots:
    // Sign 02 answers after zarnctl gave up on it: the zarnctl that asks sign
    // 03 next gets the line only once it has been quiet, and never 02's values.
    void aLateAnswerIsNotLentToTheNextProgram()
    {
        CtlFixture f;
        Zarnctl first({"fetch", "--id", "2", "--timeout", "0.3"});
        QCOMPARE(f.sign.readExactly(28, 10000), QByteArray("@@@@@@@@@@{D02,M=TVQ}{US}{E}"));
        QVERIFY(QTest::qWaitFor([&f] { return !f.audit().isEmpty(); }, 10000));
        QCOMPARE(f.audit().last().outcome, QString("timed out"));
        f.sign.write(reply({"  66.6"}, kFormats));
        QElapsedTimer sinceLate;
        sinceLate.start();
        Zarnctl next({"fetch", "--id", "3", "--timeout", "0.3", "--wait", "20", "--json"});
        QCOMPARE(f.sign.readExactly(28, 10000), QByteArray("@@@@@@@@@@{D03,M=TVQ}{US}{E}"));
        QVERIFY2(sinceLate.elapsed() >= 2100, qPrintable(QString::number(sinceLate.elapsed())));
        QCOMPARE(first.exitCode(), 1);
        QCOMPARE(next.exitCode(), 1);
        QVERIFY2(next.out().contains("timed out") && !next.out().contains("66.6"), next.out().constData());
    }

    // A 2-wire RS-485 adapter hands our request back before the sign answers.
    // With --rs485 the echo is passed over (and a pseudo-terminal's missing
    // RS-485 mode is said); without, the fetch is refused and nothing stored.
    void anEchoedRequest_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("said");
        QTest::newRow("--rs485") << QStringList{"--rs485"} << 0
                                 << QByteArray("the driver has no RS-485 mode");
        QTest::newRow("without")
            << QStringList() << 1
            << QByteArray("this is our own request, echoed: an RS-485 adapter in 2-wire mode? try --rs485");
    }
    void anEchoedRequest()
    {
        QFETCH(QStringList, options);
        QFETCH(int, status);
        QFETCH(QByteArray, said);
        CtlFixture f;
        const QByteArray ini = readBytes(f.config.iniPath());
        Zarnctl ctl(QStringList{"fetch", "--save"} + options);
        const QByteArray request = f.sign.readExactly(28, 10000);
        QCOMPARE(request, kHeader00 + "{US}{E}");
        f.sign.write(request + reply({"  12.5"}, {"88.88", "8", "8", "8", "8", "8"}));
        QCOMPARE(ctl.exitCode(), status);
        QVERIFY2(ctl.err().contains(said), ctl.err().constData());
        if (status == 0) {
            QVERIFY(readBytes(f.config.iniPath()).contains("mask1=88.88   "));
            return;
        }
        QCOMPARE(readBytes(f.config.iniPath()), ini);
        const QByteArray memory = readBytes(signMemoryPath(f.config));
        QVERIFY2(!memory.contains("TVQ") && !memory.contains("12.5"), memory.constData());
    }

    void aLineHeldByTheConsoleIsBusy()
    {
        CtlFixture f;
        // The console's port as its main window holds it once opened.
        ComPort consolePort;
        ComPortSignPort consoleLine(consolePort, ComPortSignPort::Reading::LeavesReading);
        consolePort.setOpen(true);
        QVERIFY(consoleLine.holdsLine());
        Zarnctl ctl({"selftest"});
        QCOMPARE(ctl.exitCode(), 1);
        QVERIFY2(ctl.err().contains("busy"), ctl.err().constData());
        QVERIFY(f.sign.readAvailable().isEmpty());
        Zarnctl ports({"ports"});
        QCOMPARE(ports.exitCode(), 0);
        QVERIFY2(ports.out().contains(" yes     yes     yes"), ports.out().constData());
        QVERIFY2(ports.out().contains("SPEED=6  9600 bit/s (SPEED counts from 0 in 150, 300,"),
                 ports.out().constData());

        // And the other way round: while zarnctl waits for a reply, the console cannot write.
        consolePort.setOpen(false);
        Zarnctl fetch({"fetch"});
        QCOMPARE(f.sign.readExactly(28, 10000), kHeader00 + "{US}{E}");
        try {
            consolePort.setOpen(true); // root passes the exclusive open; the lock still holds
        } catch (const std::exception&) { }
        QVERIFY(!consoleLine.holdsLine());
        QVERIFY_THROWS_EXCEPTION(std::exception, consoleLine.write("x"));
        f.sign.write(reply({"1"}, kFormats));
        QCOMPARE(fetch.exitCode(), 0);
        QVERIFY(f.sign.readAvailable().isEmpty());
    }

    // --wait: a line that another process holds is waited for, and taken once free.
    void waitsForTheLineWithWait()
    {
        CtlFixture f;
        ComPort consolePort;
        ComPortSignPort consoleLine(consolePort, ComPortSignPort::Reading::LeavesReading);
        consolePort.setOpen(true);

        Zarnctl tooShort({"selftest", "--wait", "0.5"});
        QCOMPARE(tooShort.exitCode(), 1);
        QVERIFY2(tooShort.err().contains("busy") && tooShort.err().contains("still after waiting 0.5 s"),
                 tooShort.err().constData());

        QTimer::singleShot(1000, &consolePort, [&consolePort] { consolePort.setOpen(false); });
        Zarnctl waits({"selftest", "--wait", "20"});
        QCOMPARE(f.sign.readExactly(28, 20000), kHeader00 + "{QT}{E}");
        QCOMPARE(waits.exitCode(), 0);
        QVERIFY(!consolePort.isOpen());
    }

    void dialsThroughTheModemAndHangsUp()
    {
        TempConfig config;
        const QByteArray ini = "[SYSTEM]\r\nPHONE_NUMBER=5550000\r\n";
        writeIni(config, ini);
        SignProcess sign({"--modem", "--modem-script", "CONNECT 9600", "--values", "4.5"});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(config.baloDir() + "/COM1").isSymLink(), 20000);
        PtyPeer terminal; // standard error on a terminal: the dial's steps show there
        Zarnctl ctl({"--dial", "5551234", "fetch", "--json"}, {}, terminal.devicePath());
        QCOMPARE(ctl.exitCode(30000), 0);
        const QJsonObject object = QJsonDocument::fromJson(ctl.out().trimmed()).object();
        QCOMPARE(object.value("values").toArray().at(0).toString(), QString("4.5     "));
        QVERIFY(sign.logs("modem: hung up"));
        const QByteArray steps = terminal.readFor(200);
        for (const char* step : {"zarnctl: dialling 5551234", "zarnctl: modem: CONNECT",
                                 "zarnctl: connected at", "zarnctl: hung up"})
            QVERIFY2(steps.contains(step), steps.constData());
        // The number dialled is not stored: ZARN.INI is written only by fetch --save.
        QCOMPARE(readBytes(config.iniPath()), ini);
        // Hung up, so the stored number is dialled afresh.
        Zarnctl fetchAgain({"fetch", "--dial"}); // the stored number
        QCOMPARE(fetchAgain.exitCode(30000), 0);
        QVERIFY2(sign.logs("modem: dialling 5550000"), sign.log().constData());
    }

    // The dial sequence ends on the modem's own answer; zarnctl must not wait for ever.
    void aFailedDialEndsWithItsCause()
    {
        TempConfig config;
        SignProcess sign({"--modem", "--modem-script", "NO DIALTONE"});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(config.baloDir() + "/COM1").isSymLink(), 20000);
        Zarnctl ctl({"--dial", "5551234", "fetch"});
        QCOMPARE(ctl.exitCode(30000), 1);
        QVERIFY2(ctl.err().contains("no dial tone"), ctl.err().constData());
    }

    // "--dial" right before the command word takes no number: the stored one is dialled.
    void dialBeforeTheCommandDialsTheStoredNumber()
    {
        TempConfig config;
        writeIni(config, "[SYSTEM]\r\nPHONE_NUMBER=5559876\r\n");
        SignProcess sign({"--modem", "--values", "4.5"});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(config.baloDir() + "/COM1").isSymLink(), 20000);
        Zarnctl ctl({"--dial", "fetch", "--json"});
        QCOMPARE(ctl.exitCode(30000), 0);
        const QJsonObject object = QJsonDocument::fromJson(ctl.out().trimmed()).object();
        QCOMPARE(object.value("values").toArray().at(0).toString(), QString("4.5     "));
        QVERIFY2(sign.logs("modem: dialling 5559876"), sign.log().constData());
    }

    // A save that fails inside the job ends that job with its cause; the call is
    // still hung up and the file stays as it was.
    void aFailedSaveEndsTheJobAndTheCall()
    {
        TempConfig config;
        const QByteArray ini = "[Send]\r\nPORT=0\r\n";
        writeIni(config, ini);
        QCOMPARE(::chmod(QFile::encodeName(config.iniPath()).constData(), 0444), 0);
        SignProcess sign({"--modem", "--values", "4.5"});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(config.baloDir() + "/COM1").isSymLink(), 20000);
        Zarnctl ctl({"--dial", "5551234", "fetch", "--save"});
        QCOMPARE(ctl.exitCode(30000), 1);
        QVERIFY2(ctl.err().contains(("Cannot save " + config.iniPath()).toUtf8()), ctl.err().constData());
        QVERIFY2(sign.logs("modem: hung up"), sign.log().constData());
        QCOMPARE(readBytes(config.iniPath()), ini);
    }

    // Without a settings file and without --port or --device, the default port
    // is named with the rule that found it, and used only when it is a serial port.
    void withoutSettingsTheDefaultPortIsExplained()
    {
        TempConfig config;
        PtyPeer sign;
        const QString link = config.baloDir() + "/COM1";
        QVERIFY(sign.linkAs(link));
        Zarnctl ctl({"selftest"});
        QCOMPARE(sign.readExactly(28, 10000), QByteArray("@@@@@@@@@@{D00,M=TVQ}{QT}{E}"));
        QCOMPARE(ctl.exitCode(), 0);
        QVERIFY2(ctl.err().contains("COM1, the default port; COM1 is the link COM1 in "
                                    + config.baloDir().toUtf8()),
                 ctl.err().constData());
        QVERIFY(!QFileInfo::exists(config.iniPath()));

        QVERIFY(QFile::remove(link));
        QVERIFY(QFile::link("/dev/null", link));
        Zarnctl notSerial({"selftest"});
        QCOMPARE(notSerial.exitCode(), 1);
        QVERIFY2(notSerial.err().contains("COM1 (" + link.toUtf8() + "): not a serial port"),
                 notSerial.err().constData());
        QVERIFY(!QFileInfo::exists(config.iniPath()));
    }

    // A sign line of several Sign IDs: the scan names those that answer.
    void scanFindsTheSignsThatAnswer()
    {
        TempConfig config;
        SignProcess sign({"--id", "3,7"});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(config.baloDir() + "/COM1").isSymLink(), 20000);
        Zarnctl scan({"scan", "--id", "0-9", "--timeout", "0.3"});
        QCOMPARE(scan.exitCode(40000), 0);
        QCOMPARE(scan.out(), QByteArray("sign 03 answers\nsign 07 answers\n"));
        QVERIFY2(scan.err().contains("scan: Sign ID 09 (10 of 10), 2 answered so far"),
                 scan.err().constData());
        QVERIFY2(scan.err().contains("scan: 2 of 10 Sign IDs answer"), scan.err().constData());

        Zarnctl none({"scan", "--id", "4-5", "--timeout", "0.2", "--quiet"});
        QCOMPARE(none.exitCode(), 1);
        QCOMPARE(none.err(), QByteArray("zarnctl: scan: no sign answered among 2 Sign IDs\n"));

        Zarnctl noLine({"scan", "--device", config.baloDir() + "/none"});
        QCOMPARE(noLine.exitCode(), 1);
        QVERIFY2(noLine.err().endsWith("no such device\n") && noLine.err().count('\n') == 2,
                 noLine.err().constData());
    }

    void linksAPort()
    {
        CtlFixture f;
        PtyPeer other;
        Zarnctl ctl({"link", "COM2", other.devicePath()});
        QCOMPARE(ctl.exitCode(), 0);
        QCOMPARE(QFileInfo(f.config.baloDir() + "/COM2").symLinkTarget(), other.devicePath());

        // A long link keeps the table's columns in line.
        const QString far = f.config.baloDir() + "/" + QString(60, 'x');
        Zarnctl longLink({"link", "COM3", "/dev/null"});
        QCOMPARE(longLink.exitCode(), 0);
        QVERIFY(QFile::remove(f.config.baloDir() + "/COM3")
                && QFile::link(far, f.config.baloDir() + "/COM3"));
        Zarnctl ports({"ports"});
        QCOMPARE(ports.exitCode(), 0);
        QList<QByteArray> rows;
        for (const QByteArray& row : ports.out().split('\n')) {
            if (row.startsWith("Port") || (row.startsWith("COM") && std::isdigit(row.at(3))))
                rows << row;
        }
        QCOMPARE(rows.size(), 5);
        const qsizetype column = rows[0].indexOf("Exists");
        for (const QByteArray& row : rows.mid(1))
            QVERIFY2(row.mid(column - 2, 3) == "  y" || row.mid(column - 2, 3) == "  n",
                     ports.out().constData());
        Zarnctl bad({"link", "COM5", other.devicePath()});
        QCOMPARE(bad.exitCode(), 2);
    }
};

QTEST_GUILESS_MAIN(TestZarnctlLine)
#include "tst_zarnctl_line.moc"

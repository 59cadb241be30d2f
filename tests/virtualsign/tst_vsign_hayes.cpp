/*
 * Tests the Hayes modem without real time or a real line. ModemFixture feeds it bytes with send()
 * and moves its clock with wait(); both return what the modem sends back to the line and add what
 * it passes on to toSign. The tests can therefore check each time limit to the millisecond, and
 * see which bytes reached the sign.
 */
#include "hayesmodem.h"

#include <QTest>

namespace {

// Milliseconds: the silence needed before and after "+++", and the time from a dial command to its
// result.
constexpr qint64 kGuard = 1000;
constexpr qint64 kDial = 1500;

// Frames a result as the modem sends it: "OK" becomes CR LF, OK, CR LF.
QByteArray result(const char* text)
{
    return QByteArray("\r\n") + text + "\r\n";
}

// A modem on a clock that only moves when the test says so.
struct ModemFixture {
    // The script holds dial results separated by commas. The clock function captures this, so a
    // fixture must stay where it was built and not be copied or moved.
    explicit ModemFixture(const QString& script)
        : modem(
            script.split(','), [this] { return now; }, HayesModem::Timing{kGuard, kDial})
    { }

    QByteArray send(const QByteArray& bytes)
    {
        const HayesModem::Output out = modem.fromLine(bytes);
        toSign += out.toSign;
        return out.toLine;
    }

    QByteArray wait(qint64 ms)
    {
        // The clock jumps in one step and the modem is polled once, at the new time.
        now += ms;
        const HayesModem::Output out = modem.poll();
        toSign += out.toSign;
        return out.toLine;
    }

    // Dials and returns what the modem answered once the dial delay is over.
    QByteArray dial()
    {
        // Echo goes off first, so that answers after this hold results alone. What these two
        // commands return is dropped.
        send("ATE0\r");
        send("ATDT5551234\r");
        return wait(kDial);
    }

    void connect()
    {
        QCOMPARE(dial(), result("CONNECT 9600"));
        QCOMPARE(modem.mode(), HayesModem::Mode::Online);
    }

    // Declared before modem, and so initialised before it: the clock has a value even if the modem
    // asks for it while being built.
    qint64 now = 100000;
    HayesModem modem;
    QByteArray toSign;
};

} // namespace

class TestHayesModem : public QObject {
    Q_OBJECT
private slots:
    void commandMode_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("output");
        QTest::newRow("echo and OK") << QByteArray("AT\r") << "AT\r" + result("OK");
        QTest::newRow("lower case") << QByteArray("at\r") << "at\r" + result("OK");
        // The line that turns echo off is still echoed itself; the AT after it is not. In the next
        // row ATE1 goes unechoed in the same way, and echo is back from the following line.
        QTest::newRow("echo off") << QByteArray("ATE0\rAT\r") << "ATE0\r" + result("OK") + result("OK");
        QTest::newRow("echo back on") << QByteArray("ATE0\rATE1\rAT\r")
                                      << "ATE0\r" + result("OK") + result("OK") + "AT\r" + result("OK");
        // Several settings on one line, with or without spaces, bring a single OK.
        QTest::newRow("other settings accepted")
            << QByteArray("AT&FS0=1X4V1 Q0\r") << "AT&FS0=1X4V1 Q0\r" + result("OK");
        // The CR ends the command, so the result comes at once and the LF is echoed after it.
        QTest::newRow("CR LF line end") << QByteArray("AT\r\n") << "AT\r" + result("OK") + "\n";
        // The junk is echoed like other input, but the command is read from the "AT" on.
        QTest::newRow("junk before AT dropped") << QByteArray("{US}xAT\r") << "{US}xAT\r" + result("OK");
        QTest::newRow("backspace") << QByteArray("ATX\b\r") << "ATX\b\r" + result("OK");
        QTest::newRow("no AT, no answer") << QByteArray("hello\r") << QByteArray("hello\r");
        QTest::newRow("unreadable command") << QByteArray("AT!\r") << "AT!\r" + result("ERROR");
        // The whole line is echoed, even though it is too long to be carried out.
        QTest::newRow("overlong line") << "AT" + QByteArray(100, 'X') + "\r"
                                       << "AT" + QByteArray(100, 'X') + "\r" + result("ERROR");
        QTest::newRow("online without a call") << QByteArray("ATO\r") << "ATO\r" + result("NO CARRIER");
        QTest::newRow("hang up without a call") << QByteArray("ATH0\r") << "ATH0\r" + result("OK");
    }
    void commandMode()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, output);
        ModemFixture fixture("CONNECT 9600");
        QCOMPARE(fixture.send(input), output);
        // Nothing typed in command mode may reach the sign, not even the "{US}" in the junk row.
        QCOMPARE(fixture.toSign, QByteArray());
    }

    void dialResultsFollowTheScript_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QStringList>("results"); // of successive dials
        QTest::newRow("busy, busy, connect")
            << "BUSY,BUSY,CONNECT 9600" << QStringList{"BUSY", "BUSY", "CONNECT 9600"};
        // Two entries serve three dials: the third gets "NO DIALTONE" again.
        QTest::newRow("last entry repeats")
            << "NO CARRIER,NO DIALTONE" << QStringList{"NO CARRIER", "NO DIALTONE", "NO DIALTONE"};
        QTest::newRow("other speed") << "CONNECT 2400" << QStringList{"CONNECT 2400"};
    }
    void dialResultsFollowTheScript()
    {
        QFETCH(QString, script);
        QFETCH(QStringList, results);
        ModemFixture fixture(script);
        // A CONNECT has to be the last of the expected results, because the modem is online after
        // it and would take the next dial command as data.
        for (const QString& expected : results) {
            fixture.send("ATDT5551234\r");
            QCOMPARE(fixture.modem.mode(), HayesModem::Mode::Dialling);
            // The result is due at exactly 1500 ms: nothing after 1499, the answer one millisecond
            // later.
            QCOMPARE(fixture.wait(kDial - 1), QByteArray());
            QCOMPARE(fixture.wait(1), result(expected.toLatin1()));
        }
        QCOMPARE(fixture.modem.callUp(), results.last().startsWith("CONNECT"));
    }

    void silentDialEndsOnlyWhenCancelled()
    {
        ModemFixture fixture("SILENT,CONNECT 9600");
        QCOMPARE(fixture.dial(), QByteArray());
        // Two more minutes bring no result, so a SILENT entry does not time out in that span.
        QCOMPARE(fixture.wait(120000), QByteArray());
        QCOMPARE(fixture.modem.mode(), HayesModem::Mode::Dialling);
        // A CR is enough to cancel the dial. The SILENT entry counts as used, which is why the
        // next dial connects.
        QCOMPARE(fixture.send("\r"), result("NO CARRIER"));
        QCOMPARE(fixture.modem.mode(), HayesModem::Mode::Command);
        QCOMPARE(fixture.dial(), result("CONNECT 9600")); // the script moves on
    }

    void byteWhileDiallingAborts()
    {
        ModemFixture fixture("CONNECT 9600");
        fixture.send("ATDT5551234\r\n"); // the LF does not abort
        // Echo is still on in this test, yet the "x" is not echoed: the byte just cancels the
        // dial.
        QCOMPARE(fixture.send("x"), result("NO CARRIER"));
        // The cancelled dial must not bring a late CONNECT when its delay runs out.
        QCOMPARE(fixture.wait(kDial), QByteArray());
        QVERIFY(!fixture.modem.callUp());
    }

    void onlineDataGoBothWays()
    {
        ModemFixture fixture("CONNECT 9600");
        fixture.connect();
        // Online, the "AT" and its CR are data like the rest: no echo, no result, and the sign
        // gets them unchanged.
        QCOMPARE(fixture.send("@@@@@@@@@@{D00,M=TVQ}{US}{E}AT\r"), QByteArray());
        QCOMPARE(fixture.toSign, QByteArray("@@@@@@@@@@{D00,M=TVQ}{US}{E}AT\r"));
        QCOMPARE(fixture.modem.fromSign("#answer"), QByteArray("#answer"));
    }

    void escapeNeedsSilenceBeforeAndAfter()
    {
        ModemFixture fixture("CONNECT 9600");
        fixture.connect();
        fixture.wait(kGuard);
        QCOMPARE(fixture.send("+++"), QByteArray());
        // The guard time after the pluses ends at exactly 1000 ms: silent at 999, OK one
        // millisecond later.
        QCOMPARE(fixture.wait(kGuard - 1), QByteArray());
        QCOMPARE(fixture.wait(1), result("OK"));
        QCOMPARE(fixture.modem.mode(), HayesModem::Mode::Command);
        // The escape changes the mode but keeps the call, so ATO can return to it without
        // dialling.
        QVERIFY(fixture.modem.callUp());
        // Pluses that turn out to be an escape are not passed on to the sign.
        QCOMPARE(fixture.toSign, QByteArray());
        QCOMPARE(fixture.modem.fromSign("#answer"), QByteArray()); // the sign is not heard in command mode
        QCOMPARE(fixture.send("ATO\r"), result("CONNECT 9600"));
        QCOMPARE(fixture.modem.mode(), HayesModem::Mode::Online);
    }

    // Each row breaks one condition of the escape, so the pluses have to count as data.
    void plusesWithoutGuardTimesAreData_data()
    {
        QTest::addColumn<qint64>("quietBefore");
        QTest::addColumn<QByteArray>("pluses");
        QTest::addColumn<qint64>("quietAfter");
        QTest::addColumn<QByteArray>("next");
        // The 999 ms run from the CONNECT. The 1500 ms spent dialling do not count as silence, or
        // this would be an escape.
        QTest::newRow("no silence before")
            << qint64(kGuard - 1) << QByteArray("+++") << kGuard << QByteArray();
        // The "x" comes 999 ms after the pluses, one millisecond before they would become an
        // escape.
        QTest::newRow("byte within the guard after")
            << kGuard << QByteArray("+++") << kGuard - 1 << QByteArray("x");
        QTest::newRow("only two pluses") << kGuard << QByteArray("++") << kGuard << QByteArray();
        QTest::newRow("four pluses") << kGuard << QByteArray("++++") << kGuard << QByteArray();
        QTest::newRow("pluses after data") << kGuard << QByteArray("{E}+++") << kGuard << QByteArray();
    }
    void plusesWithoutGuardTimesAreData()
    {
        QFETCH(qint64, quietBefore);
        QFETCH(QByteArray, pluses);
        QFETCH(qint64, quietAfter);
        QFETCH(QByteArray, next);
        ModemFixture fixture("CONNECT 9600");
        fixture.connect();
        fixture.wait(quietBefore);
        fixture.send(pluses);
        QCOMPARE(fixture.wait(quietAfter), QByteArray());
        fixture.send(next);
        // One more guard time shows that no late OK follows, and gives pluses held back as a
        // possible escape time to go out. The sign must then have them complete and ahead of next.
        QCOMPARE(fixture.wait(kGuard), QByteArray());
        QCOMPARE(fixture.toSign, pluses + next);
        QCOMPARE(fixture.modem.mode(), HayesModem::Mode::Online);
    }

    // What the console's Hang Up sends: "+++", a pause of about 1.5 s, "ATH0" CR.
    void hangUp()
    {
        ModemFixture fixture("CONNECT 9600");
        fixture.connect();
        fixture.wait(5000);
        fixture.send("+++");
        // The pause of 1500 ms is longer than the guard time of 1000, so the OK is there before
        // ATH0 is sent.
        QCOMPARE(fixture.wait(1500), result("OK"));
        QCOMPARE(fixture.send("ATH0\r"), result("OK"));
        QVERIFY(!fixture.modem.callUp());
        QCOMPARE(fixture.modem.mode(), HayesModem::Mode::Command);
        QCOMPARE(fixture.send("@@@@@@@@@@{D00,M=TVQ}{US}{E}\r"), QByteArray()); // not "AT": no answer
        QCOMPARE(fixture.toSign, QByteArray());
        // After ATH0 there is no call to return to, unlike after the escape alone.
        QCOMPARE(fixture.send("ATO\r"), result("NO CARRIER"));
        QCOMPARE(fixture.dial(), result("CONNECT 9600")); // a new call
    }

    void dialWhileCallStandsIsAnError()
    {
        ModemFixture fixture("CONNECT 9600");
        fixture.connect();
        fixture.wait(kGuard);
        fixture.send("+++");
        fixture.wait(kGuard);
        // The refused dial must leave the standing call as it was.
        QCOMPARE(fixture.send("ATDT1\r"), result("ERROR"));
        QVERIFY(fixture.modem.callUp());
    }
};

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestHayesModem)
#include "tst_vsign_hayes.moc"

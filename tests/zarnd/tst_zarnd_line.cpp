// The zarnd program and its sign line: a dialled line through the virtual
// sign's Hayes modem, the line held only while there is work, and the settings
// file read and never written. A real mosquitto on a loopback port, as in
// tst_zarnd_jobs.

#include "comport.h"
#include "gateway_rig.h"
#include "signport.h"
#include "virtualsignprocess.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>

namespace {

// The rig's sign line given up, for a virtual sign to link its own as COM1.
void freeCom1(GatewayRig& rig)
{
    rig.sign.reset();
    QFile::remove(rig.config.baloDir() + "/COM1");
}

// Whether the process has the device open (a file descriptor leads to it).
bool processHasOpen(qint64 pid, const QString& device)
{
    const QString fds = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString& fd : QDir(fds).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
        if (QFileInfo(fds + '/' + fd).symLinkTarget() == device)
            return true;
    return false;
}

// Another program on the sign line, as zarnctl or the console take it: the port
// opened and the line's lock taken. True when both worked; the port stays open
// then until letGo().
struct OtherProgram {
    OtherProgram() : line(port, ComPortSignPort::Reading::LeavesReading) { port.setComNumber(1); }
    bool take()
    {
        try {
            port.setOpen(true);
            line.claim();
            return true;
        } catch (const std::exception&) {
            port.setOpen(false);
            return false;
        }
    }
    void letGo() { port.setOpen(false); }

    ComPort port;
    ComPortSignPort line;
};

// Reads the line into seen until one of the texts has come.
bool waitForText(PtyPeer& peer, QByteArray& seen, const QByteArrayList& texts, int timeoutMs = 10000)
{
    return QTest::qWaitFor(
        [&] {
            seen += peer.readAvailable();
            return std::any_of(texts.begin(), texts.end(),
                               [&](const QByteArray& t) { return seen.contains(t); });
        },
        timeoutMs);
}

QStringList folderEntries(const QString& path)
{
    return QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden);
}

} // namespace

class TestZarndLine : public QObject {
    Q_OBJECT
private slots:
    // A command that arrives while the call is being hung up waits for the
    // modem to confirm the hang-up, then dials afresh: dialling then would send
    // ATDT through the call that still stands, to the sign.
    void aCommandDuringTheHangUpDialsAfreshOnceTheCallHasEnded()
    {
        GatewayRig rig;
        freeCom1(rig);
        VirtualSignProcess sign(
            {"--id", "5", "--modem", "--modem-script", "CONNECT 9600", "--values", "4.5"});
        QVERIFY(VirtualSignProcess::waitForLink(rig.config.baloDir() + "/COM1"));
        const QStringList settingsFolder = folderEntries(rig.config.baloDir());
        QVERIFY(rig.startGateway({"--dial", "5551234"}));

        QVERIFY(rig.command(5, "{\"op\":\"fetch\",\"request_id\":\"first\"}"));
        QVERIFY2(rig.waitForResults(5, 1, 30000), rig.gateway->log().constData());
        QVERIFY(rig.results(5).last()["ok"].toBool());

        // The queue stays empty, so the call is hung up: the command comes in
        // during the modem's guard time.
        QTRY_VERIFY_WITH_TIMEOUT(rig.gateway->log().contains("line: hanging up"), 20000);
        QVERIFY(rig.command(5, "{\"op\":\"fetch\",\"request_id\":\"second\"}"));
        QVERIFY2(rig.waitForResults(5, 2, 40000), rig.gateway->log().constData());
        const QJsonObject second = rig.results(5).last();
        QCOMPARE(second["request_id"].toString(), QString("second"));
        QVERIFY2(second["ok"].toBool(), qPrintable(second["error"].toString()));
        QCOMPARE(second["values"].toArray().first().toString(), QString("4.5     "));

        const QByteArray log = rig.gateway->log();
        QCOMPARE(log.count("line: dialling 5551234"), 2);
        QVERIFY2(log.indexOf("line: hung up") < log.lastIndexOf("line: dialling"), log.constData());
        QVERIFY2(!log.contains("hang-up failed") && !log.contains("not confirmed"), log.constData());
        // The number dialled is not saved: no ZARN.INI appears.
        QCOMPARE(folderEntries(rig.config.baloDir()), settingsFolder);
    }

    // A modem that never answers the hang-up may still hold the call: the next
    // command goes out on it, since a dial would send ATDT through it to the sign.
    void anUnansweredHangUpKeepsTheCallForTheNextCommand()
    {
        GatewayRig rig;
        freeCom1(rig);
        PtyPeer modem; // answers the dial, and nothing after it
        QVERIFY(modem.linkAs(rig.config.baloDir() + "/COM1"));
        QVERIFY(rig.startGateway({"--dial", "5551234"}));
        QVERIFY(rig.command(5, "{\"op\":\"selftest\",\"request_id\":\"first\"}"));
        QByteArray seen;
        QVERIFY2(waitForText(modem, seen, {"ATDT5551234\r"}), seen.constData());
        modem.write("\r\nCONNECT 9600\r\n");
        QVERIFY2(waitForText(modem, seen, {"{QT}{E}"}), seen.constData());
        QVERIFY2(waitForText(modem, seen, {"ATH0\r"}, 20000), seen.constData());
        QTRY_VERIFY_WITH_TIMEOUT(rig.gateway->log().contains("line: hang-up not confirmed"), 20000);

        seen.clear();
        QVERIFY(rig.command(5, "{\"op\":\"selftest\",\"request_id\":\"second\"}"));
        QVERIFY2(waitForText(modem, seen, {"{QT}{E}", "ATDT"}), rig.gateway->log().constData());
        QVERIFY2(!seen.contains("ATDT"), seen.constData());
        QVERIFY(rig.waitForResults(5, 2));
        QVERIFY(rig.results(5).last()["ok"].toBool());
        QCOMPARE(rig.gateway->log().count("line: dialling"), 1);
    }

    // The gateway holds the line only while it has work: between bursts
    // another program may take it, and the gateway's next command still runs
    // once that program has let go.
    // --rs485: the kernel's mode is asked for (a pseudo-terminal has none, and
    // the log says so once), and the adapter's echo of each request is passed over.
    void rs485PassesOverTheEchoOfEachRequest()
    {
        GatewayRig rig;
        QVERIFY(rig.startGateway({"--rs485"}));
        for (const char* value : {"1.5", "2.5"}) {
            QVERIFY(rig.command(5, "{\"op\":\"fetch\"}"));
            const QByteArray request = rig.nextMessage();
            QCOMPARE(request, QByteArray("@@@@@@@@@@{D05,M=TVQ}{US}{E}"));
            rig.sign->write(request + systemDataReply({value}, QStringList(6, "8888.88")));
        }
        QVERIFY2(rig.waitForResults(5, 2), rig.gateway->log().constData());
        for (const QJsonObject& result : rig.results(5))
            QVERIFY2(result["ok"].toBool(), qPrintable(result["error"].toString()));
        QCOMPARE(rig.results(5).last()["values"].toArray().first().toString(), QString("2.5     "));
        QCOMPARE(rig.gateway->log().count("the driver has no RS-485 mode"), 1);
    }

    void anIdleGatewayLetsAnotherProgramTakeTheLine()
    {
        GatewayRig rig;
        QVERIFY(rig.startGateway());
        const qint64 pid = rig.gateway->process().processId();
        QVERIFY(!processHasOpen(pid, rig.sign->devicePath()));
        OtherProgram other;
        QVERIFY(other.take());

        // Meanwhile a command fails at once, as busy, and writes nothing.
        QVERIFY(rig.command(5, "{\"op\":\"selftest\",\"request_id\":\"while-held\"}"));
        QVERIFY(rig.waitForResults(5, 1));
        const QJsonObject busy = rig.results(5).last();
        QCOMPARE(busy["ok"].toBool(true), false);
        QVERIFY2(busy["error"].toString().contains("busy"), qPrintable(busy["error"].toString()));
        QVERIFY(rig.sign->readAvailable().isEmpty());

        other.letGo();
        QVERIFY(rig.command(5, "{\"op\":\"selftest\",\"request_id\":\"after\"}"));
        QCOMPARE(rig.nextMessage(), QByteArray("@@@@@@@@@@{D05,M=TVQ}{QT}{E}"));
        QVERIFY(rig.waitForResults(5, 2));
        QVERIFY(rig.results(5).last()["ok"].toBool());

        // Once the queue has stayed empty for a moment, the line is free again.
        QTRY_VERIFY_WITH_TIMEOUT(!processHasOpen(pid, rig.sign->devicePath()), 10000);
        QVERIFY(other.take());
        other.letGo();
    }

    // Under the unit /etc is read-only: the gateway reads ZARN.INI and never
    // writes it. A missing file gives the defaults, said once.
    void withoutZarnIniTheDefaultsApplyAndNothingIsCreated_data()
    {
        QTest::addColumn<bool>("readOnlyFolder");
        QTest::newRow("writable folder") << false;
        QTest::newRow("read-only folder") << true;
    }
    void withoutZarnIniTheDefaultsApplyAndNothingIsCreated()
    {
        QFETCH(bool, readOnlyFolder);
        GatewayRig rig;
        const QString folder = rig.config.baloDir();
        const QStringList before = folderEntries(folder);
        if (readOnlyFolder)
            QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup
                                                      | QFile::ExeGroup | QFile::ReadOther
                                                      | QFile::ExeOther));
        QVERIFY2(rig.startGateway(), rig.gateway->log().constData());
        QVERIFY(rig.command(5, "{\"op\":\"selftest\"}"));
        QCOMPARE(rig.nextMessage(), QByteArray("@@@@@@@@@@{D05,M=TVQ}{QT}{E}"));
        QVERIFY(rig.waitForResults(5, 1));
        QCOMPARE(rig.gateway->log().count("ZARN.INI"), 1);
        QVERIFY(rig.gateway->log().contains("ZARN.INI does not exist; the defaults apply"));
        QCOMPARE(folderEntries(folder), before);
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // A call that connects keeps its number in memory only: a save there would
    // fail on a read-only ZARN.INI and, escaping the modem's event handler,
    // end the gateway with the command already taken.
    void aDialledCommandRunsWithAReadOnlyZarnIni()
    {
        GatewayRig rig;
        freeCom1(rig);
        QFile ini(rig.config.iniPath());
        QVERIFY(ini.open(QIODevice::WriteOnly));
        const QByteArray settings = "[Send]\r\nPORT=0\r\nSPEED=6\r\n[SYSTEM]\r\nPHONE_NUMBER=5550000\r\n";
        ini.write(settings);
        ini.close();
        QVERIFY(ini.setPermissions(QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
        VirtualSignProcess sign(
            {"--id", "5", "--modem", "--modem-script", "CONNECT 9600", "--values", "7.5"});
        QVERIFY(VirtualSignProcess::waitForLink(rig.config.baloDir() + "/COM1"));
        QVERIFY(rig.startGateway({"--dial", "5551234"}));

        QVERIFY(rig.command(5, "{\"op\":\"fetch\",\"request_id\":\"ro\"}"));
        QVERIFY2(rig.waitForResults(5, 1, 30000), rig.gateway->log().constData());
        QVERIFY(rig.results(5).last()["ok"].toBool());
        QCOMPARE(rig.results(5).last()["values"].toArray().first().toString(), QString("7.5     "));
        QCOMPARE(rig.gateway->process().state(), QProcess::Running);
        QVERIFY(rig.gateway->stop());
        QCOMPARE(rig.gateway->process().exitCode(), 0);
        QVERIFY(ini.open(QIODevice::ReadOnly));
        QCOMPARE(ini.readAll(), settings);
    }
};

QTEST_GUILESS_MAIN(TestZarndLine)
#include "tst_zarnd_line.moc"

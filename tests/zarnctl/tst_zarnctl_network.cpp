// zarnctl on a port of a network server: a virtual sign behind a real ser2net,
// reached by --device URL or by a COMn link that says the URL.

#include "auditlog.h"
#include "networksign.h"
#include "tempconfig.h"
#include "zarnctlprocess.h"

#include <QElapsedTimer>
#include <QFile>

class TestZarnctlNetwork : public QObject {
    Q_OBJECT
private slots:
    // A value sent is read back (--verify), by URL and through a COMn link.
    void sendsAValueAndReadsItBack_data() { Ser2netServer::addModeRows(); }
    void sendsAValueAndReadsItBack()
    {
        QFETCH(Ser2netServer::Mode, mode);
        TempConfig config;
        NetworkSign sign(config.baloDir(), mode);
        QVERIFY2(sign.start(), sign.log().constData());
        ZarnctlProcess send({"--device", sign.url(), "send", "12.5", "--verify"});
        QCOMPARE(send.exitCode(), 0);
        QCOMPARE(send.out(), QByteArray("sign 00 send: done, verified\n"));

        ZarnctlProcess link({"link", "COM2", sign.url()});
        QCOMPARE(link.exitCode(), 0);
        // Listed as a network port, and not tried: that would take the server's one connection.
        ZarnctlProcess ports({"ports"});
        QCOMPARE(ports.exitCode(), 0);
        QVERIFY2(ports.out().contains("/COM2 -> " + sign.url().toUtf8() + "  network  -       -"),
                 ports.out().constData());
        ZarnctlProcess fetch({"--port", "2", "fetch", "--json"});
        QCOMPARE(fetch.exitCode(), 0);
        QVERIFY2(fetch.out().contains("\"values\":[\"  12.5  \""), fetch.out().constData());
        const QList<AuditEntry> log = AuditLog::read(config.auditLogPath());
        QCOMPARE(log.last().port, QString("COM2"));
        QCOMPARE(log.last().device, sign.url());
    }

    // The server goes away while zarnctl waits for the sign: the fetch fails at
    // once, naming the server and what happened, and the next run gets through.
    void aServerRestartedMidJobFailsItAtOnceAndTheNextRunGetsThrough_data() { Ser2netServer::addModeRows(); }
    void aServerRestartedMidJobFailsItAtOnceAndTheNextRunGetsThrough()
    {
        QFETCH(Ser2netServer::Mode, mode);
        TempConfig config;
        NetworkSign sign(config.baloDir(), mode, {"--id", "1", "--delay", "3000"});
        QVERIFY2(sign.start(), sign.log().constData());
        ZarnctlProcess cut({"--device", sign.url(), "fetch", "--id", "1"});
        QVERIFY(sign.sign().waitForLog("received: @@@@@@@@@@{D01,M=TVQ}{US}{E}"));
        QElapsedTimer sinceCut;
        sinceCut.start();
        sign.server().stop();
        QCOMPARE(cut.exitCode(), 1);
        QVERIFY2(sinceCut.elapsed() < 2000, qPrintable(QString::number(sinceCut.elapsed())));
        // Gone while the request was still on its way (it may have got part of
        // it), or while the reply was awaited: either way the server is named.
        const QByteArray failure = "zarnctl: sign 01 fetch: " + sign.url().toUtf8() + ": the server closed the connection";
        QVERIFY2(cut.err().contains("\n" + failure), cut.err().constData());

        QVERIFY2(sign.server().start(), sign.log().constData());
        ZarnctlProcess again({"--device", sign.url(), "fetch", "--id", "1"});
        QCOMPARE(again.exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(TestZarnctlNetwork)
#include "tst_zarnctl_network.moc"

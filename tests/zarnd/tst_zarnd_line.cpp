// The zarnd program and its sign line: a dialled line through the virtual
// sign's Hayes modem, the line held only while there is work, and the settings
// file read and never written. A real mosquitto on a loopback port, as in
// tst_zarnd_gateway.

#include "gateway_rig.h"
#include "virtualsignprocess.h"

#include <QFile>
#include <QJsonArray>

namespace {

// The rig's sign line given up, for a virtual sign to link its own as COM1.
void freeCom1(GatewayRig& rig)
{
    rig.sign.reset();
    QFile::remove(rig.config.baloDir() + "/COM1");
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
    }
};

QTEST_GUILESS_MAIN(TestZarndLine)
#include "tst_zarnd_line.moc"

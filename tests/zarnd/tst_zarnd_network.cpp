// zarnd on a port of a network server: its COM1 is a link that says the URL of
// a real ser2net, in front of a virtual sign. A real mosquitto on a loopback
// port, as in tst_zarnd_gateway.

#include "gateway_rig.h"
#include "networksign.h"

#include <QFile>
#include <QJsonArray>

class TestZarndNetwork : public QObject {
    Q_OBJECT
private slots:
    // A value sent is read back; after the server has been restarted the next
    // command connects again.
    void sendsAValueReadsItBackAndReconnectsAtTheNextCommand_data() { Ser2netServer::addModeRows(); }
    void sendsAValueReadsItBackAndReconnectsAtTheNextCommand()
    {
        QFETCH(Ser2netServer::Mode, mode);
        GatewayRig rig;
        rig.sign.reset();
        const QString com1 = rig.config.baloDir() + "/COM1";
        QFile::remove(com1);
        NetworkSign sign(rig.config.baloDir(), mode, {"--id", "5"});
        QVERIFY2(sign.start(), sign.log().constData());
        QVERIFY(QFile::link(sign.url(), com1));
        QVERIFY(rig.startGateway());

        QVERIFY(rig.command(5, R"({"op":"send","values":["12.5"],"request_id":"send"})"));
        QVERIFY(rig.command(5, R"({"op":"fetch","request_id":"back"})"));
        QVERIFY2(rig.waitForResults(5, 2), rig.gateway->log().constData());
        QVERIFY2(rig.results(5)[0]["ok"].toBool(), qPrintable(rig.results(5)[0]["error"].toString()));
        QCOMPARE(rig.results(5)[1]["values"].toArray().first().toString(), QString("  12.5  "));

        sign.server().stop();
        QVERIFY2(sign.server().start(), sign.log().constData());
        QVERIFY(rig.command(5, R"({"op":"fetch","request_id":"after the restart"})"));
        QVERIFY2(rig.waitForResults(5, 3), rig.gateway->log().constData());
        const QJsonObject after = rig.results(5)[2];
        QVERIFY2(after["ok"].toBool(), qPrintable(after["error"].toString()));
        QCOMPARE(after["values"].toArray().first().toString(), QString("  12.5  "));
        QVERIFY2(rig.gateway->log().contains(sign.url().toUtf8()), rig.gateway->log().constData());
    }
};

QTEST_GUILESS_MAIN(TestZarndNetwork)
#include "tst_zarnd_network.moc"

// zarnd on a port of a network server: its COM1 is a link that says the URL of
// a real ser2net, in front of a virtual sign. A real mosquitto on a loopback
// port, as in tst_zarnd_jobs.

#include "gateway_rig.h"
#include "networksign.h"

#include <QFile>
#include <QJsonArray>

namespace {

// The sign's server in place of the rig's own line: COM1 is a link to its URL.
bool serveCom1(GatewayRig& rig, NetworkSign& sign)
{
    rig.sign.reset();
    const QString com1 = rig.config.baloDir() + "/COM1";
    QFile::remove(com1);
    return sign.start() && QFile::link(sign.url(), com1);
}

} // namespace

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
        NetworkSign sign(rig.config.baloDir(), mode, {"--id", "5"});
        QVERIFY2(serveCom1(rig, sign), sign.log().constData());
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

    // Read back every second, the gateway never lets the connection go between
    // two periods. The server goes away and comes back: a read-back meanwhile
    // finds it away, and the next one after its return connects again, with no
    // command to make it.
    void theWatchConnectsAgainAfterTheServerRestarted_data() { Ser2netServer::addModeRows(); }
    void theWatchConnectsAgainAfterTheServerRestarted()
    {
        QFETCH(Ser2netServer::Mode, mode);
        GatewayRig rig;
        NetworkSign sign(rig.config.baloDir(), mode, {"--id", "5", "--values", "1.5"});
        QVERIFY2(serveCom1(rig, sign), sign.log().constData());
        QVERIFY(rig.startGateway({"--watch", "1", "--ids", "5"}));
        const auto readBackSince = [&](const QDateTime& since) {
            return QTest::qWaitFor(
                [&] {
                    const QJsonObject state = rig.lastState(5);
                    return state["attention"].isNull()
                           && QDateTime::fromString(state["reported"]["time"].toString(), Qt::ISODate) > since
                           && state["reported"]["values"][0] == "1.5     ";
                },
                20000);
        };
        QVERIFY2(readBackSince(QDateTime::currentDateTime().addDays(-1)), rig.gateway->log().constData());

        sign.server().stop();
        // A read-back while the server is away finds no connection to be had.
        QVERIFY2(QTest::qWaitFor([&] { return rig.gateway->log().contains("connection refused"); }, 20000),
                 rig.gateway->log().constData());
        QVERIFY2(sign.server().start(), sign.log().constData());
        const QDateTime restarted = QDateTime::currentDateTime();
        QVERIFY2(readBackSince(restarted), rig.gateway->log().constData());
        QVERIFY(rig.results(5).isEmpty()); // no command came between
    }
};

QTEST_GUILESS_MAIN(TestZarndNetwork)
#include "tst_zarnd_network.moc"

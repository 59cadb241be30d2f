// What every sign shows, end to end: zarnd between a real mosquitto and the
// virtual sign, which keeps what it is sent as a real sign does, with zarnctl
// changing the sign between the gateway's jobs as someone at the site would.

#include "gateway_rig.h"
#include "virtualsignprocess.h"
#include "zarnctlprocess.h"

#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>

namespace {

// The rig's own line given up, for the virtual sign to link its own as COM1.
void freeCom1(GatewayRig& rig)
{
    rig.sign.reset();
    QFile::remove(rig.config.baloDir() + "/COM1");
}

const QByteArray kSend = R"({"op":"send","values":["1.899"],"request_id":"r1","by":"alice"})";
// The sign's formats: 8.888 on line 1.
const QStringList kSign = {"--id", "5", "--formats", "8.888"};

// Waits for a state of sign 5 that satisfies holds.
bool stateComes(GatewayRig& rig, const std::function<bool(const QJsonObject&)>& holds, int timeoutMs = 20000)
{
    return QTest::qWaitFor([&] { return holds(rig.lastState(5)); }, timeoutMs);
}

// Someone at the site sends another price past the gateway, on the line the
// gateway lets go between its jobs.
bool changedAtTheSite(const QString& value)
{
    ZarnctlProcess ctl(
        {"send", value, "-", "-", "-", "-", "-", "--id", "5", "--raw", "--wait", "30", "--quiet"});
    const bool done = ctl.exitCode(40000) == 0;
    if (!done)
        qWarning("zarnctl: %s", ctl.err().constData());
    return done;
}

// The gateway started (again), once its status says online (with the signs it keeps).
bool startGateway(GatewayRig& rig, const QStringList& extra)
{
    rig.gateway = std::make_unique<GatewayProcess>(rig.gatewayArguments(extra), rig.state.path());
    return QTest::qWaitFor(
        [&] {
            const QList<QByteArray> statuses = rig.watcher.payloadsOn("balo/s1/status");
            return !statuses.isEmpty() && statuses.last().startsWith("online");
        },
        15000);
}

} // namespace

class TestZarndProof : public QObject {
    Q_OBJECT
private slots:
    // A send read back and confirmed; a change behind the gateway's back shown
    // as differing; desired and reported kept over a kill -9; every state back
    // at a broker that lost them, once the gateway has reconnected.
    void theStateOfASignIsKnownAndKept()
    {
        GatewayRig rig;
        freeCom1(rig);
        VirtualSignProcess sign(kSign);
        QVERIFY(VirtualSignProcess::waitForLink(rig.config.baloDir() + "/COM1"));
        QVERIFY(startGateway(rig, {"--watch", "3", "--ids", "5"}));
        // Watched from the start: read back before anything is sent.
        QVERIFY2(stateComes(rig, [](const QJsonObject& s) { return s["reported"].isObject(); }),
                 rig.gateway->log().constData());
        QVERIFY(rig.command(5, kSend));
        QVERIFY(rig.waitForResults(5, 1));
        const QJsonObject result = rig.results(5).last();
        QVERIFY2(result["ok"].toBool() && result["confirmed"].toBool(),
                 qPrintable(result["error"].toString()));
        QVERIFY(QDateTime::fromString(result["confirmed_at"].toString(), Qt::ISODate).isValid());
        QVERIFY(QRegularExpression("^[0-9a-f]{64}$").match(result["audit"].toString()).hasMatch());
        QVERIFY(stateComes(rig, [](const QJsonObject& s) {
            return s["desired"]["version"].toInt() == 1 && s["desired"]["by"] == "alice"
                   && s["attention"].isNull() && s["reported"]["values"][0] == "1.899   ";
        }));

        QVERIFY(changedAtTheSite("2.099"));
        QVERIFY2(stateComes(rig,
                            [](const QJsonObject& s) {
                                return s["attention"] == "differs"
                                       && s["reported"]["values"][0] == "2.099   ";
                            }),
                 rig.gateway->log().constData());
        const QJsonObject differing = rig.lastState(5);

        // A kill -9, and a broker that comes back without what it held.
        rig.gateway->kill9();
        QVERIFY(rig.broker.restartForgetting());
        QVERIFY(startGateway(rig, {"--watch", "3", "--ids", "5"}));
        QVERIFY(stateComes(rig, [&](const QJsonObject& s) {
            return s["desired"] == differing["desired"]
                   && s["reported"]["values"] == differing["reported"]["values"];
        }));
        const qsizetype statuses = rig.watcher.payloadsOn("balo/s1/status").size();
        QVERIFY(rig.broker.restartForgetting());
        // Reconnected: "online" comes after what the gateway publishes again.
        QTRY_VERIFY_WITH_TIMEOUT(rig.watcher.payloadsOn("balo/s1/status").size() > statuses
                                     && rig.watcher.payloadsOn("balo/s1/status").last().startsWith("online"),
                                 30000);
        TopicWatcher kept(rig.broker, "balo/s1/sign/5/state", {"--retained-only"});
        QTRY_VERIFY_WITH_TIMEOUT(!kept.payloadsOn("balo/s1/sign/5/state").isEmpty(), 15000);
        const QJsonObject again =
            QJsonDocument::fromJson(kept.payloadsOn("balo/s1/sign/5/state").last()).object();
        QCOMPARE(again["desired"], differing["desired"]);
        QCOMPARE(again["attention"].toString(), QString("differs"));
    }

    // With --heal, what the sign was confirmed to show is put back, and said so.
    void healPutsBackWhatWasConfirmed()
    {
        GatewayRig rig;
        freeCom1(rig);
        VirtualSignProcess sign(kSign);
        QVERIFY(VirtualSignProcess::waitForLink(rig.config.baloDir() + "/COM1"));
        QVERIFY(startGateway(rig, {"--watch", "3", "--heal"}));
        QVERIFY(rig.command(5, R"({"op":"fetch"})")); // the sign's own formats, for the send
        QVERIFY(rig.waitForResults(5, 1));
        QVERIFY(rig.command(5, kSend));
        QVERIFY(rig.waitForResults(5, 2));
        QVERIFY2(rig.results(5).last()["confirmed"].toBool(),
                 QJsonDocument(rig.results(5).last()).toJson() + rig.gateway->log());

        QVERIFY(changedAtTheSite("2.099"));
        QVERIFY2(QTest::qWaitFor([&] { return rig.results(5).size() >= 3; }, 30000),
                 rig.gateway->log().constData());
        const QJsonObject heal = rig.results(5).last();
        QCOMPARE(heal["op"].toString(), QString("heal"));
        QVERIFY2(heal["ok"].toBool() && heal["confirmed"].toBool(), qPrintable(heal["error"].toString()));
        QVERIFY(stateComes(rig, [](const QJsonObject& s) {
            return s["attention"].isNull() && s["reported"]["values"][0] == "1.899   ";
        }));
        QVERIFY(rig.gateway->log().contains(
            "sign 05 heal: line 1: the sign shows \"2.099\" under 8.888; sent \"1.899\" for 8.888"));
    }
};

QTEST_GUILESS_MAIN(TestZarndProof)
#include "tst_zarnd_proof.moc"

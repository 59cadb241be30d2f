// Who the broker lets in: the zarnd program against a real mosquitto with
// passwords, and with the shipped ACL that gives each site's user its own topics.

#include "gateway_rig.h"

#include <QFile>
#include <QTemporaryDir>

namespace {

const QByteArray kHeader5 = "@@@@@@@@@@{D05,M=TVQ}";

} // namespace

class TestZarndAccess : public QObject {
    Q_OBJECT
private slots:
    void brokerWithPasswordsLetsTheRightOneIn()
    {
        MosquittoBroker::Config config;
        config.users = {{"site-s1", "s3cret pass"}};
        GatewayRig rig(config);
        QTemporaryDir secrets;
        QFile right(secrets.filePath("right"));
        QVERIFY(right.open(QIODevice::WriteOnly));
        right.write("s3cret pass\n");
        right.close();
        QFile wrong(secrets.filePath("wrong"));
        QVERIFY(wrong.open(QIODevice::WriteOnly));
        wrong.write("guess\n");
        wrong.close();
        for (QFile* file : {&right, &wrong})
            QVERIFY(file->setPermissions(QFile::ReadOwner | QFile::WriteOwner));

        GatewayProcess refused(
            rig.gatewayArguments({"--username", "site-s1", "--password-file", wrong.fileName()}),
            rig.state.path());
        QTRY_VERIFY_WITH_TIMEOUT(refused.log().contains("refused the connection"), 15000);
        QVERIFY(refused.log().contains("not authorized (0x87)"));
        QVERIFY(refused.stop());
        QVERIFY(!refused.log().contains("guess"));
        QVERIFY(rig.watcher.payloadsOn("balo/s1/status").isEmpty());

        QVERIFY(rig.startGateway({"--username", "site-s1", "--password-file", right.fileName()}));
        QVERIFY(rig.command(5, "{\"op\":\"selftest\"}"));
        QCOMPARE(rig.nextMessage(), kHeader5 + "{QT}{E}");
        QVERIFY(!rig.gateway->log().contains("s3cret"));
    }

    // The README's ACL gives each site's user its own topics: a gateway whose
    // user name does not match is let in, and mosquitto then delivers it
    // nothing. It says so, naming the user it would need.
    void aGatewayTheAclShutsOutSaysSo()
    {
        MosquittoBroker::Config config;
        config.users = {{"office", "office pass"}, {"site-s1", "pass"}, {"s1", "pass"}};
        config.acl = MosquittoBroker::shippedAcl();
        GatewayRig rig(config);
        QTemporaryDir secrets;
        QFile password(secrets.filePath("password"));
        QVERIFY(password.open(QIODevice::WriteOnly));
        password.write("pass\n");
        password.close();
        QVERIFY(password.setPermissions(QFile::ReadOwner | QFile::WriteOwner));

        GatewayProcess shutOut(
            rig.gatewayArguments({"--username", "site-s1", "--password-file", password.fileName()}),
            rig.state.path());
        QTRY_VERIFY_WITH_TIMEOUT(shutOut.log().contains("no command will arrive"), 20000);
        QVERIFY2(shutOut.log().contains("user \"site-s1\"") && shutOut.log().contains("must be named s1"),
                 shutOut.log().constData());
        QVERIFY(!shutOut.log().contains("commands arrive"));
        QVERIFY(shutOut.stop());

        QVERIFY(rig.startGateway({"--username", "s1", "--password-file", password.fileName()}));
        QTRY_VERIFY_WITH_TIMEOUT(rig.gateway->log().contains("broker: commands arrive on balo/s1/sign/+/cmd"),
                                 15000);
        QVERIFY(rig.command(5, "{\"op\":\"selftest\"}"));
        QCOMPARE(rig.nextMessage(), kHeader5 + "{QT}{E}");
        QVERIFY(!rig.gateway->log().contains("no command will arrive"));
    }
};

QTEST_GUILESS_MAIN(TestZarndAccess)
#include "tst_zarnd_access.moc"

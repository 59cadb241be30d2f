// The console on a port of a network server: its COM1 is a link that says a
// URL, and the sign (a virtual one) sits behind a real ser2net.

#include "consolefixture.h"
#include "networksign.h"
#include "scheduler.h"

#include <QFile>
#include <QToolButton>

class TestNetworkLine : public QObject {
    Q_OBJECT
private slots:
    // A value typed and sent comes back in the sign's system data.
    void sendsAValueAndReadsItBack_data() { Ser2netServer::addModeRows(); }
    void sendsAValueAndReadsItBack()
    {
        QFETCH(Ser2netServer::Mode, mode);
        ConsoleFixture f(false);
        NetworkSign sign(f.config.baloDir(), mode);
        QVERIFY2(sign.start(), sign.log().constData());
        QVERIFY(QFile::link(sign.url(), f.config.baloDir() + "/COM1"));
        f.start();
        QVERIFY(f.answerer.seen().isEmpty()); // no "Serial Port setup error!"

        f.edit(1)->setFocus();
        f.edit(1)->home(false);
        QTest::keyClicks(f.edit(1), QStringLiteral("12"));
        f.edit(1)->setCursorPosition(5);
        QTest::keyClicks(f.edit(1), QStringLiteral("5"));
        f.main()->spdSend->click();
        f.answerer.answer(kOk);
        f.ticks(6);
        QVERIFY(f.answerer.waitDone());
        QCOMPARE(f.answerer.seen(), QStringList{QStringLiteral("Send data completely !")});

        f.edit(1)->setText(QString());
        f.main()->scheduler().raise(SignJob::sjUploadSystemData);
        f.ticks(6);
        QTRY_COMPARE_WITH_TIMEOUT(f.edit(1)->value(), QStringLiteral("12  .5 "), 7000);
        QVERIFY(!f.main()->scheduler().awaitingReply());
    }
};

QTEST_MAIN(TestNetworkLine)
#include "tst_networkline.moc"

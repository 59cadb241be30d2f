// The console's main window and its modem: Dial connects and swaps the
// buttons, Hang Up sends the escape and ATH0, no job writes while the modem
// hangs up, and a hang-up the modem refuses is reported.

#include "consolefixture.h"

#include "modem.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QToolButton>

class TestMainWindowModem : public QObject {
    Q_OBJECT

private slots:
    void dialConnectsThroughTheModemAndSwapsButtons()
    {
        ConsoleFixture f;
        f.start();
        f.answerer.then([&f](QWidget* dialog) {
            QCOMPARE(dialog->windowTitle(), QStringLiteral("Dialing..."));
            auto* number = dialog->findChild<QLineEdit*>(QStringLiteral("edtPhoneNumber"));
            QTest::keyClicks(number, QStringLiteral("5551234"));
            QTest::keyClick(number, Qt::Key_Return);
            QCOMPARE(f.sign.readExactly(12, 3000), QByteArray("ATDT5551234\r"));
            f.sign.write("ATDT5551234\r\r\nCONNECT 2400\r\n");
        });
        QSignalSpy ready(f.main()->modem(), &Modem::connectionReady);
        f.main()->spdDial->click();
        QVERIFY(f.answerer.waitDone());
        // The call runs at 2400; once it is set up, the port keeps its configured 9600.
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, 10000);
        QCOMPARE(ready.first().first().toInt(), 2400);
        QCOMPARE(f.main()->comPort()->baud(), 9600);
        QCOMPARE(f.sign.lineSpeed(), speed_t(B9600));
        QVERIFY(!f.main()->spdDial->isEnabled());
        QVERIFY(f.main()->spdHangUp->isEnabled());
        QCOMPARE(f.main()->settings().PhoneNumber, QStringLiteral("5551234"));
        QVERIFY(f.iniText().contains("PHONE_NUMBER=5551234"));
    }

    void hangUpSendsEscapeAndAth0ThenSwapsButtons()
    {
        ConsoleFixture f;
        f.start();
        f.main()->callConnected();
        QVERIFY(!f.main()->spdDial->isEnabled());
        f.main()->spdHangUp->click(); // returns once the command is out
        QCOMPARE(f.sign.readFor(50), QByteArray("+++ATH0\r"));
        QVERIFY(f.main()->spdDial->isEnabled());
        QVERIFY(!f.main()->spdHangUp->isEnabled());

        // The modem still waits for its answer: a second Hang Up meets the busy modem.
        f.main()->callConnected();
        f.answerer.answer(kOk);
        f.main()->spdHangUp->click();
        QVERIFY(f.answerer.waitDone());
        QCOMPARE(f.answerer.seen(), QStringList{QStringLiteral("Modem is busy elsewhere.")});
        QVERIFY(!f.main()->spdDial->isEnabled());
        QVERIFY(f.main()->spdHangUp->isEnabled());
    }

    // A job that comes due while Hang Up pauses must not land between "+++" and
    // "ATH0", nor before the modem has answered; it goes out afterwards.
    void noJobWritesWhileTheModemHangsUp()
    {
        ConsoleFixture f;
        f.start();
        f.main()->callConnected();
        f.main()->spdSendClick();
        int ticksDuringHangUp = 0;
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, [&] {
            ++ticksDuringHangUp;
            f.ticks(1);
        });
        tick.start(100);
        f.main()->spdHangUpClick();
        tick.stop();
        QVERIFY(ticksDuringHangUp >= 10);
        QCOMPARE(f.sign.readFor(50), QByteArray("+++ATH0\r"));
        f.ticks(6); // the modem still waits for its answer
        QCOMPARE(f.sign.readFor(20), QByteArray());
        f.sign.write("ATH0\r\r\nOK\r\n");
        QTRY_VERIFY(!f.main()->modem()->isBusy());
        f.answerer.answer(kOk);
        f.ticks(6);
        QVERIFY(f.sign.readExactly(102).startsWith(kHeader00));
        QVERIFY(f.answerer.waitDone());
        QCOMPARE(f.answerer.seen(), QStringList{QStringLiteral("Send data completely !")});
    }

    void hangUpAnsweredWithErrorIsReported()
    {
        ConsoleFixture f;
        f.start();
        f.main()->callConnected();
        f.main()->spdHangUp->click();
        QCOMPARE(f.sign.readFor(50), QByteArray("+++ATH0\r"));
        QVERIFY(f.main()->spdDial->isEnabled());
        QString detail;
        f.answerer.then([&detail](QWidget* dialog) {
            auto* box = qobject_cast<QMessageBox*>(dialog);
            QVERIFY(box);
            detail = box->informativeText();
            box->defaultButton()->click();
        });
        f.sign.write("\r\nERROR\r\n");
        QVERIFY(f.answerer.waitDone());
        QCOMPARE(f.answerer.seen(), QStringList{QStringLiteral("Hang up failed!")});
        QVERIFY(detail.contains(QStringLiteral("ERROR")));
        QVERIFY(!f.main()->spdDial->isEnabled());
        QVERIFY(f.main()->spdHangUp->isEnabled());
    }
};

QTEST_MAIN(TestMainWindowModem)
#include "tst_mainwindow_modem.moc"

#include "consolefixture.h"

#include "protocol.h"

#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QToolButton>

namespace {

// 97 characters: a lead character, then per line an 8-character value and format.
QByteArray systemData(const QList<QByteArray>& values, const QList<QByteArray>& formats)
{
    QByteArray reply = "#";
    for (int i = 0; i < 6; ++i)
        reply += values[i].leftJustified(8, ' ', true) + formats[i].leftJustified(8, ' ', true);
    return reply;
}

} // namespace

class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    // Every control is made at the scaled place and font of its design, as if
    // the window had been built as designed and then grown or shrunk.
    void controlsAreBuiltAtTheirScaledPlaceAndFont_data()
    {
        QTest::addColumn<int>("measured");
        QTest::newRow("as designed") << 20;
        QTest::newRow("twice the text") << 40;
        QTest::newRow("smaller text") << 18;
    }
    void controlsAreBuiltAtTheirScaledPlaceAndFont()
    {
        QFETCH(int, measured);
        const FormScale scale(measured, 20);
        TfrmMain designed(FormScale(20, 20));
        TfrmMain scaled(scale);
        QCOMPARE(scaled.centralWidget()->size(), scale(designed.centralWidget()->size()));
        const QList<QWidget*> controls = designed.centralWidget()->findChildren<QWidget*>();
        QVERIFY(controls.size() > 20);
        for (QWidget* control : controls) {
            // Popups, and the lists inside them, place themselves when they open.
            if (control->objectName().isEmpty() || control->window() != &designed)
                continue;
            auto* twin = scaled.centralWidget()->findChild<QWidget*>(control->objectName());
            QVERIFY2(twin, qPrintable(control->objectName()));
            QCOMPARE(twin->geometry(), scale(control->geometry()));
            if (control->testAttribute(Qt::WA_SetFont))
                QCOMPARE(twin->font().pixelSize(), std::max(1, scale(control->font().pixelSize())));
        }
    }

    void startUpAsksSignIdBeforeTheWindowAppears()
    {
        ConsoleFixture f;
        bool mainVisibleDuringSelId = true;
        f.forms = std::make_unique<ConsoleForms>();
        f.answerer.then([&](QWidget* dialog) {
            mainVisibleDuringSelId = f.main()->isVisible();
            auto* selId = qobject_cast<TfrmSelID*>(dialog);
            QVERIFY(selId);
            QCOMPARE(selId->cboID->currentIndex(), 0);
            selId->cboID->setCurrentIndex(57);
            QTest::keyClick(selId->cboID, Qt::Key_Return);
        });
        f.answerer.answer(kNo);
        f.main()->show();
        QVERIFY(f.answerer.waitDone());
        QVERIFY(!mainVisibleDuringSelId);
        QCOMPARE(f.main()->cboID->currentText(), QStringLiteral("57"));
        QCOMPARE(f.answerer.seen(), QStringList{QStringLiteral("Do you wanna upload system data now?")});
        QVERIFY(!f.main()->scheduler().anyPending());
        QVERIFY(f.main()->tmrJob->isActive());
    }

    void firstStartWritesDefaultsAndShowsTheLines()
    {
        ConsoleFixture f;
        f.start();
        const QByteArray ini = f.iniText();
        QVERIFY(ini.contains("[SYSTEM]"));
        QVERIFY(ini.contains("PORT=0"));
        QVERIFY(ini.contains("SPEED=6"));
        QVERIFY(ini.contains("caption6=Caption 6"));
        QVERIFY(ini.contains("mask1=8888.88"));
        for (int n = 1; n <= 6; ++n) {
            QCOMPARE(f.main()->findChild<QLabel*>(QStringLiteral("lbl%1").arg(n))->text(),
                     QStringLiteral("Caption %1").arg(n));
            QCOMPARE(f.edit(n)->value(), QStringLiteral("    .  "));
        }
        QCOMPARE(f.main()->focusWidget(), f.edit(1));
        QApplication::setActiveWindow(f.main());
        f.edit(6)->setFocus();
        QTest::keyClick(f.edit(6), Qt::Key_Tab);
        QCOMPARE(f.main()->focusWidget(), f.main()->cboID);
        QCOMPARE(f.main()->comPort()->baud(), 9600);
        QVERIFY(f.main()->comPort()->isOpen());
        QVERIFY(f.main()->spdDial->isEnabled());
        QVERIFY(!f.main()->spdHangUp->isEnabled());
    }

    void missingPortWarnsOnceAndStartUpGoesOn()
    {
        ConsoleFixture f(false);
        QFile ini(f.config.iniPath());
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[Send]\nPORT=3\n");  // COM4: no link, /dev/ttyS3 absent or unusable here
        ini.close();
        QFile::link(QStringLiteral("/nonexistent/device"), f.config.baloDir() + "/COM4");
        f.forms = std::make_unique<ConsoleForms>();
        f.answerer.press(Qt::Key_Return);
        f.answerer.answer(kOk);
        f.answerer.answer(kNo);
        f.main()->show();
        QVERIFY(f.answerer.waitDone());
        QCOMPARE(f.answerer.seen(), (QStringList{QStringLiteral("Serial Port setup error!"),
                                                 QStringLiteral("Do you wanna upload system data now?")}));
        QVERIFY(f.main()->isVisible());
        QVERIFY(f.main()->tmrJob->isActive());
    }

    void badPortInSettingsStopsStartUpWork()
    {
        ConsoleFixture f;
        QFile ini(f.config.iniPath());
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[SYSTEM]\nPHONE_NUMBER=5551234\n[Send]\nPORT=abc\n");
        ini.close();
        f.forms = std::make_unique<ConsoleForms>();
        f.answerer.press(Qt::Key_Return);
        f.answerer.answer(kOk);  // the default error report
        f.main()->show();
        QVERIFY(f.answerer.waitDone());
        QCOMPARE(f.answerer.seen().size(), 1);
        QVERIFY(f.answerer.seen().first().contains(QStringLiteral("abc")));
        QCOMPARE(f.main()->settings().PhoneNumber, QStringLiteral("5551234"));
        QVERIFY(!f.main()->tmrJob->isActive());
    }

    void uploadQuestionYesRaisesTheRequest()
    {
        ConsoleFixture f;
        f.start(5, kYes);
        f.ticks(1);
        QCOMPARE(f.sign.readExactly(28), QByteArray("@@@@@@@@@@{D05,M=TVQ}{US}{E}"));
        QVERIFY(f.main()->scheduler().awaitingReply());
        QVERIFY(f.main()->tmrPortTimeout->isActive());
        QVERIFY(f.main()->palWait->isVisible());
    }

    void quitQuestion()
    {
        ConsoleFixture f;
        f.start();
        f.answerer.answer(kCancel);
        f.main()->close();
        QVERIFY(f.answerer.waitDone());
        QVERIFY(f.main()->isVisible());
        QCOMPARE(f.answerer.seen().last(), QStringLiteral("Are you sure to quit ZARN\uFF1F"));
        f.answerer.answer(kOk);
        f.main()->Exit1->trigger();
        QVERIFY(f.answerer.waitDone());
        QVERIFY(!f.main()->isVisible());
    }

    void altLetterPressesTheButtonBeforeTheMenu()
    {
        ConsoleFixture f;
        f.start();
        QApplication::setActiveWindow(f.main());
        f.edit(1)->setFocus();
        QTest::keyClick(f.edit(1), Qt::Key_S, Qt::AltModifier);
        QVERIFY(f.main()->scheduler().isPending(SignJob::sjSendValues));
        f.answerer.answer(kYes);
        QTest::keyClick(f.edit(1), Qt::Key_U, Qt::AltModifier);
        QVERIFY(f.answerer.waitDone());
        QCOMPARE(f.answerer.seen(), QStringList{QStringLiteral("Are you sure to upload system data?")});
        QVERIFY(f.main()->scheduler().isPending(SignJob::sjUploadSystemData));
    }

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
            f.sign.write("ATDT5551234\r\r\nCONNECT 9600\r\n");
        });
        f.main()->spdDial->click();
        QVERIFY(f.answerer.waitDone());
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
        f.main()->spdHangUp->click();  // returns once the command is out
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

    void clockShowsDateAndTime()
    {
        ConsoleFixture f;
        f.start();
        f.main()->tmrTimeTimer();
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}/\\d{2}/\\d{2}$"))
                    .match(f.main()->statusPanelText(0)).hasMatch());
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{2}:\\d{2}$")).match(f.main()->statusPanelText(1)).hasMatch());
        QCOMPARE(f.main()->statusPanelText(2), QString());
    }

    // ------------------------------------------------------------ jobs on the line

    void sendWritesTheTypedValuesOnce()
    {
        ConsoleFixture f;
        f.start();
        f.edit(1)->setFocus();
        f.edit(1)->home(false);
        QTest::keyClicks(f.edit(1), QStringLiteral("12"));
        f.edit(1)->setCursorPosition(5);
        QTest::keyClicks(f.edit(1), QStringLiteral("5"));
        f.edit(3)->setEditMask(QString());
        f.edit(3)->setText(QStringLiteral("hello world"));
        for (int i = 0; i < 3; ++i)
            f.main()->spdSend->click();
        f.answerer.answer(kOk);
        f.ticks(6);
        QVERIFY(f.answerer.waitDone());
        const QByteArray expected = kHeader00 + "{N1,12  .5  }{N2,    .   }{N3,hello world}{N4,    .   }"
                                                "{N5,    .   }{N6,    .   }{E}";
        QCOMPARE(f.sign.readFor(50), expected);
        QCOMPARE(f.answerer.seen(), QStringList{QStringLiteral("Send data completely !")});
        QVERIFY(!f.main()->palWait->isVisible());
    }

    void pendingJobsRunInPositionOrder()
    {
        ConsoleFixture f;
        f.start();
        f.main()->scheduler().raise(SignJob::sjDownloadFormats);
        f.main()->scheduler().raise(SignJob::sjSendValues);
        f.answerer.answer(kOk);
        f.answerer.answer(kOk);
        f.ticks(4);
        QVERIFY(f.answerer.waitDone());
        QCOMPARE(f.answerer.seen(), (QStringList{QStringLiteral("Send data completely !"),
                                                 QStringLiteral("Download format completely !")}));
        const QByteArray line = f.sign.readFor(50);
        QVERIFY(line.indexOf("{N1,") < line.indexOf("{F1,8888.88 }"));
    }

    void completeReplyReplacesValuesFormatsAndFile()
    {
        ConsoleFixture f;
        f.start(0, kYes);
        f.ticks(1);
        QCOMPARE(f.sign.readExactly(28).size(), 28);
        f.main()->scheduler().raise(SignJob::sjSendValues);  // waits for the reply
        f.ticks(6);
        QCOMPARE(f.sign.readFor(20), QByteArray());
        f.sign.write(systemData({"12.5", "1", "2", "3", "4", "5"},
                                {"88.8", "8", "18", "99.8", "888", "8888.88"}) + "tail");
        QTRY_VERIFY(!f.main()->scheduler().awaitingReply());
        QVERIFY(!f.main()->tmrPortTimeout->isActive());
        QVERIFY(!f.main()->palWait->isVisible());
        QCOMPARE(f.main()->settings().Formats[0], QStringLiteral("88.8    "));
        QCOMPARE(f.edit(4)->editMask(), QStringLiteral("\\9\\9\\.9"));
        QVERIFY(f.iniText().contains("mask3=18      "));
        QVERIFY(f.answerer.seen().isEmpty());  // no box for the reply
        f.answerer.answer(kOk);
        f.ticks(6);
        QVERIFY(f.answerer.waitDone());
        QVERIFY(f.sign.readFor(20).startsWith(kHeader00 + "{N1,"));
    }

    void shortReplyTimesOut()
    {
        ConsoleFixture f;
        f.start(0, kYes);
        f.ticks(1);
        f.sign.readExactly(28);
        f.sign.write(QByteArray(96, 'x'));
        QTRY_COMPARE(f.main()->scheduler().replyBuffer().size(), 96);
        f.answerer.answer(kOk);
        f.main()->tmrPortTimeoutTimer();
        QVERIFY(f.answerer.waitDone());
        QCOMPARE(f.answerer.seen().last(), QStringLiteral("Time Out on serial port!"));
        QVERIFY(!f.main()->scheduler().awaitingReply());
        QVERIFY(f.main()->scheduler().replyBuffer().isEmpty());
        QCOMPARE(f.edit(1)->value(), QStringLiteral("    .  "));
    }

    void charactersWhileIdleAreDropped()
    {
        ConsoleFixture f;
        f.start();
        f.sign.write(QByteArray(120, 'z'));
        QTest::qWait(100);
        QVERIFY(f.main()->scheduler().replyBuffer().isEmpty());
        QCOMPARE(f.edit(1)->value(), QStringLiteral("    .  "));
    }

    void echoDuringTheWaitCountsAsReply()
    {
        ConsoleFixture f;
        f.start(0, kYes);
        f.ticks(1);
        const QByteArray request = f.sign.readExactly(28);
        f.sign.write(request);
        QTRY_COMPARE(f.main()->scheduler().replyBuffer().size(), 28);
        f.sign.write(QByteArray(69, '8'));
        QTRY_VERIFY(!f.main()->scheduler().awaitingReply());
        QCOMPARE(f.edit(1)->value(), QStringLiteral("    .  "));  // "@@@@@@@@" fits no digit position
    }

    void selfTestThenValuesAgain()
    {
        ConsoleFixture f;
        f.start();
        f.answerer.then([&](QWidget* dialog) {
            QCOMPARE(dialog->windowTitle(), QStringLiteral("Testing Sign..."));
            f.ticks(5);  // the self test goes out while the dialog is open
            dialog->close();
        });
        f.answerer.answer(kOk);
        f.main()->DisplaySelfTest1->trigger();
        f.ticks(3);
        QVERIFY(f.answerer.waitDone());
        const QByteArray line = f.sign.readFor(50);
        QVERIFY(line.startsWith(kHeader00 + "{QT}{E}" + kHeader00 + "{N1,"));
    }

    void failedWriteIsReportedOnceAndTheSchedulerGoesOn()
    {
        ConsoleFixture f;
        f.start();
        f.unplug();
        f.main()->spdSend->click();
        f.answerer.answer(kOk);
        f.ticks(2);
        QVERIFY(f.answerer.waitDone());
        QCOMPARE(f.answerer.seen().size(), 1);
        QVERIFY(f.answerer.seen().first().startsWith(QStringLiteral("COM1")));
        QVERIFY(!f.main()->scheduler().anyPending());
        QVERIFY(!f.main()->palWait->isVisible());
        QVERIFY(f.main()->tmrJob->isActive());
        f.ticks(12);
        QCOMPARE(f.answerer.seen().size(), 1);  // no loop of error boxes
    }

    void failedRequestDoesNotWaitForever()
    {
        ConsoleFixture f;
        f.start();
        f.unplug();
        f.main()->scheduler().raise(SignJob::sjUploadSystemData);
        f.answerer.answer(kOk);
        f.ticks(1);
        QVERIFY(f.answerer.waitDone());
        QVERIFY(!f.main()->scheduler().awaitingReply());
        QVERIFY(!f.main()->tmrPortTimeout->isActive());
    }
};

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"

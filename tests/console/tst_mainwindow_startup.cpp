// The console's main window from start-up to quit: its controls at their scaled
// places, the Sign ID dialog and the upload question before the window shows,
// the settings of a first start, a port missing or wrong in the settings, black
// text under a dark theme, the quit question, the Alt keys, and the clock.

#include "consolefixture.h"

#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QToolButton>

#include <algorithm>

// Runs the real main window and answers its modal dialogs from a queue. Apart from the scaling
// test, which builds two windows directly, each test makes a ConsoleFixture, queues its answers on
// f.answerer before the call that opens a dialog, and lets waitDone() confirm they were used
// before it checks what seen() recorded. Tests that look into start-up itself write the settings
// first, then make ConsoleForms and call show(); the others leave that to f.start().
class TestMainWindowStartup : public QObject {
    Q_OBJECT

private slots:
    // Every control is made at the scaled place and font of its design, as if
    // the window had been built as designed and then grown or shrunk.
    void controlsAreBuiltAtTheirScaledPlaceAndFont_data()
    {
        QTest::addColumn<int>("measured");
        QTest::newRow("as designed") << 20;
        QTest::newRow("twice the text") << 40;
        // 18 against 20 gives the factor 0.9, so unlike the whole factors 1 and 2 this row also
        // brings in rounding.
        QTest::newRow("smaller text") << 18;
    }
    void controlsAreBuiltAtTheirScaledPlaceAndFont()
    {
        QFETCH(int, measured);
        const FormScale scale(measured, 20);
        // The window at 20 to 20 serves as the reference, so no coordinates are repeated here and
        // a changed design needs no change in this test.
        TfrmMain designed(FormScale(20, 20));
        TfrmMain scaled(scale);
        QCOMPARE(scaled.centralWidget()->size(), scale(designed.centralWidget()->size()));
        const QList<QWidget*> controls = designed.centralWidget()->findChildren<QWidget*>();
        // Without a lower bound the loop would pass on an empty list, having compared nothing.
        QVERIFY(controls.size() > 20);
        for (QWidget* control : controls) {
            // Popups, and the lists inside them, place themselves when they open.
            if (control->objectName().isEmpty() || control->window() != &designed)
                continue;
            // The object name is what ties a control to its twin, which is why unnamed widgets are
            // skipped above.
            auto* twin = scaled.centralWidget()->findChild<QWidget*>(control->objectName());
            QVERIFY2(twin, qPrintable(control->objectName()));
            QCOMPARE(twin->geometry(), scale(control->geometry()));
            // Only widgets given a font of their own carry WA_SetFont; the others inherit theirs.
            // The floor of 1 is there because Qt accepts no pixel size of 0 or below.
            if (control->testAttribute(Qt::WA_SetFont))
                QCOMPARE(twin->font().pixelSize(), std::max(1, scale(control->font().pixelSize())));
        }
    }

    void startUpAsksSignIdBeforeTheWindowAppears()
    {
        ConsoleFixture f;
        // Starts as true so that the check below cannot pass unless the callback has really looked
        // at the window.
        bool mainVisibleDuringSelId = true;
        f.forms = std::make_unique<ConsoleForms>();
        // The callback gets the open Sign ID dialog. A QVERIFY failing in here marks the test as
        // failed but returns only from the lambda, not from the test function.
        f.answerer.then([&](QWidget* dialog) {
            mainVisibleDuringSelId = f.main()->isVisible();
            auto* selId = qobject_cast<TfrmSelID*>(dialog);
            QVERIFY(selId);
            QCOMPARE(selId->cboID->currentIndex(), 0);
            selId->cboID->setCurrentIndex(57);
            QTest::keyClick(selId->cboID, Qt::Key_Return);
        });
        // Answers are used in the order they were queued, so this No goes to the upload question
        // that follows the Sign ID dialog.
        f.answerer.answer(kNo);
        f.main()->show();
        QVERIFY(f.answerer.waitDone());
        QVERIFY(!mainVisibleDuringSelId);
        QCOMPARE(f.main()->cboID->currentText(), QStringLiteral("57"));
        // The exact list also shows that the Sign ID dialog leaves no entry of its own in seen().
        QCOMPARE(f.answerer.seen(), QStringList{QStringLiteral("Do you wanna upload system data now?")});
        QVERIFY(!f.main()->scheduler().anyPending());
        QVERIFY(f.main()->tmrJob->isActive());
    }

    // The window's black text (window font, status bar, the yellow panel) stays
    // black under a dark desktop theme, on a face light enough to read it.
    void blackTextStaysBlackUnderADarkTheme()
    {
        // The application palette is shared by all tests of this executable, so the destructor
        // puts it back even when a failed check returns early. The member is initialised before
        // the constructor's body runs and thus holds the palette from before the change.
        struct DarkTheme {
            const QPalette before = QApplication::palette();
            DarkTheme()
            {
                QPalette dark(QColor(53, 53, 53));
                for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
                    dark.setColor(role, Qt::white);
                dark.setColor(QPalette::Window, QColor(30, 30, 30));
                dark.setColor(QPalette::Base, QColor(20, 20, 20));
                QApplication::setPalette(dark);
            }
            ~DarkTheme() { QApplication::setPalette(before); }
        } darkTheme;
        // Made after darkTheme, so the window is built under the dark palette and destroyed before
        // the old one returns.
        ConsoleFixture f;
        f.start();
        for (const char* name : {"Label1", "StatusPanel0", "StatusPanel1", "palWait"}) {
            const QWidget* widget = f.main()->findChild<QWidget*>(QLatin1String(name));
            QVERIFY2(widget, name);
            QCOMPARE(widget->palette().color(QPalette::WindowText), QColor(Qt::black));
        }
        // The theme's own window colour, 30/30/30, has lightness 30, so a face inherited from the
        // theme fails here.
        QVERIFY(f.main()->palette().color(QPalette::Window).lightness() > 200);
        QCOMPARE(f.main()->menuBar()->palette().color(QPalette::ButtonText), QColor(Qt::black));
        QCOMPARE(f.main()->findChild<QWidget*>(QStringLiteral("palWait"))->palette().color(QPalette::Window),
                 QColor(Qt::yellow));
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
            // The untouched value follows the mask 8888.88: a blank for each 8 and the point in
            // its place, seven characters in all.
            QCOMPARE(f.edit(n)->value(), QStringLiteral("    .  "));
        }
        QCOMPARE(f.main()->focusWidget(), f.edit(1));
        // Qt gives keyboard focus only within the active window, so this comes before setFocus()
        // and the Tab key.
        QApplication::setActiveWindow(f.main());
        f.edit(6)->setFocus();
        QTest::keyClick(f.edit(6), Qt::Key_Tab);
        QCOMPARE(f.main()->focusWidget(), f.main()->cboID);
        // SPEED=6 in the file is an index, not a rate; it stands for 9600 baud.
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
        ini.write("[Send]\nPORT=3\n"); // COM4: no link, /dev/ttyS3 absent or unusable here
        ini.close();
        // The dangling link decides where COM4 leads, so the result does not depend on whether the
        // machine has a /dev/ttyS3.
        QFile::link(QStringLiteral("/nonexistent/device"), f.config.baloDir() + "/COM4");
        f.forms = std::make_unique<ConsoleForms>();
        // Return closes the Sign ID dialog, OK the port warning, and No the upload question.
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

    // The warning keeps its words; below them the port says which COM port,
    // which device and why. A PORT at the top of the 32-bit range is a missing port.
    void portSetupWarningNamesPortDeviceAndCause_data()
    {
        QTest::addColumn<QByteArray>("port");
        QTest::addColumn<QString>("detail"); // %1: the settings folder
        // The folder exists only once the fixture is made, so the row keeps %1 as a placeholder
        // for the test to fill in.
        QTest::newRow("dangling link") << QByteArray("3") << "COM4 (%1/COM4): no such device.";
        // The COM number is PORT plus one, and 2147483647 + 1 no longer fits a signed 32-bit
        // integer; the expected text must show 2147483648, not a negative number. The device name
        // keeps PORT itself.
        QTest::newRow("PORT=2147483647")
            << QByteArray("2147483647") << "COM2147483648 (/dev/ttyS2147483647): no such device.";
        // The same number in hexadecimal with a leading $, so the expected text is the same.
        QTest::newRow("PORT=$7FFFFFFF")
            << QByteArray("$7FFFFFFF") << "COM2147483648 (/dev/ttyS2147483647): no such device.";
    }

    void portSetupWarningNamesPortDeviceAndCause()
    {
        QFETCH(QByteArray, port);
        QFETCH(QString, detail);
        ConsoleFixture f(false);
        QFile ini(f.config.iniPath());
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[Send]\nPORT=" + port + "\n");
        ini.close();
        QFile::link(QStringLiteral("/nonexistent/device"), f.config.baloDir() + "/COM4");
        f.forms = std::make_unique<ConsoleForms>();
        QString shown;
        f.answerer.press(Qt::Key_Return);
        // The informative text can be read only while the box is open, so a callback takes it and
        // then clicks the default button to let start-up go on.
        f.answerer.then([&shown](QWidget* dialog) {
            auto* box = qobject_cast<QMessageBox*>(dialog);
            QVERIFY(box);
            shown = box->informativeText();
            box->defaultButton()->click();
        });
        f.answerer.answer(kNo);
        f.main()->show();
        QVERIFY(f.answerer.waitDone());
        QCOMPARE(f.answerer.seen().first(), QStringLiteral("Serial Port setup error!"));
        // arg() is called only where there is a placeholder, since Qt warns about an argument
        // without one.
        QCOMPARE(shown, detail.contains("%1") ? detail.arg(f.config.baloDir()) : detail);
        QVERIFY(!f.main()->comPort()->isOpen());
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
        f.answerer.answer(kOk); // the default error report
        f.main()->show();
        QVERIFY(f.answerer.waitDone());
        // One dialog in all: after the error report the upload question no longer comes.
        QCOMPARE(f.answerer.seen().size(), 1);
        QVERIFY(f.answerer.seen().first().contains(QStringLiteral("abc")));
        // The phone number is kept although PORT in the same file could not be read.
        QCOMPARE(f.main()->settings().PhoneNumber, QStringLiteral("5551234"));
        QVERIFY(!f.main()->tmrJob->isActive());
    }

    void uploadQuestionYesRaisesTheRequest()
    {
        ConsoleFixture f;
        f.start(5, kYes);
        f.ticks(1);
        // Ten @, then 11 + 4 + 3 characters make the 28 bytes; sign ID 5 goes out as two digits,
        // 05.
        QCOMPARE(f.sign.readExactly(28), QByteArray("@@@@@@@@@@{D05,M=TVQ}{US}{E}"));
        // The test sends no reply, so the console stays in its waiting state, with the time-out
        // running and the panel showing.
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
        // The question ends in a full-width question mark, U+FF1F; an ordinary one would not
        // compare equal.
        QCOMPARE(f.answerer.seen().last(), QStringLiteral("Are you sure to quit ZARN\uFF1F"));
        f.answerer.answer(kOk);
        // The menu action must ask as close() does, or the queued OK would stay unused and
        // waitDone() would fail.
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
        // Queued before the key press because the question opens while that key is handled. Alt+S
        // asked nothing, as the single entry in seen() shows.
        f.answerer.answer(kYes);
        QTest::keyClick(f.edit(1), Qt::Key_U, Qt::AltModifier);
        QVERIFY(f.answerer.waitDone());
        QCOMPARE(f.answerer.seen(), QStringList{QStringLiteral("Are you sure to upload system data?")});
        QVERIFY(f.main()->scheduler().isPending(SignJob::sjUploadSystemData));
    }

    void clockShowsDateAndTime()
    {
        ConsoleFixture f;
        f.start();
        f.main()->tmrTimeTimer();
        // Checks the form rather than the value, so a date or minute changing during the test does
        // no harm.
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}/\\d{2}/\\d{2}$"))
                    .match(f.main()->statusPanelText(0))
                    .hasMatch());
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{2}:\\d{2}$"))
                    .match(f.main()->statusPanelText(1))
                    .hasMatch());
        QCOMPARE(f.main()->statusPanelText(2), QString());
    }

    // The clock runs from the start, while the Sign ID dialog is still open and the
    // main window's controls are not built yet; the window then shows the date at once.
    void clockRunsWhileTheSignIdDialogIsOpen()
    {
        ConsoleFixture f;
        f.forms = std::make_unique<ConsoleForms>();
        bool clockRunning = false;
        f.answerer.then([&](QWidget* dialog) {
            clockRunning = f.main()->tmrTime->isActive();
            f.main()->tmrTimeTimer(); // a tick while the dialog is open
            auto* selId = qobject_cast<TfrmSelID*>(dialog);
            QVERIFY(selId);
            QTest::keyClick(selId->cboID, Qt::Key_Return);
        });
        f.answerer.answer(kNo);
        f.main()->show();
        QVERIFY(f.answerer.waitDone());
        QVERIFY(clockRunning);
        // No tick is called by hand after the dialog has closed, so the date has to come from the
        // window's own work.
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}/\\d{2}/\\d{2}$"))
                    .match(f.main()->statusPanelText(0))
                    .hasMatch());
    }
};

// Widgets need the QApplication that this macro creates. The moc file is included below because
// the Q_OBJECT class is declared in a source file.
QTEST_MAIN(TestMainWindowStartup)
#include "tst_mainwindow_startup.moc"

/*
 * Drives the real console window through start-up, dialogs, modem calls and jobs, and checks what
 * reaches the far end of its serial line and what the window then shows. A fixture supplies the
 * settings folder, the line with a scripted sign (f.sign) and an answerer for the modal dialogs.
 * Answers are queued before the step that opens their dialog, since a modal dialog blocks the test
 * until something closes it. Most cases run the job timer by hand with ticks(), call waitDone()
 * for the queued answers and then compare the bytes and boxes seen; two cases use the real timing.
 */
#include "consolefixture.h"
#include "filebytes.h"

#include "modem.h"
#include "protocol.h"
#include "valuecheck.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QLineEdit>
#include <QMenuBar>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QToolButton>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

// 97 characters: a lead character, then per line an 8-character value and format.
QByteArray systemData(const QList<QByteArray>& values, const QList<QByteArray>& formats)
{
    // The total is 1 + 6 * (8 + 8) = 97. Longer texts are cut to 8 characters, so a wrong length
    // cannot shift the lines after it. Both lists must hold six entries, as the loop does not
    // check.
    QByteArray reply = "#";
    for (int i = 0; i < 6; ++i)
        reply += values[i].leftJustified(8, ' ', true) + formats[i].leftJustified(8, ' ', true);
    return reply;
}

// The same reply, value n + offset on line n, as it stands in the fields under
// the starting format 8888.88.
QByteArray numberedReply(int offset)
{
    QList<QByteArray> values;
    // With n = 1 and offset 3 this gives "   4.5", which systemData() pads to "   4.5  ". The
    // layout holds for numbers of up to four digits.
    for (int n = 1; n <= 6; ++n)
        values << QByteArray::number(n + offset).rightJustified(4, ' ') + ".5";
    return systemData(values, QList<QByteArray>(6, "8888.88"));
}

QString numberedValue(int line, int offset)
{
    return QStringLiteral("%1.5 ").arg(line + offset, 4);
}

// When the panel "Data sending, please wait..." shows: the moment a job tick
// begins a job.
class ShowClock : public QObject {
public:
    // Keeps a reference to the clock, which must therefore outlive this object, and must be
    // started before the widget is shown.
    ShowClock(QWidget* watched, const QElapsedTimer& clock) : m_clock(clock)
    {
        watched->installEventFilter(this);
    }
    // Stays -1 until the first Show event, so a test can tell that the panel never appeared.
    qint64 shownAt = -1;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        // Just the first showing counts; a later job that shows the panel again does not move the
        // time.
        if (event->type() == QEvent::Show && shownAt < 0)
            shownAt = m_clock.elapsed();
        // The event is passed on, as the panel must still appear as usual.
        return false;
    }

private:
    const QElapsedTimer& m_clock;
};

} // namespace

// QtTest runs the private slots as test cases, and a slot whose name ends in _data supplies the
// rows for the case of the same name. Each case builds its own windows and settings, so none
// relies on what an earlier one left behind.
class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    // Every control is made at the scaled place and font of its design, as if
    // the window had been built as designed and then grown or shrunk.
    void controlsAreBuiltAtTheirScaledPlaceAndFont_data()
    {
        // The design has a text size of 20, so the rows stand for factors of 1, 2 and 0.9. The
        // last one brings in rounding, which the first two cannot show.
        QTest::addColumn<int>("measured");
        QTest::newRow("as designed") << 20;
        QTest::newRow("twice the text") << 40;
        QTest::newRow("smaller text") << 18;
    }
    void controlsAreBuiltAtTheirScaledPlaceAndFont()
    {
        QFETCH(int, measured);
        const FormScale scale(measured, 20);
        // Both windows are built side by side: the unscaled one gives the expected numbers, so the
        // test needs no table of coordinates.
        TfrmMain designed(FormScale(20, 20));
        TfrmMain scaled(scale);
        QCOMPARE(scaled.centralWidget()->size(), scale(designed.centralWidget()->size()));
        const QList<QWidget*> controls = designed.centralWidget()->findChildren<QWidget*>();
        // Guards the loop below, which would pass without checking anything if the search found no
        // controls.
        QVERIFY(controls.size() > 20);
        for (QWidget* control : controls) {
            // Popups, and the lists inside them, place themselves when they open.
            if (control->objectName().isEmpty() || control->window() != &designed)
                continue;
            // The object name is what pairs a control with its twin, so a control without a name
            // is skipped above.
            auto* twin = scaled.centralWidget()->findChild<QWidget*>(control->objectName());
            QVERIFY2(twin, qPrintable(control->objectName()));
            QCOMPARE(twin->geometry(), scale(control->geometry()));
            // This attribute is set where a control was given a font of its own; the others
            // inherit theirs. The lower bound of 1 is there because Qt takes no pixel size of 0,
            // which a small font could round to.
            if (control->testAttribute(Qt::WA_SetFont))
                QCOMPARE(twin->font().pixelSize(), std::max(1, scale(control->font().pixelSize())));
        }
    }

    void startUpAsksSignIdBeforeTheWindowAppears()
    {
        ConsoleFixture f;
        // Starts as true, the failing value, so the check below also fails if the handler never
        // gets to look at the window.
        bool mainVisibleDuringSelId = true;
        // The forms are made here instead of by start(), because this case answers the Sign ID
        // dialog itself and looks at the main window meanwhile.
        f.forms = std::make_unique<ConsoleForms>();
        f.answerer.then([&](QWidget* dialog) {
            mainVisibleDuringSelId = f.main()->isVisible();
            auto* selId = qobject_cast<TfrmSelID*>(dialog);
            QVERIFY(selId);
            QCOMPARE(selId->cboID->currentIndex(), 0);
            // The entry at index 57 is the ID 57, as the check on the main window's box confirms
            // later.
            selId->cboID->setCurrentIndex(57);
            QTest::keyClick(selId->cboID, Qt::Key_Return);
        });
        // Answering No to the upload question must leave no job raised, while the job timer runs
        // all the same.
        f.answerer.answer(kNo);
        f.main()->show();
        QVERIFY(f.answerer.waitDone());
        QVERIFY(!mainVisibleDuringSelId);
        QCOMPARE(f.main()->cboID->currentText(), QStringLiteral("57"));
        QCOMPARE(f.answerer.seen(), QStringList{QStringLiteral("Do you wanna upload system data now?")});
        QVERIFY(!f.main()->scheduler().anyPending());
        QVERIFY(f.main()->tmrJob->isActive());
    }

    // The window's black text (window font, status bar, the yellow panel) stays
    // black under a dark desktop theme, on a face light enough to read it.
    void blackTextStaysBlackUnderADarkTheme()
    {
        // Changes the palette of the whole application and puts it back in the destructor, so
        // later cases are not affected even when a failed check leaves this one early. The member
        // before is set ahead of the constructor body, which means it holds the palette from
        // before the change.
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
        // Built after the dark palette is set, so the window meets it during construction, and
        // destroyed before the old palette returns.
        ConsoleFixture f;
        f.start();
        for (const char* name : {"Label1", "StatusPanel0", "StatusPanel1", "palWait"}) {
            const QWidget* widget = f.main()->findChild<QWidget*>(QLatin1String(name));
            QVERIFY2(widget, name);
            QCOMPARE(widget->palette().color(QPalette::WindowText), QColor(Qt::black));
        }
        // Lightness runs from 0 to 255. Checking the text colour alone would not do, since black
        // on the theme's window colour of 30, 30, 30 could not be read.
        QVERIFY(f.main()->palette().color(QPalette::Window).lightness() > 200);
        QCOMPARE(f.main()->menuBar()->palette().color(QPalette::ButtonText), QColor(Qt::black));
        QCOMPARE(f.main()->findChild<QWidget*>(QStringLiteral("palWait"))->palette().color(QPalette::Window),
                 QColor(Qt::yellow));
    }

    void firstStartWritesDefaultsAndShowsTheLines()
    {
        // The settings folder has no values of its own yet, so what the file holds after the start
        // are the defaults the console wrote.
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
        // Qt gives keyboard focus to a widget in the active window only, so the window is made
        // active before the Tab order is tried.
        QApplication::setActiveWindow(f.main());
        f.edit(6)->setFocus();
        QTest::keyClick(f.edit(6), Qt::Key_Tab);
        QCOMPARE(f.main()->focusWidget(), f.main()->cboID);
        // This is the speed that belongs to the default SPEED=6 seen in the file above.
        QCOMPARE(f.main()->comPort()->baud(), 9600);
        QVERIFY(f.main()->comPort()->isOpen());
        // With no call up, Dial can be pressed and Hang Up cannot; the modem cases below check how
        // the two swap.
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
        // The link exists but leads nowhere, so opening COM4 fails whatever serial hardware the
        // test machine has.
        QFile::link(QStringLiteral("/nonexistent/device"), f.config.baloDir() + "/COM4");
        f.forms = std::make_unique<ConsoleForms>();
        // The queue follows the order of start-up: Return takes the Sign ID, OK closes the port
        // warning and No turns down the upload. The two boxes are what seen() lists.
        f.answerer.press(Qt::Key_Return);
        f.answerer.answer(kOk);
        f.answerer.answer(kNo);
        f.main()->show();
        QVERIFY(f.answerer.waitDone());
        QCOMPARE(f.answerer.seen(), (QStringList{QStringLiteral("Serial Port setup error!"),
                                                 QStringLiteral("Do you wanna upload system data now?")}));
        QVERIFY(f.main()->isVisible());
        // Jobs go on being served without a port, so a missing device does not stop the console
        // from working once it is back.
        QVERIFY(f.main()->tmrJob->isActive());
    }

    // The warning keeps its words; below them the port says which COM port,
    // which device and why. A PORT at the top of the 32-bit range is a missing port.
    void portSetupWarningNamesPortDeviceAndCause_data()
    {
        // PORT counts from 0 while the COM name counts from 1, so PORT=3 is COM4. For 2147483647
        // the name needs 2147483648, one more than a signed 32-bit number holds; a sum done in 32
        // bits would not give the expected text. The last row writes the same number in
        // hexadecimal.
        QTest::addColumn<QByteArray>("port");
        QTest::addColumn<QString>("detail"); // %1: the settings folder
        QTest::newRow("dangling link") << QByteArray("3") << "COM4 (%1/COM4): no such device.";
        QTest::newRow("PORT=2147483647")
            << QByteArray("2147483647") << "COM2147483648 (/dev/ttyS2147483647): no such device.";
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
        // Made for every row, though just the PORT=3 row goes through it; the other two fall back
        // to a device path under /dev.
        QFile::link(QStringLiteral("/nonexistent/device"), f.config.baloDir() + "/COM4");
        f.forms = std::make_unique<ConsoleForms>();
        QString shown;
        f.answerer.press(Qt::Key_Return);
        // The text is copied while the box is open, before the click closes it. The answerer's own
        // list holds the main text, and the cause stands in the informative text.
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
        // The folder is filled in only where the row has a "%1", because arg() on a text without a
        // place marker prints a Qt warning.
        QCOMPARE(shown, detail.contains("%1") ? detail.arg(f.config.baloDir()) : detail);
        QVERIFY(!f.main()->comPort()->isOpen());
    }

    void badPortInSettingsStopsStartUpWork()
    {
        ConsoleFixture f;
        QFile ini(f.config.iniPath());
        QVERIFY(ini.open(QIODevice::WriteOnly));
        // The phone number stands beside the bad PORT to show that a setting which can be read is
        // still taken over.
        ini.write("[SYSTEM]\nPHONE_NUMBER=5551234\n[Send]\nPORT=abc\n");
        ini.close();
        f.forms = std::make_unique<ConsoleForms>();
        f.answerer.press(Qt::Key_Return);
        f.answerer.answer(kOk); // the default error report
        f.main()->show();
        QVERIFY(f.answerer.waitDone());
        // One report and nothing after it: the upload question does not come, and the job timer
        // stays off.
        QCOMPARE(f.answerer.seen().size(), 1);
        QVERIFY(f.answerer.seen().first().contains(QStringLiteral("abc")));
        QCOMPARE(f.main()->settings().PhoneNumber, QStringLiteral("5551234"));
        QVERIFY(!f.main()->tmrJob->isActive());
    }

    void uploadQuestionYesRaisesTheRequest()
    {
        ConsoleFixture f;
        // Starts with Sign ID 5 and answers Yes to the upload question, which raises the request;
        // the next tick sends it.
        f.start(5, kYes);
        f.ticks(1);
        // The 28 characters are 10 lead characters, 11 for the header with the ID, 4 for {US} and
        // 3 for {E}.
        QCOMPARE(f.sign.readExactly(28), QByteArray("@@@@@@@@@@{D05,M=TVQ}{US}{E}"));
        QVERIFY(f.main()->scheduler().awaitingReply());
        // Sending the request also starts the time-out, and the yellow panel stays up until the
        // reply or the time-out ends the wait.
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
        // The question ends in the full-width question mark U+FF1F, not in the ASCII one, and the
        // comparison is exact.
        QCOMPARE(f.answerer.seen().last(), QStringLiteral("Are you sure to quit ZARN\uFF1F"));
        f.answerer.answer(kOk);
        // The menu entry must lead to the same question as closing the window, and OK must really
        // close it.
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
        // No tick runs in this case, so the raised job stays pending and can be looked at. Send
        // raises its job at once, while Upload asks first.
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
            // The command is awaited inside the dialog's handler, as the modem has to answer while
            // the dialog is still open. The reply starts with the command's echo, which the modem
            // code has to read past before it finds CONNECT.
            QCOMPARE(f.sign.readExactly(12, 3000), QByteArray("ATDT5551234\r"));
            f.sign.write("ATDT5551234\r\r\nCONNECT 2400\r\n");
        });
        // The spy must exist before the click, or a signal sent while the dialog runs would be
        // missed.
        QSignalSpy ready(f.main()->modem(), &Modem::connectionReady);
        f.main()->spdDial->click();
        QVERIFY(f.answerer.waitDone());
        // The call runs at 2400; once it is set up, the port keeps its configured 9600.
        QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, 10000);
        QCOMPARE(ready.first().first().toInt(), 2400);
        QCOMPARE(f.main()->comPort()->baud(), 9600);
        // Reads the speed from the line itself, so a port object that merely reports 9600 would
        // not be enough.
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
        // Puts the window in its connected state without dialling, which keeps this case to the
        // hang-up alone.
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
        // The refused hang-up must leave the buttons as they are during a call, so the user can
        // try again.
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
        // The job is raised before the hang-up starts, so it is already waiting when the first
        // tick of the pause comes.
        f.main()->spdSendClick();
        int ticksDuringHangUp = 0;
        QTimer tick;
        // The hang-up lets events run while it pauses, so this timer fires within it and gives the
        // waiting job a chance to write at each tick.
        QObject::connect(&tick, &QTimer::timeout, [&] {
            ++ticksDuringHangUp;
            f.ticks(1);
        });
        tick.start(100);
        f.main()->spdHangUpClick();
        tick.stop();
        // Shows that the case tested something: without ticks during the hang-up, the clean line
        // below would prove nothing.
        QVERIFY(ticksDuringHangUp >= 10);
        QCOMPARE(f.sign.readFor(50), QByteArray("+++ATH0\r"));
        // The command is out but unanswered, so the modem still owns the line and even six more
        // ticks must not release the job.
        f.ticks(6); // the modem still waits for its answer
        QCOMPARE(f.sign.readFor(20), QByteArray());
        f.sign.write("ATH0\r\r\nOK\r\n");
        QTRY_VERIFY(!f.main()->modem()->isBusy());
        f.answerer.answer(kOk);
        f.ticks(6);
        // The whole message is 102 characters: 21 for the header, 6 * 13 for the lines, each
        // "{N1," plus 8 characters plus "}", and 3 for {E}.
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
        // The buttons swap as soon as the command is out. The ERROR that follows means the call is
        // still up, so they must swap back, which the end of this case checks.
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

    void clockShowsDateAndTime()
    {
        ConsoleFixture f;
        f.start();
        // The timer's handler is called directly, so the case does not wait for the clock's next
        // tick.
        f.main()->tmrTimeTimer();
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
            // The controls that show the time do not exist yet at this point, and the handler has
            // to cope with that.
            f.main()->tmrTimeTimer(); // a tick while the dialog is open
            auto* selId = qobject_cast<TfrmSelID*>(dialog);
            QVERIFY(selId);
            QTest::keyClick(selId->cboID, Qt::Key_Return);
        });
        f.answerer.answer(kNo);
        f.main()->show();
        QVERIFY(f.answerer.waitDone());
        QVERIFY(clockRunning);
        // No tick is made by hand after the window is up, so the date must come from the window's
        // own start.
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}/\\d{2}/\\d{2}$"))
                    .match(f.main()->statusPanelText(0))
                    .hasMatch());
    }

    // ------------------------------------------------------------ jobs on the line

    void sendWritesTheTypedValuesOnce()
    {
        ConsoleFixture f;
        f.start();
        f.edit(1)->setFocus();
        f.edit(1)->home(false);
        // Typing at the first position leaves the digits there instead of aligning them to the
        // point. With the 5 put at index 5, just after the point, the field reads "12  .5 ", and
        // the message pads it to 8 characters.
        QTest::keyClicks(f.edit(1), QStringLiteral("12"));
        f.edit(1)->setCursorPosition(5);
        QTest::keyClicks(f.edit(1), QStringLiteral("5"));
        // Without a mask the field takes free text. Its 11 characters go out whole, neither cut
        // nor padded to 8.
        f.edit(3)->setEditMask(QString());
        f.edit(3)->setText(QStringLiteral("hello world"));
        // A raised job is pending or not and is not counted, so three clicks before the first tick
        // make one message and one box.
        for (int i = 0; i < 3; ++i)
            f.main()->spdSend->click();
        f.answerer.answer(kOk);
        f.ticks(6);
        QVERIFY(f.answerer.waitDone());
        const QByteArray expected = kHeader00
                                    + "{N1,12  .5  }{N2,    .   }{N3,hello world}{N4,    .   }"
                                      "{N5,    .   }{N6,    .   }{E}";
        QCOMPARE(f.sign.readFor(50), expected);
        QCOMPARE(f.answerer.seen(), QStringList{QStringLiteral("Send data completely !")});
        QVERIFY(!f.main()->palWait->isVisible());
    }

    void valueWithBraceIsRefusedAndNothingIsSent()
    {
        ConsoleFixture f;
        f.start();
        // The mask would keep the braces out, so it is removed to let such a text reach the check
        // at sending.
        f.edit(5)->setEditMask(QString());
        f.edit(5)->setText(QStringLiteral("}{QT}{E}"));
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        f.answerer.then([&icon](QWidget* box) {
            icon = static_cast<QMessageBox*>(box)->icon();
            QTest::keyClick(box, Qt::Key_Return);
        });
        f.main()->spdSend->click();
        f.ticks(2);
        QVERIFY(f.answerer.waitDone());
        QCOMPARE(f.answerer.seen(), QStringList{ValueCheck::refusal(5, QStringLiteral("}{QT}{E}"))});
        // The comparison above would hold for whatever text refusal() returns, so the start of the
        // sentence is also checked word for word.
        QVERIFY(f.answerer.seen().first().startsWith(QStringLiteral("Line 5 holds")));
        QCOMPARE(icon, QMessageBox::Warning);
        QCOMPARE(f.sign.readFor(50), QByteArray());
        QVERIFY(!f.main()->scheduler().anyPending()); // dropped, not retried every cycle
        QVERIFY(!f.main()->palWait->isVisible());
    }

    void pendingJobsRunInPositionOrder()
    {
        ConsoleFixture f;
        f.start();
        // Raised in the opposite order to the one expected: the values must still go out before
        // the formats, each with its own header and its own box.
        f.main()->scheduler().raise(SignJob::sjDownloadFormats);
        f.main()->scheduler().raise(SignJob::sjSendValues);
        f.answerer.answer(kOk);
        f.answerer.answer(kOk);
        f.ticks(4);
        QVERIFY(f.answerer.waitDone());
        QCOMPARE(f.answerer.seen(), (QStringList{QStringLiteral("Send data completely !"),
                                                 QStringLiteral("Download format completely !")}));
        const QByteArray untouched = "    .   ";
        const QByteArray format = "8888.88 ";
        QCOMPARE(f.sign.readFor(50), kHeader00 + "{N1," + untouched + "}{N2," + untouched + "}{N3,"
                                         + untouched + "}{N4," + untouched + "}{N5," + untouched + "}{N6,"
                                         + untouched + "}{E}" + kHeader00 + "{F1," + format + "}{F2," + format
                                         + "}{F3," + format + "}{F4," + format + "}{F5," + format + "}{F6,"
                                         + format + "}{E}");
    }

    void completeReplyReplacesValuesFormatsAndFile()
    {
        ConsoleFixture f;
        f.start(0, kYes);
        f.ticks(1);
        QCOMPARE(f.sign.readExactly(28).size(), 28);
        // The send is raised during the wait for the reply and must be held back, as two messages
        // at once would mix on the line. It goes out at the end of this case.
        f.main()->scheduler().raise(SignJob::sjSendValues); // waits for the reply
        f.ticks(6);
        QCOMPARE(f.sign.readFor(20), QByteArray());
        // The reply is followed by four more characters, which must not disturb the values or end
        // up in a later reply.
        f.sign.write(
            systemData({"12.5", "1", "2", "3", "4", "5"}, {"88.8", "8", "18", "99.8", "888", "8888.88"})
            + "tail");
        QTRY_VERIFY(!f.main()->scheduler().awaitingReply());
        QVERIFY(!f.main()->tmrPortTimeout->isActive());
        QVERIFY(!f.main()->palWait->isVisible());
        QCOMPARE(f.main()->settings().Formats[0], QStringLiteral("88.8    "));
        // In an edit mask "9" stands for an optional digit, so the fixed characters of the format
        // 99.8 are escaped with a backslash, and its digit position 8 becomes the plain 9.
        QCOMPARE(f.edit(4)->editMask(), QStringLiteral("\\9\\9\\.9"));
        // Each value put in under the old mask 8888.88, then fitted to its line's new
        // mask: fixed characters of the new format replace what stood there.
        const QStringList values = {"12.5", "1", "1 ", "99. ", "4  ", "5   .  "};
        for (int n = 1; n <= 6; ++n)
            QCOMPARE(f.edit(n)->value(), values[n - 1]);
        // The file keeps the format at its full width of 8, trailing blanks included, just as the
        // sign sent it.
        QVERIFY(f.iniText().contains("mask3=18      "));
        QVERIFY(f.answerer.seen().isEmpty()); // no box for the reply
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
        // One character short of the 97 of a full reply, so the wait has to go on until the
        // time-out.
        f.sign.write(QByteArray(96, 'x'));
        QTRY_COMPARE(f.main()->scheduler().replyBuffer().size(), 96);
        f.answerer.answer(kOk);
        // Calls the time-out handler directly instead of waiting 8 seconds; realReplyTimeOut()
        // checks the real interval.
        f.main()->tmrPortTimeoutTimer();
        QVERIFY(f.answerer.waitDone());
        QCOMPARE(f.answerer.seen().last(), QStringLiteral("Time Out on serial port!"));
        QVERIFY(!f.main()->scheduler().awaitingReply());
        // The partial reply is thrown away, since its characters would otherwise count towards the
        // next one.
        QVERIFY(f.main()->scheduler().replyBuffer().isEmpty());
        QCOMPARE(f.edit(1)->value(), QStringLiteral("    .  "));
    }

    void charactersWhileIdleAreDropped()
    {
        ConsoleFixture f;
        f.start();
        ArrivalCount arrived(f.main()->comPort());
        // More than the 97 characters of a reply, so if the idle console collected them, a full
        // reply would be reached.
        f.sign.write(QByteArray(120, 'z'));
        // Waits until the characters have really come in; before that, the empty buffer would pass
        // the check without meaning anything.
        QTRY_COMPARE(arrived.bytes, 120);
        QTRY_COMPARE(f.main()->comPort()->charReady(), 0);
        QVERIFY(f.main()->scheduler().replyBuffer().isEmpty());
        QCOMPARE(f.edit(1)->value(), QStringLiteral("    .  "));
    }

    // Every character of the wait counts, an echo of the request too; only
    // RS485=1 in [Line] says that the line echoes, and then an exact echo at
    // the start is dropped. The INI service keeps the section through the save.
    void echoDuringTheWait_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("line1");
        QTest::newRow("counts as reply") << QByteArray() << QStringLiteral("    .  ");
        QTest::newRow("RS485=1: dropped") << QByteArray("[Line]\r\nRS485=1\r\n") << numberedValue(1, 3);
    }
    void echoDuringTheWait()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QString, line1);
        ConsoleFixture f;
        if (!ini.isEmpty())
            QVERIFY(writeBytes(f.config.iniPath(), ini));
        // The RS485 row brings one more box at start-up, as the test line's driver has no such
        // mode, so its answer is queued too. The console only warns and goes on.
        const QStringList seen = f.start(0, kYes, ConsoleFixture::Timing::ByHand,
                                         ini.isEmpty() ? QStringList() : QStringList{kOk});
        if (!ini.isEmpty())
            QVERIFY2(seen.first().startsWith("RS485=1 in the [Line] section of ZARN.INI: COM1 (")
                         && seen.first().contains("the driver has no RS-485 mode"),
                     qPrintable(seen.join('|')));
        f.ticks(1);
        const QByteArray request = f.sign.readExactly(28);
        f.sign.write(request);
        f.sign.write(numberedReply(3));
        QTRY_VERIFY(!f.main()->scheduler().awaitingReply());
        QCOMPARE(f.edit(1)->value(), line1); // "@@@@@@@@" fits no digit position
        if (!ini.isEmpty())
            QVERIFY(f.iniText().startsWith(ini));
    }

    // The reply and more in one delivery: the rest is dropped, and the next
    // request's reply is counted from its own first character.
    void charactersAfterTheReplyAreDropped()
    {
        ConsoleFixture f;
        f.start(0, kYes);
        ArrivalCount arrived(f.main()->comPort());
        f.ticks(1);
        QCOMPARE(f.sign.readExactly(28).size(), 28);
        // These 101 characters go in with one write, 4 more than the reply needs.
        const QByteArray delivery = numberedReply(0) + "TAIL";
        f.sign.write(delivery);
        QTRY_COMPARE(arrived.bytes, delivery.size());
        QTRY_COMPARE(f.main()->comPort()->charReady(), 0);
        QVERIFY(!f.main()->scheduler().awaitingReply());
        QVERIFY(f.main()->scheduler().replyBuffer().isEmpty());
        QCOMPARE(f.edit(6)->value(), numberedValue(6, 0));

        f.main()->scheduler().raise(SignJob::sjUploadSystemData);
        f.ticks(6);
        QCOMPARE(f.sign.readExactly(28).size(), 28);
        // Other values than the first reply's, so old ones cannot pass for new. Had "TAIL" been
        // kept, it would shift each field of this reply by four characters.
        f.sign.write(numberedReply(10));
        QTRY_VERIFY(!f.main()->scheduler().awaitingReply());
        for (int n = 1; n <= 6; ++n)
            QCOMPARE(f.edit(n)->value(), numberedValue(n, 10));
    }

    // ------------------------------------------------------------ real timing

    // The console's own 250 ms tick and 300 ms pause, measured on the line with
    // bounds wide enough for a busy machine.
    void realTickAndPauseBeforeEachWrite()
    {
        ConsoleFixture f;
        f.start(0, kNo, ConsoleFixture::Timing::Real);
        QElapsedTimer clock;
        clock.start();
        // Connected after the console's own handler: runs when a tick has ended.
        QList<qint64> tickEnds;
        // The connection ends with this object, which is destroyed before the list that the
        // handler writes to.
        QObject context;
        connect(f.main()->tmrJob, &QTimer::timeout, &context, [&] { tickEnds << clock.elapsed(); });
        // Seven tick ends give at least six gaps to judge.
        QTRY_VERIFY_WITH_TIMEOUT(tickEnds.size() >= 7, 10000);
        QList<qint64> gaps;
        for (int i = 1; i < tickEnds.size(); ++i)
            gaps << tickEnds[i] - tickEnds[i - 1];
        std::sort(gaps.begin(), gaps.end());
        // The shortest gap shows that ticks do not come early. For the upper bound the median is
        // used, so one delay on a busy machine does not fail the case.
        QVERIFY2(gaps.first() >= 225, qPrintable(QString::number(gaps.first())));
        QVERIFY2(gaps[gaps.size() / 2] <= 400, qPrintable(QString::number(gaps[gaps.size() / 2])));

        // The pause blocks the window's thread, so the first byte is watched from another.
        ShowClock jobStart(f.main()->palWait, clock);
        // Both are shared with the watching thread and therefore atomic; -1 means that no byte has
        // come yet.
        std::atomic<qint64> firstByteAt{-1};
        std::atomic<bool> stop{false};
        std::thread watcher([&] {
            // Looks at the line every millisecond, so the measured time is late by about that much
            // plus any delay of the thread.
            while (!stop && f.sign.readAvailable().isEmpty())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!stop)
                firstByteAt = clock.elapsed();
        });
        f.answerer.answer(kOk);
        f.main()->spdSend->click();
        const bool boxAnswered = f.answerer.waitDone(10000);
        QTRY_VERIFY_WITH_TIMEOUT(firstByteAt >= 0, 2000);
        stop = true;
        watcher.join();
        QVERIFY(boxAnswered);
        QCOMPARE(f.answerer.seen(), QStringList{QStringLiteral("Send data completely !")});
        QVERIFY(jobStart.shownAt >= 0);
        // Runs from the panel's appearance to the first byte on the line. The lower bound lies 10
        // ms under the nominal 300 ms, and the wide upper one allows for a slow machine.
        const qint64 pause = firstByteAt - jobStart.shownAt;
        qInfo("ticks %lld..%lld ms apart, pause %lld ms", gaps.first(), gaps.last(), pause);
        QVERIFY2(pause >= 290 && pause <= 2000, qPrintable(QString::number(pause)));
    }

    // The real 8 s time-out, from the moment the request is on the line.
    void realReplyTimeOut()
    {
        ConsoleFixture f;
        f.start(0, kYes, ConsoleFixture::Timing::Real);
        QCOMPARE(f.sign.readExactly(28, 5000), kHeader00 + "{US}{E}");
        QElapsedTimer sinceRequest;
        // The clock starts when the test has read the request, a little after the console began to
        // wait, so the box may seem to come slightly early; the lower bound of 7500 ms leaves room
        // for that.
        sinceRequest.start();
        // Fails the lower bound below if the box never came.
        qint64 boxAfter = -1;
        f.answerer.then([&](QWidget* box) {
            boxAfter = sinceRequest.elapsed();
            QTest::keyClick(box, Qt::Key_Return);
        });
        QVERIFY(f.answerer.waitDone(15000));
        qInfo("time-out after %lld ms", boxAfter);
        QCOMPARE(f.answerer.seen(), QStringList{QStringLiteral("Time Out on serial port!")});
        QVERIFY2(boxAfter >= 7500 && boxAfter <= 11000, qPrintable(QString::number(boxAfter)));
        QVERIFY(!f.main()->scheduler().awaitingReply());
    }

    void selfTestThenValuesAgain()
    {
        ConsoleFixture f;
        f.start();
        f.answerer.then([&](QWidget* dialog) {
            QCOMPARE(dialog->windowTitle(), QStringLiteral("Testing Sign..."));
            // The self test is sent by ticks made from within the dialog's handler, before the
            // dialog closes. Closing it makes the console send the values again, which ends with
            // the usual completion box.
            f.ticks(5); // the self test goes out while the dialog is open
            dialog->close();
        });
        f.answerer.answer(kOk);
        f.main()->DisplaySelfTest1->trigger();
        f.ticks(3);
        QVERIFY(f.answerer.waitDone());
        const QByteArray line = f.sign.readFor(50);
        // Checks both messages in one read: the self test comes first, and the values follow with
        // a full header of their own.
        QVERIFY(line.startsWith(kHeader00 + "{QT}{E}" + kHeader00 + "{N1,"));
    }

    void failedWriteIsReportedOnceAndTheSchedulerGoesOn()
    {
        ConsoleFixture f;
        f.start();
        // The line is taken away before the click, so the write itself fails and the job cannot
        // complete.
        f.unplug();
        f.main()->spdSend->click();
        f.answerer.answer(kOk);
        f.ticks(2);
        QVERIFY(f.answerer.waitDone());
        QCOMPARE(f.answerer.seen().size(), 1);
        QVERIFY(f.answerer.seen().first().startsWith(QStringLiteral("COM1")));
        // The failed job is dropped rather than kept. If it stayed pending, the 12 ticks below
        // would try it again and bring up another box.
        QVERIFY(!f.main()->scheduler().anyPending());
        QVERIFY(!f.main()->palWait->isVisible());
        QVERIFY(f.main()->tmrJob->isActive());
        f.ticks(12);
        QCOMPARE(f.answerer.seen().size(), 1); // no loop of error boxes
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
        // No reply can come to a request that never went out. If the console waited all the same,
        // a time-out box would follow the error, and other jobs would be held back until then.
        QVERIFY(!f.main()->scheduler().awaitingReply());
        QVERIFY(!f.main()->tmrPortTimeout->isActive());
    }
};

// Supplies main() with the QApplication that the widgets need. The moc file is included below
// because the test class with Q_OBJECT is declared in a source file and not in a header.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"

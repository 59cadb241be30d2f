/*
 * Plays a user on the parameter dialog with mouse and key events, then checks what it shows, which
 * settings it hands back and which job it asks for. openDialog() runs the dialog modally, calls a
 * test's lambda from inside the event loop, and on acceptance moves the returned choice into the
 * settings and scheduler members, which the tests then compare. Values visible only while the
 * dialog is open are captured in locals and compared after it closes. Answers to message boxes
 * must be queued before the step that opens the box, and from inside the lambda, because
 * openDialog() replaces the answerer.
 */
#include "param.h"

#include "application.h"
#include "modalanswerer.h"
#include "scheduler.h"
#include "settings.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>

namespace {

// fromUtf8() decodes the literal's bytes explicitly. The mnemonic marker and its letter belong to
// the text that sendButtons() passes to the answerer.
const QString kYes = QString::fromUtf8("是(&Y)");
const QString kNo = QString::fromUtf8("否(&N)");
const QString kOk = QString::fromUtf8("確定");

// Settings as a first start leaves them: file defaults, dimming untouched.
ConsoleSettings startSettings()
{
    ConsoleSettings settings;
    // Zero-based position in the speed list: layout() expects item 6 to read "9600 bps", and
    // firstOpening() expects that text to be shown.
    settings.SpeedIndex = 6;
    for (int row = 0; row < kLineCount; ++row) {
        // Rows count from 0 in the arrays but from 1 on screen, so row 2 gets "Caption 3", the
        // text firstOpening() looks for.
        settings.Captions[row] = QStringLiteral("Caption %1").arg(row + 1);
        settings.Formats[row] = QStringLiteral("8888.88");
    }
    return settings;
}

// Compares field by field, so a field added to ConsoleSettings has to be added here too; otherwise
// cancelCopiesNothing() would miss a change to it.
bool sameSettings(const ConsoleSettings& a, const ConsoleSettings& b)
{
    return a.PortIndex == b.PortIndex && a.SpeedIndex == b.SpeedIndex && a.Captions == b.Captions
           && a.Formats == b.Formats && a.ManualDim == b.ManualDim && a.DayLevel == b.DayLevel
           && a.NightLevel == b.NightLevel && a.FixedLevel == b.FixedLevel;
}

// Clicks the tab itself instead of setting the index, so that leaving the page moves the focus as
// it does for a user; one row of the faulty-format test depends on that. The page must belong to
// PageControl, since indexOf() gives -1 for others.
void clickTab(TfrmParam& dialog, QWidget* page)
{
    QTabBar* bar = dialog.PageControl->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(dialog.PageControl->indexOf(page)).center());
}

// Aims at the centre in the widget's own coordinates. The widget should be on the page in front,
// which is why tests call clickTab() before touching controls of another page.
void click(QWidget* widget)
{
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
}

// Clicks into an edit and types over its whole text.
void retype(QLineEdit* edit, const QString& text)
{
    click(edit);
    // Selecting everything first makes the first typed character replace the old text. The focus
    // stays in the edit afterwards, so a format typed here is checked only when a later step moves
    // the focus away.
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(edit, text);
}

// Moves a closed drop-down list by keyboard, as a user picking an item does.
void pickByKeys(QComboBox* combo, int steps)
{
    // Steps count from the item shown, not from the top: with index 3 shown, one step gives 4.
    for (int i = 0; i < steps; ++i)
        QTest::keyClick(combo, Qt::Key_Down);
}

QString focusName()
{
    // No focus gives an empty name, so a test fails on the comparison instead of dereferencing
    // null.
    QWidget* focus = QApplication::focusWidget();
    return focus ? focus->objectName() : QString();
}

} // namespace

// Qt Test finds the private slots through the meta-object and runs them in declared order. A slot
// ending in _data fills the table for the slot of the same name, and init() and cleanup() run
// around each row of it, not just around each function.
class TestParam : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void layout();
    void labelsFocusTheirControls_data();
    void labelsFocusTheirControls();
    void keyboardOrderOnScreenPage();

    void firstOpening();
    void cancelCopiesNothing_data();
    void cancelCopiesNothing();
    void okCopiesBack();
    void indexOutsideListKeptWhenNothingChosen();
    void pageMemory();

    void sendButtons_data();
    void sendButtons();

    void faultyFormatKeepsFocus_data();
    void faultyFormatKeepsFocus();
    void enterStoresFormatUnchecked();

private:
    // Runs the dialog modally; the action plays the user while it is open.
    int openDialog(const ModalAnswerer::Action& user);

    // Input and output of openDialog(): tests adjust it before opening, and it is overwritten only
    // when the dialog is accepted.
    ConsoleSettings m_settings;
    // Lives as long as the test object, so without the reset in init() a job raised in one row
    // would still be pending in the next.
    JobScheduler m_scheduler;
    // Kept across several openDialog() calls within one test, which is what lets pageMemory() see
    // the page remembered from an earlier opening.
    std::unique_ptr<TfrmParam> m_dialog;
    // Replaced at each opening: anything queued before openDialog() is lost, and seen() afterwards
    // reports on the last opening only.
    std::unique_ptr<ModalAnswerer> m_answerer;
};

void TestParam::init()
{
    m_settings = startSettings();
    m_scheduler.reset();
    // A fresh dialog has no remembered page, so firstOpening() gets the starting page whatever ran
    // before it.
    m_dialog = std::make_unique<TfrmParam>();
    m_answerer = std::make_unique<ModalAnswerer>();
}

void TestParam::cleanup()
{
    m_dialog.reset();
    m_answerer.reset();
}

// Blocks until the dialog closes, so the action may capture the test's locals by reference.
// Returns Accepted or Rejected; only Accepted changes m_settings or m_scheduler.
int TestParam::openDialog(const ModalAnswerer::Action& user)
{
    // An answerer handles a window once; the dialog is the same window at every
    // opening, so each opening gets an answerer of its own.
    m_answerer = std::make_unique<ModalAnswerer>();
    // The inner lambda runs after the outer one has returned, so it holds copies; a reference to
    // the parameter "dialog" would dangle by then.
    m_answerer->then([user](QWidget* dialog) {
        // The user plays from the dialog's own event loop, so that the answerer
        // is free to answer the message boxes the user's steps open.
        QTimer::singleShot(0, dialog, [user, dialog] {
            // Focus changes, which the format check rests on, need the active window.
            if (!QTest::qWaitForWindowActive(dialog))
                qWarning("the dialog did not become the active window");
            // A failing QVERIFY or QCOMPARE inside the action returns from that lambda only, so
            // control comes back here and the check below still runs.
            user(dialog);
            // A user action that failed half-way must not leave the test hanging.
            if (dialog->isVisible()) {
                qWarning("the dialog is still open after the user's action");
                // Queued, so the dialog is rejected once this callback has returned to the event
                // loop. The test then sees Rejected and unchanged settings.
                QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
            }
        });
    });
    // The dialog hands back its choice; the test takes it as the main window does.
    const std::optional<TfrmParam::Choice> choice = m_dialog->execute(m_settings);
    if (!m_answerer->waitDone())
        qWarning("not every queued answer was used");
    // Cancel, Esc and the close box end here with an empty choice, before either member is
    // touched.
    if (!choice)
        return QDialog::Rejected;
    m_settings = choice->settings;
    // A choice without a job is a plain OK; okCopiesBack() expects nothing to be pending after it.
    if (choice->job)
        m_scheduler.raise(*choice->job);
    return QDialog::Accepted;
}

void TestParam::layout()
{
    TfrmParam& d = *m_dialog;
    QCOMPARE(d.windowTitle(), QString("System Parameters Setup"));
    QCOMPARE(d.size(), QSize(484, 407));
    // Equal minimum and maximum sizes mean the user cannot resize the dialog.
    QCOMPARE(d.minimumSize(), d.maximumSize());
    QVERIFY(d.font().bold());

    QCOMPARE(d.PageControl->objectName(), QString("PageControl"));
    const QList<QWidget*> pages{d.tsSerialPort, d.tsScreen, d.tsDim};
    const QStringList names{"tsSerialPort", "tsScreen", "tsDim"};
    const QStringList captions{"Serial Port", "Screen", "Dim"};
    QCOMPARE(d.PageControl->count(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(d.PageControl->widget(i), pages[i]);
        QCOMPARE(pages[i]->objectName(), names[i]);
        QCOMPARE(d.PageControl->tabText(i), captions[i]);
    }

    QStringList ports;
    for (int i = 0; i < d.cboPort->count(); ++i)
        ports << d.cboPort->itemText(i);
    QCOMPARE(ports, QStringList({"COM1", "COM2", "COM3", "COM4"}));
    QCOMPARE(d.cboSpeed->count(), 11);
    // Samples the first, the default and the last of the eleven entries, at indexes 0, 6 and 10.
    QCOMPARE(d.cboSpeed->itemText(0), QString("150 bps"));
    QCOMPARE(d.cboSpeed->itemText(6), QString("9600 bps"));
    QCOMPARE(d.cboSpeed->itemText(10), QString("115200 bps"));
    for (QComboBox* levels : {d.cboInDay, d.cboInNight, d.cboFixed}) {
        QCOMPARE(levels->count(), 5);
        // The number in the text is one more than the stored index: index 1 shows level 2. The
        // padding spaces are part of the text.
        QCOMPARE(levels->itemText(1), QString("2 =  60%"));
        QCOMPARE(levels->itemText(4), QString("5 =   8%"));
        QVERIFY(!levels->isEditable());
    }
    QVERIFY(!d.cboPort->isEditable() && !d.cboSpeed->isEditable());

    // The six rows and the two radio buttons each share one group box.
    auto* lines = qobject_cast<QGroupBox*>(d.edtCap[0]->parentWidget());
    QVERIFY(lines);
    for (int row = 0; row < kLineCount; ++row) {
        QCOMPARE(d.edtCap[row]->objectName(), QString("edtCap%1").arg(row + 1));
        QCOMPARE(d.edtMask[row]->objectName(), QString("edtMask%1").arg(row + 1));
        QCOMPARE(d.edtMask[row]->parentWidget(), lines);
        QCOMPARE(d.lblLine[row]->parentWidget(), lines);
    }
    // Radio buttons exclude each other only among children of the same parent, so sharing it is
    // what makes choosing one clear the other.
    QCOMPARE(d.rdoAuto->parentWidget(), d.rdoManual->parentWidget());
    QVERIFY(qobject_cast<QGroupBox*>(d.rdoAuto->parentWidget()));
    QCOMPARE(d.rdoAuto->text(), QString("Dim by photo Sensor"));
    QCOMPARE(d.rdoManual->text(), QString("Manual dim level"));
    QCOMPARE(d.spdSendDim->parentWidget(), d.tsDim);

    QCOMPARE(d.btnSave->text(), QString("&Ok"));
    // QDialog clicks the default button on Enter, the way enterStoresFormatUnchecked() closes the
    // dialog.
    QVERIFY(d.btnSave->isDefault());
    d.show(); // the button pictures are read when the dialog first shows
    QVERIFY(!d.btnSave->icon().isNull());
    QCOMPARE(d.btnCancel->text(), QString("&Cancel"));
    QVERIFY(!d.btnCancel->icon().isNull());
    d.hide();
}

void TestParam::labelsFocusTheirControls_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("control");

    QTest::newRow("port") << "lblPort"
                          << "Serial P&ort:"
                          << "cboPort";
    QTest::newRow("speed") << "lblSpeed"
                           << "S&peed:"
                           << "cboSpeed";
    QTest::newRow("caption heading") << "Label2"
                                     << "Ca&ption"
                                     << "edtCap1";
    QTest::newRow("format heading") << "Label3"
                                    << "&Format"
                                    << "edtMask1";
    // Counts from 1 to match object names and mnemonics: n = 3 gives lblLine3, "Line &3:" and
    // edtCap3, which is edtCap[2] in the dialog's array.
    for (int n = 1; n <= kLineCount; ++n)
        QTest::addRow("line %d", n) << QString("lblLine%1").arg(n) << QString("Line &%1:").arg(n)
                                    << QString("edtCap%1").arg(n);
    // The three dimming labels have no mnemonic but must still name a buddy.
    QTest::newRow("day") << "lblInDay"
                         << "Day:"
                         << "cboInDay";
    QTest::newRow("night") << "lblInNight"
                           << "Night:"
                           << "cboInNight";
    QTest::newRow("fixed") << "lblFixed"
                           << "Fixed:"
                           << "cboFixed";
}

void TestParam::labelsFocusTheirControls()
{
    QFETCH(QString, label);
    QFETCH(QString, caption);
    QFETCH(QString, control);

    // Looked up by object name, so the dialog need not be open; a missing label stops at the next
    // check, before it is used.
    auto* found = m_dialog->findChild<QLabel*>(label);
    QVERIFY(found);
    QCOMPARE(found->text(), caption);
    QVERIFY(found->buddy());
    QCOMPARE(found->buddy()->objectName(), control);
}

void TestParam::keyboardOrderOnScreenPage()
{
    QStringList order;
    openDialog([&order](QWidget* dialog) {
        auto* d = static_cast<TfrmParam*>(dialog);
        click(d->edtCap[0]);
        order << focusName();
        // The click supplies the first name and the Tabs the rest: with six lines, 11 Tabs
        // complete the 12 names expected below.
        for (int i = 1; i < 2 * kLineCount; ++i) {
            // Each Tab goes to whatever has the focus now, so a wrong stop shifts the rest of the
            // list too. The starting formats are valid, so leaving them opens no message box.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            order << focusName();
        }
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    });
    QCOMPARE(order, QStringList({"edtCap1", "edtMask1", "edtCap2", "edtMask2", "edtCap3", "edtMask3",
                                 "edtCap4", "edtMask4", "edtCap5", "edtMask5", "edtCap6", "edtMask6"}));
}

void TestParam::firstOpening()
{
    QWidget* page = nullptr;
    bool photoSensor = false;
    QStringList levels;
    QString caption3;
    const int result = openDialog([&](QWidget* dialog) {
        auto* d = static_cast<TfrmParam*>(dialog);
        page = d->PageControl->currentWidget();
        photoSensor = d->rdoAuto->isChecked() && !d->rdoManual->isChecked();
        for (QComboBox* combo : {d->cboInDay, d->cboInNight, d->cboFixed})
            levels << combo->currentText();
        caption3 = d->edtCap[2]->text();
        QTest::keyClick(dialog, Qt::Key_Escape);
    });
    QCOMPARE(result, int(QDialog::Rejected));
    QCOMPARE(page, m_dialog->tsScreen);
    QVERIFY(photoSensor);
    QCOMPARE(levels, QStringList({"1 = 100%", "1 = 100%", "1 = 100%"}));
    QCOMPARE(caption3, QString("Caption 3"));
    QCOMPARE(m_dialog->cboSpeed->currentText(), QString("9600 bps"));
}

void TestParam::cancelCopiesNothing_data()
{
    QTest::addColumn<std::function<void(TfrmParam*)>>("cancel");

    // The lambda is wrapped explicitly because the streamed value must have exactly the column's
    // type.
    QTest::newRow("Cancel button") << std::function<void(TfrmParam*)>(
        [](TfrmParam* d) { click(d->btnCancel); });
    QTest::newRow("Esc") << std::function<void(TfrmParam*)>(
        [](TfrmParam*) { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape); });
    QTest::newRow("close box") << std::function<void(TfrmParam*)>([](TfrmParam* d) { d->close(); });
}

void TestParam::cancelCopiesNothing()
{
    QFETCH(std::function<void(TfrmParam*)>, cancel);

    // Copied before opening, since openDialog() would write an accepted choice into m_settings
    // itself.
    const ConsoleSettings before = m_settings;
    const int result = openDialog([&cancel](QWidget* dialog) {
        auto* d = static_cast<TfrmParam*>(dialog);
        retype(d->edtCap[0], "Changed");
        // A valid format on purpose: the tab click that follows takes the focus away, and a faulty
        // one would open a report nobody has queued an answer for.
        retype(d->edtMask[1], "88");
        clickTab(*d, d->tsDim);
        click(d->rdoManual);
        pickByKeys(d->cboFixed, 2);
        cancel(d);
    });
    QCOMPARE(result, int(QDialog::Rejected));
    QVERIFY(sameSettings(m_settings, before));
    QCOMPARE(m_scheduler.anyPending(), false);

    QString captionShown;
    // The second opening uses the same dialog object, whose edit last held "Changed". Seeing
    // "Caption 1" shows that the controls are filled from the settings again.
    openDialog([&captionShown](QWidget* dialog) {
        auto* d = static_cast<TfrmParam*>(dialog);
        captionShown = d->edtCap[0]->text();
        d->close();
    });
    QCOMPARE(captionShown, QString("Caption 1"));
}

void TestParam::okCopiesBack()
{
    // Six steps from 0 end on 6. Left at its starting value of 6, the speed would look right even
    // if it were not copied back.
    m_settings.SpeedIndex = 0;
    m_settings.DayLevel = 3; // not the lists' first item, so a level left unshown or uncopied shows
    const int result = openDialog([](QWidget* dialog) {
        auto* d = static_cast<TfrmParam*>(dialog);
        clickTab(*d, d->tsSerialPort);
        click(d->cboPort); // opens the list; Esc closes it again
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        pickByKeys(d->cboPort, 1);
        QTest::keyClick(d->cboPort, Qt::Key_Tab);
        pickByKeys(d->cboSpeed, 6);

        clickTab(*d, d->tsScreen);
        retype(d->edtCap[5], "Diesel");
        retype(d->edtMask[5], "99.8");

        clickTab(*d, d->tsDim);
        // Day goes from 3 to 4 and night from 0 to 2, both before manual mode is chosen; fixed
        // then goes from 0 to 3.
        pickByKeys(d->cboInDay, 1);
        pickByKeys(d->cboInNight, 2);
        click(d->rdoManual);
        pickByKeys(d->cboFixed, 3);
        click(d->btnSave);
    });
    QCOMPARE(result, int(QDialog::Accepted));
    QCOMPARE(m_settings.PortIndex, 1);
    QCOMPARE(m_settings.SpeedIndex, 6);
    QCOMPARE(m_settings.Captions[5], QString("Diesel"));
    QCOMPARE(m_settings.Formats[5], QString("99.8"));
    QCOMPARE(m_settings.Captions[0], QString("Caption 1"));
    QCOMPARE(m_settings.ManualDim, 1);
    QCOMPARE(m_settings.FixedLevel, 3);
    // Kept whichever mode is chosen.
    QCOMPARE(m_settings.DayLevel, 4);
    QCOMPARE(m_settings.NightLevel, 2);
    QCOMPARE(m_scheduler.anyPending(), false);
}

void TestParam::indexOutsideListKeptWhenNothingChosen()
{
    // Port 7 lies past the four entries and speed -3 below the first. Both lists should show no
    // selection, index -1, and that -1 must not replace the stored numbers on the way back.
    m_settings.PortIndex = 7;
    m_settings.SpeedIndex = -3;
    int portShown = 0;
    int speedShown = 0;
    openDialog([&](QWidget* dialog) {
        auto* d = static_cast<TfrmParam*>(dialog);
        portShown = d->cboPort->currentIndex();
        speedShown = d->cboSpeed->currentIndex();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    });
    QCOMPARE(portShown, -1);
    QCOMPARE(speedShown, -1);
    QCOMPARE(m_settings.PortIndex, 7);
    QCOMPARE(m_settings.SpeedIndex, -3);
}

// Four openings of one dialog: showPage() sets the page for the first, the second must find it
// unchanged, the third moves to another page and cancels, and the fourth must show that page.
void TestParam::pageMemory()
{
    QList<QWidget*> shown;
    const auto notePageAndCancel = [&shown](QWidget* dialog) {
        shown << static_cast<TfrmParam*>(dialog)->PageControl->currentWidget();
        dialog->close();
    };
    // Through "Di&m", then through the menu: both on the Dim page.
    m_dialog->showPage(m_dialog->tsDim);
    openDialog(notePageAndCancel);
    openDialog(notePageAndCancel);
    // The page the user left the dialog on, even after Cancel.
    openDialog([](QWidget* dialog) {
        auto* d = static_cast<TfrmParam*>(dialog);
        clickTab(*d, d->tsSerialPort);
        click(d->btnCancel);
    });
    openDialog(notePageAndCancel);
    QCOMPARE(shown, QList<QWidget*>({m_dialog->tsDim, m_dialog->tsDim, m_dialog->tsSerialPort}));
}

// The page column is there because the test visits the Dim page first and has to bring the
// button's own page to the front again before clicking.
void TestParam::sendButtons_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("question");
    QTest::addColumn<SignJob>("job");

    QTest::newRow("upload") << "spdUpload"
                            << "tsScreen"
                            << "Upload System Data"
                            << "Are you sure to upload system data?" << SignJob::sjUploadSystemData;
    QTest::newRow("download") << "spdDownload"
                              << "tsScreen"
                              << "Download Format"
                              << "Are you sure to download format data?" << SignJob::sjDownloadFormats;
    QTest::newRow("dimming") << "spdSendDim"
                             << "tsDim"
                             << "Send Dimming Data"
                             << "Are you sure to send dimming data?" << SignJob::sjSendDimming;
}

void TestParam::sendButtons()
{
    QFETCH(QString, button);
    QFETCH(QString, page);
    QFETCH(QString, caption);
    QFETCH(QString, question);
    QFETCH(SignJob, job);

    bool openAfterNo = false;
    // This and openAfterNo start as the opposite of what is expected, so an action that stops
    // early fails the checks at the end instead of passing by default.
    bool pendingAfterNo = true;
    QString boxCaption;
    QMessageBox::Icon boxIcon = QMessageBox::NoIcon;
    const int result = openDialog([&](QWidget* dialog) {
        auto* d = static_cast<TfrmParam*>(dialog);
        auto* send = d->findChild<QToolButton*>(button);
        QVERIFY(send);
        QCOMPARE(send->text(), caption);
        // A format that only the download will carry, and a dimming choice.
        retype(d->edtMask[0], "99.8");
        clickTab(*d, d->tsDim);
        click(d->rdoManual);
        clickTab(*d, d->findChild<QWidget*>(page));

        // Queued before the click, to be ready when the question opens. This first round answers
        // with the N key, the second with the Yes button's text, so both outcomes are tried in one
        // opening.
        m_answerer->then([&](QWidget* box) {
            boxCaption = box->windowTitle();
            boxIcon = static_cast<QMessageBox*>(box)->icon();
            QTest::keyClick(box, Qt::Key_N);
        });
        click(send);
        openAfterNo = d->isVisible();
        pendingAfterNo = m_scheduler.anyPending();

        m_answerer->answer(kYes);
        click(send);
    });

    // One entry for the refused question and one for the accepted one; the dialog itself is not in
    // the list.
    QCOMPARE(m_answerer->seen(), QStringList({question, question}));
    QCOMPARE(boxCaption, QString::fromUtf8("資訊"));
    QCOMPARE(boxIcon, QMessageBox::Information);
    QVERIFY(openAfterNo);
    QVERIFY(!pendingAfterNo);
    QCOMPARE(result, int(QDialog::Accepted));
    QVERIFY(m_scheduler.isPending(job));
    for (SignJob other : {SignJob::sjUploadSystemData, SignJob::sjDownloadFormats, SignJob::sjSendDimming}) {
        if (other != job)
            QVERIFY(!m_scheduler.isPending(other));
    }
    // Closed as OK: what the dialog shows is what the job will use.
    QCOMPARE(m_settings.Formats[0], QString("99.8"));
    QCOMPARE(m_settings.ManualDim, 1);
}

// The row column counts from 0 while the row names count from 1, and together the rows touch all
// six lines. The leave column holds the step that tries to move on from the faulty format.
void TestParam::faultyFormatKeepsFocus_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("faulty");
    QTest::addColumn<std::function<void(TfrmParam*)>>("leave");

    const auto tab = std::function<void(TfrmParam*)>(
        [](TfrmParam*) { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab); });
    QTest::newRow("line 1, letter, Tab") << 0 << "8a8" << tab;
    // The doubled backslash is C++ escaping: the typed text is 88 followed by a single backslash.
    QTest::newRow("line 3, trailing backslash, Tab") << 2 << "88\\" << tab;
    QTest::newRow("line 5, letter first, Shift+Tab")
        << 4 << "x888" << std::function<void(TfrmParam*)>([](TfrmParam*) {
               // Qt reports Shift+Tab as the separate key Backtab, so it is sent in that form.
               QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
           });
    QTest::newRow("line 2, click on OK")
        << 1 << "8,8" << std::function<void(TfrmParam*)>([](TfrmParam* d) { click(d->btnSave); });
    QTest::newRow("line 4, Alt+O") << 3 << "8-8" << std::function<void(TfrmParam*)>([](TfrmParam*) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_O, Qt::AltModifier);
    });
    QTest::newRow("line 6, click on another caption")
        << 5 << "+8" << std::function<void(TfrmParam*)>([](TfrmParam* d) { click(d->edtCap[1]); });
    QTest::newRow("line 1, other page by its tab")
        << 0 << "8a" << std::function<void(TfrmParam*)>([](TfrmParam* d) { clickTab(*d, d->tsSerialPort); });
}

void TestParam::faultyFormatKeepsFocus()
{
    QFETCH(int, row);
    QFETCH(QString, faulty);
    QFETCH(std::function<void(TfrmParam*)>, leave);

    QString boxCaption;
    QMessageBox::Icon boxIcon = QMessageBox::NoIcon;
    QString focusAfterReport;
    bool openAfterReport = false;
    QString focusAfterCorrection;
    const int result = openDialog([&](QWidget* dialog) {
        auto* d = static_cast<TfrmParam*>(dialog);
        retype(d->edtMask[row], faulty);
        // Queued after the text is typed and before leave(), the step expected to bring up the
        // report.
        m_answerer->then([&](QWidget* box) {
            boxCaption = box->windowTitle();
            boxIcon = static_cast<QMessageBox*>(box)->icon();
            QTest::keyClick(box, Qt::Key_Return);
        });
        leave(d);
        // Goes on only once the report has been answered, so the focus read below is the one the
        // user is left with.
        QVERIFY(m_answerer->waitDone());
        // A window manager gives the dialog the focus back once the box has
        // gone; the offscreen platform has none.
        d->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(d));
        focusAfterReport = focusName();
        // Neither closed nor about to close: no button on its way to a click.
        const QList<QAbstractButton*> buttons = d->findChildren<QAbstractButton*>();
        openAfterReport =
            d->isVisible()
            && std::none_of(buttons.begin(), buttons.end(), [](QAbstractButton* b) { return b->isDown(); });

        // No click here, unlike retype(), so the test does not move the focus itself before
        // correcting the text.
        QTest::keyClick(d->edtMask[row], Qt::Key_A, Qt::ControlModifier);
        // A format with a space, digits and a point must pass: the Tab after it has to move on
        // without a second report.
        QTest::keyClicks(d->edtMask[row], "1 8.8");
        QTest::keyClick(d->edtMask[row], Qt::Key_Tab);
        focusAfterCorrection = focusName();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    });
    // Exactly one report, so neither the attempt to leave nor the corrected format caused another.
    QCOMPARE(m_answerer->seen(), QStringList{"Mask error!."});
    QCOMPARE(boxCaption, QString("tst_param"));
    QCOMPARE(boxIcon, QMessageBox::Critical);
    QVERIFY(openAfterReport);
    QCOMPARE(focusAfterReport, QString("edtMask%1").arg(row + 1));
    // Matters most for the row that clicks another tab: the page must not have changed under the
    // faulty format.
    QCOMPARE(m_dialog->PageControl->currentWidget(), m_dialog->tsScreen);
    // Row 0 moves on to edtCap2, while row 5 has no caption after it and moves on to the OK
    // button.
    const QString next = row + 1 < kLineCount ? QString("edtCap%1").arg(row + 2) : QString("btnSave");
    QCOMPARE(focusAfterCorrection, next);
    QCOMPARE(result, int(QDialog::Rejected));
    // Esc ended the dialog, so even the corrected format must not reach the settings.
    QCOMPARE(m_settings.Formats[row], QString("8888.88"));
}

// Enter accepts without moving the focus out of the edit, so the check tied to leaving it does not
// run. The same "8a8" that Tab refuses in faultyFormatKeepsFocus() is stored as typed.
void TestParam::enterStoresFormatUnchecked()
{
    const int result = openDialog([](QWidget* dialog) {
        auto* d = static_cast<TfrmParam*>(dialog);
        retype(d->edtMask[0], "8a8");
        QTest::keyClick(d->edtMask[0], Qt::Key_Return);
    });
    QCOMPARE(result, int(QDialog::Accepted));
    QCOMPARE(m_settings.Formats[0], QString("8a8"));
    QVERIFY(m_answerer->seen().isEmpty());
}

int main(int argc, char** argv)
{
    // Widgets need the application object, so it is created before the tests run and, being
    // declared first, is destroyed last.
    Application app(argc, argv);
    TestParam test;
    // qExec() returns 0 when all tests pass, which makes it usable as the exit code.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_param.moc"

/*
 * Runs the console's main window: six line values, the sign's ID and the settings go out as
 * messages on the serial line. Commands for the sign are raised as jobs in m_scheduler instead of
 * being sent from the click; tmrJob takes one at a time, and runJob builds its message through
 * Protocol and writes it to the port after a pause. The request for system data also waits for a
 * reply, which ApdComPortSTriggerAvail collects and takeReply puts into the edits and settings, or
 * tmrPortTimeout gives up on. FormActivate must first load the settings and open the port, and
 * starts tmrJob last.
 */
#include "main.h"

#include "about.h"
#include "application.h"
#include "buttonmnemonics.h"
#include "colours.h"
#include "comport.h"
#include "dialup.h"
#include "displayformat.h"
#include "exception.h"
#include "formscale.h"
#include "maskedit.h"
#include "messagedlg.h"
#include "modem.h"
#include "param.h"
#include "screencentre.h"
#include "selid.h"
#include "signtest.h"
#include "utility.h"
#include "windirs.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QMenuBar>
#include <QThread>
#include <QTimer>
#include <QToolButton>

namespace {

// Design metrics: client area and the value lines, in pixels at 120 pixels per inch.
constexpr int kClientWidth = 510;
constexpr int kClientHeight = 457;
constexpr int kSignIdBarHeight = 36;
constexpr int kButtonBarHeight = 38;
constexpr int kStatusBarHeight = 25;
constexpr int kDesignTextHeight = 20;
constexpr std::array<int, kLineCount> kLabelTops = {18, 71, 125, 180, 232, 285};
constexpr std::array<int, kLineCount> kEditTops = {16, 69, 122, 176, 229, 282};

// One speed button: buildButtonBar makes it from the row and calls handler inside guarded.
struct ButtonEntry {
    const char* name;
    const char* caption;
    int left;
    void (TfrmMain::*handler)();
};
// The names are looked up again at the end of buildButtonBar to fill the members, so a change must
// be made in both places. Buttons are 80 wide: Dial covers 7 to 87 and Hang Up starts at 90.
const std::array<ButtonEntry, 6> kButtons = {{
    {"spdDial", "&Dial", 7, &TfrmMain::spdDialClick},
    {"spdHangUp", "&Hang Up", 90, &TfrmMain::spdHangUpClick},
    {"spdSend", "&Send", 173, &TfrmMain::spdSendClick},
    {"spdDim", "Di&m", 257, &TfrmMain::spdDimClick},
    {"spdUpload", "&Upload", 340, &TfrmMain::spdUploadClick},
    {"SpeedButton1", "&Exit", 423, &TfrmMain::Exit1Click},
}};

constexpr std::array<int, 3> kStatusPanelWidths = {100, 100, 200};

struct JobTexts {
    SignJob job;
    const char* completion;
};
// Rows for the jobs that runSendJob handles. The upload request and the self-test show no
// completion box, so they have none; a new send job without a row would get an empty text.
const std::array<JobTexts, 3> kCompletionTexts = {{
    {SignJob::sjSendValues, "Send data completely !"},
    {SignJob::sjSendDimming, "Send dimming completely !"},
    {SignJob::sjDownloadFormats, "Download format completely !"},
}};

QString completionText(SignJob job)
{
    for (const auto& entry : kCompletionTexts)
        if (entry.job == job)
            return QString::fromLatin1(entry.completion);
    return {};
}

QWidget* panel(QWidget* parent, const char* name, const QRect& geometry, const QColor& colour = {})
{
    auto* frame = new QFrame(parent);
    frame->setObjectName(QString::fromLatin1(name));
    frame->setGeometry(geometry);
    frame->setFrameShape(QFrame::Panel);
    frame->setFrameShadow(QFrame::Sunken);
    if (colour.isValid())
        setBackgroundColour(frame, colour);
    return frame;
}

} // namespace

TfrmMain::TfrmMain(QWidget* parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QStringLiteral("ZARN"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setFont(pixelFont(QStringLiteral("System"), 16, true));

    auto* client = new QWidget(this);
    client->setObjectName(QStringLiteral("client"));
    client->setFixedSize(kClientWidth, kClientHeight);
    setCentralWidget(client);

    buildSignIdBar();
    buildValuePanel();
    buildButtonBar();
    buildStatusBar();
    buildMenu();
    buildTimers();

    ApdComPortS = new ComPort(this);
    ApdComPortS->setObjectName(QStringLiteral("ApdComPortS"));
    ApdComPortS->setBaud(9600);
    connect(ApdComPortS, &ComPort::triggerAvail, this, &TfrmMain::ApdComPortSTriggerAvail);
    ApdModemS = new Modem(ApdComPortS, this);
    ApdModemS->setObjectName(QStringLiteral("ApdModemS"));

    // Scaling comes after the build methods, when the controls inside client exist; one added to
    // client later would keep its design pixels.
    scaleForm(client, measuredTextHeight(font()), kDesignTextHeight);
    layout()->setSizeConstraint(QLayout::SetFixedSize);
    // Fills in date and time now; tmrTime first fires a second later.
    tmrTimeTimer();
}

TfrmMain::~TfrmMain() = default;

void TfrmMain::buildSignIdBar()
{
    QWidget* bar = panel(centralWidget(), "Panel3", {0, 0, kClientWidth, kSignIdBarHeight});
    auto* label = new QLabel(QStringLiteral("Sign &ID:"), bar);
    label->setObjectName(QStringLiteral("Label1"));
    label->move(25, 8);
    // The design font was a little narrower than its stand-in; keep the colon
    // clear of the list that starts right after it.
    QFont narrower = font();
    narrower.setLetterSpacing(QFont::PercentageSpacing, 90);
    label->setFont(narrower);
    label->adjustSize();
    cboID = new QComboBox(bar);
    cboID->setObjectName(QStringLiteral("cboID"));
    cboID->setGeometry(90, 8, 89, 22);
    cboID->setFont(pixelFont(QStringLiteral("Times New Roman"), 15, true));
    cboID->addItems(Protocol::signIdTexts());
    label->setBuddy(cboID);
}

void TfrmMain::buildValuePanel()
{
    const int top = kSignIdBarHeight;
    // 457 - 36 - 38 - 25 = 358 pixels; the last edit ends at 282 + 45 = 327.
    const int height = kClientHeight - kSignIdBarHeight - kButtonBarHeight - kStatusBarHeight;
    QWidget* values = panel(centralWidget(), "Panel1", {0, top, kClientWidth, height},
                            QColor(0, 255, 255));
    for (int n = 1; n <= kLineCount; ++n) {
        auto* label = new QLabel(QStringLiteral("lbl%1").arg(n), values);
        // lineLabel and lineEdit find the controls by the names lbl1 to lbl6 and edt1 to edt6.
        label->setObjectName(QStringLiteral("lbl%1").arg(n));
        label->setGeometry(61, kLabelTops[n - 1], 160, 37);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        label->setFont(pixelFont(QStringLiteral("Times New Roman"), 33, true));
        setTextColour(label, Qt::red);

        auto* edit = new MaskEdit(values);
        edit->setObjectName(QStringLiteral("edt%1").arg(n));
        edit->setGeometry(226, kEditTops[n - 1], 160, 45);
        edit->setFont(pixelFont(QStringLiteral("Times New Roman"), 33, true));
        setBackgroundColour(edit, Qt::black);
        setTextColour(edit, Qt::yellow);
    }
    // A second loop, because setTabOrder needs both edits of a pair to exist already.
    for (int n = 1; n < kLineCount; ++n)
        setTabOrder(lineEdit(n), lineEdit(n + 1));

    palWait = new QLabel(QStringLiteral("Data sending, please wait..."), values);
    palWait->setObjectName(QStringLiteral("palWait"));
    palWait->setGeometry(108, 158, 295, 41);
    palWait->setAlignment(Qt::AlignCenter);
    palWait->setFrameShape(QFrame::Panel);
    palWait->setFrameShadow(QFrame::Raised);
    setBackgroundColour(palWait, Qt::yellow);
    palWait->hide();
}

void TfrmMain::buildButtonBar()
{
    const int top = kClientHeight - kStatusBarHeight - kButtonBarHeight;
    QWidget* bar = panel(centralWidget(), "Panel2", {0, top, kClientWidth, kButtonBarHeight},
                         Qt::blue);
    for (const ButtonEntry& entry : kButtons) {
        auto* button = new QToolButton(bar);
        button->setObjectName(QString::fromLatin1(entry.name));
        button->setText(QString::fromLatin1(entry.caption));
        button->setGeometry(entry.left, 7, 80, 25);
        button->setFocusPolicy(Qt::NoFocus);  // speed buttons never take the focus
        button->setFont(pixelFont(QStringLiteral("Times New Roman"), 15, true));
        setTextColour(button, QColor(128, 0, 0));
        button->setAutoRaise(false);
        const auto handler = entry.handler;
        connect(button, &QToolButton::clicked, this, [this, handler] { guarded([=, this] { (this->*handler)(); }); });
    }
    spdDial = bar->findChild<QToolButton*>(QStringLiteral("spdDial"));
    spdHangUp = bar->findChild<QToolButton*>(QStringLiteral("spdHangUp"));
    spdSend = bar->findChild<QToolButton*>(QStringLiteral("spdSend"));
    spdDim = bar->findChild<QToolButton*>(QStringLiteral("spdDim"));
    spdUpload = bar->findChild<QToolButton*>(QStringLiteral("spdUpload"));
    SpeedButton1 = bar->findChild<QToolButton*>(QStringLiteral("SpeedButton1"));
    new ButtonMnemonics(this, {spdDial, spdHangUp, spdSend, spdDim, spdUpload, SpeedButton1});
}

void TfrmMain::buildStatusBar()
{
    auto* bar = new QFrame(centralWidget());
    bar->setObjectName(QStringLiteral("StatusBar"));
    bar->setGeometry(0, kClientHeight - kStatusBarHeight, kClientWidth, kStatusBarHeight);
    bar->setFont(pixelFont(QStringLiteral("MS Sans Serif"), 15));
    int left = 0;
    for (int i = 0; i < int(kStatusPanelWidths.size()); ++i) {
        auto* cell = new QLabel(bar);
        cell->setObjectName(QStringLiteral("StatusPanel%1").arg(i));
        cell->setGeometry(left, 2, kStatusPanelWidths[i] - 2, kStatusBarHeight - 3);
        cell->setAlignment(Qt::AlignCenter);
        cell->setFrameShape(QFrame::Panel);
        cell->setFrameShadow(QFrame::Raised);
        m_statusPanels[i] = cell;
        left += kStatusPanelWidths[i];
    }
}

void TfrmMain::buildMenu()
{
    QMenuBar* bar = menuBar();
    bar->setObjectName(QStringLiteral("MainMenu1"));
    QMenu* system = bar->addMenu(QStringLiteral("&System"));
    system->setObjectName(QStringLiteral("System1"));
    auto add = [this](QMenu* menu, const char* name, const char* caption, void (TfrmMain::*handler)()) {
        QAction* action = menu->addAction(QString::fromLatin1(caption));
        action->setObjectName(QString::fromLatin1(name));
        connect(action, &QAction::triggered, this, [this, handler] { guarded([=, this] { (this->*handler)(); }); });
        return action;
    };
    ParametersSetup1 = add(system, "ParametersSetup1", "&Parameters Setup...", &TfrmMain::ParametersSetup1Click);
    ParametersSetup1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_P));
    system->addSeparator()->setObjectName(QStringLiteral("N2"));
    DisplaySelfTest1 = add(system, "DisplaySelfTest1", "Display Self &Test...", &TfrmMain::DisplaySelfTest1Click);
    system->addSeparator()->setObjectName(QStringLiteral("N1"));
    Exit1 = add(system, "Exit1", "&Exit", &TfrmMain::Exit1Click);
    Exit1->setShortcut(QKeySequence(Qt::ALT | Qt::Key_F4));
    QMenu* help = bar->addMenu(QStringLiteral("&Help"));
    help->setObjectName(QStringLiteral("Help1"));
    About1 = add(help, "About1", "&About...", &TfrmMain::About1Click);
}

// Both job timers are made here but stay stopped: tmrJob waits for FormActivate, tmrPortTimeout
// for an upload request. All three repeat until stopped.
void TfrmMain::buildTimers()
{
    auto make = [this](const char* name, int interval, void (TfrmMain::*handler)()) {
        auto* timer = new QTimer(this);
        timer->setObjectName(QString::fromLatin1(name));
        timer->setInterval(interval);
        connect(timer, &QTimer::timeout, this, [this, handler] { guarded([=, this] { (this->*handler)(); }); });
        return timer;
    };
    tmrTime = make("tmrTime", 1000, &TfrmMain::tmrTimeTimer);
    tmrPortTimeout = make("tmrPortTimeout", 8000, &TfrmMain::tmrPortTimeoutTimer);
    tmrJob = make("tmrJob", 250, &TfrmMain::tmrJobTimer);
    tmrTime->start();
}

// ---------------------------------------------------------------- start-up

void TfrmMain::setVisible(bool visible)
{
    // The Sign ID is asked before the main window appears.
    if (visible && !m_shownOnce) {
        // Set before FormShow, because the Sign ID dialog may run an event loop of its own, and a
        // second setVisible(true) during it must not ask again.
        m_shownOnce = true;
        guarded([this] { FormShow(); });
        adjustSize();
        centreOnScreen(this);
    }
    QMainWindow::setVisible(visible);
    // Queued, so the question and port work of FormActivate start from the event loop once the
    // show is done. event() may queue the same call; the flag in FormActivate makes the second one
    // return at once.
    if (visible && !m_activatedOnce)
        QMetaObject::invokeMethod(this, [this] { guarded([this] { FormActivate(); }); }, Qt::QueuedConnection);
}

bool TfrmMain::event(QEvent* event)
{
    if (event->type() == QEvent::WindowActivate && !m_activatedOnce)
        QMetaObject::invokeMethod(this, [this] { guarded([this] { FormActivate(); }); }, Qt::QueuedConnection);
    return QMainWindow::event(event);
}

void TfrmMain::FormShow()
{
    if (m_dialogs.frmSelID)
        cboID->setCurrentIndex(m_dialogs.frmSelID->execute());
}

void TfrmMain::FormActivate()
{
    if (m_activatedOnce)
        return;
    // Set before the work: LoadSettings may throw and the message boxes run event loops, and
    // neither may lead to a second start-up.
    m_activatedOnce = true;
    m_settings.WindowsDirectory = WinDirs::windowsDirectory();
    LoadSettings(m_settings);  // a bad PORT or SPEED ends the start-up work here
    ApplyDisplayFields();
    setUpSerialLine();
    spdDial->setEnabled(true);
    spdHangUp->setEnabled(false);
    m_scheduler.reset();
    if (messageDlg(QStringLiteral("Do you wanna upload system data now?"), MsgDlgType::Information,
                   mbYes | mbNo) == mrYes)
        m_scheduler.raise(SignJob::sjUploadSystemData);
    // Started last, so that no job runs while the settings, the port or the question above are
    // still being dealt with.
    tmrJob->start();
}

void TfrmMain::setUpSerialLine()
{
    try {
        // PortIndex counts from 0, so 0 is COM1. Number and speed are set before the port opens,
        // and the modem goes active on an open port. A failure in any of these steps becomes one
        // warning, and FormActivate carries on.
        ApdComPortS->setComNumber(m_settings.PortIndex + 1);
        ApdComPortS->setBaud(baudRateFor(m_settings.SpeedIndex));
        ApdComPortS->setOpen(true);
        ApdModemS->setActive(true);
    } catch (...) {
        messageDlg(QStringLiteral("Serial Port setup error!"), MsgDlgType::Warning, mbOK);
    }
}

// Lines count from 1 in the control names and from 0 in the settings arrays, hence n - 1. Captions
// and masks come from m_settings, so call this after a change to them.
void TfrmMain::ApplyDisplayFields()
{
    for (int n = 1; n <= kLineCount; ++n) {
        lineLabel(n)->setVisible(true);
        lineEdit(n)->setVisible(true);
        lineLabel(n)->setText(m_settings.Captions[n - 1]);
    }
    for (int n = 1; n <= kLineCount; ++n)
        lineEdit(n)->setEditMask(FormatToEditMask(m_settings.Formats[n - 1]));
}

// line runs from 1 to kLineCount; for another number findChild finds nothing and the result is
// null.
MaskEdit* TfrmMain::lineEdit(int line) const
{
    return centralWidget()->findChild<MaskEdit*>(QStringLiteral("edt%1").arg(line));
}

QLabel* TfrmMain::lineLabel(int line) const
{
    return centralWidget()->findChild<QLabel*>(QStringLiteral("lbl%1").arg(line));
}

// ---------------------------------------------------------------- clock

void TfrmMain::tmrTimeTimer()
{
    m_statusPanels[0]->setText(Utility::CurrentDateText());
    m_statusPanels[1]->setText(Utility::CurrentTimeText());
}

QString TfrmMain::statusPanelText(int index) const { return m_statusPanels.at(index)->text(); }

// ---------------------------------------------------------------- closing

void TfrmMain::Exit1Click() { close(); }

// The Exit button, the menu entry and the close box come through here, so the question is asked in
// one place.
void TfrmMain::closeEvent(QCloseEvent* event)
{
    if (FormCloseQuery())
        event->accept();
    else
        event->ignore();
}

bool TfrmMain::FormCloseQuery()
{
    return messageDlg(QStringLiteral("Are you sure to quit ZARN\uFF1F"), MsgDlgType::Warning, mbOK | mbCancel) ==
           mrOk;
}

// ---------------------------------------------------------------- commands

void TfrmMain::spdSendClick() { m_scheduler.raise(SignJob::sjSendValues); }

void TfrmMain::spdUploadClick()
{
    if (messageDlg(QStringLiteral("Are you sure to upload system data?"), MsgDlgType::Information, mbYes | mbNo) ==
        mrYes)
        m_scheduler.raise(SignJob::sjUploadSystemData);
}

void TfrmMain::DisplaySelfTest1Click()
{
    // Raised before exec because the dialog's event loop lets tmrJob fire: the test message goes
    // out while the dialog is open. The values are sent again after it closes.
    m_scheduler.raise(SignJob::sjStartSelfTest);
    if (m_dialogs.frmSignTest)
        m_dialogs.frmSignTest->exec();
    m_scheduler.raise(SignJob::sjSendValues);
}

void TfrmMain::About1Click()
{
    if (m_dialogs.frmAbout)
        m_dialogs.frmAbout->exec();
}

void TfrmMain::spdDialClick()
{
    if (m_dialogs.frmDialUp)
        m_dialogs.frmDialUp->exec();
}

void TfrmMain::spdHangUpClick()
{
    ApdModemS->hangUp();  // an error leaves both buttons as they are
    spdDial->setEnabled(true);
    spdHangUp->setEnabled(false);
}

void TfrmMain::callConnected()
{
    spdDial->setEnabled(false);
    spdHangUp->setEnabled(true);
}

void TfrmMain::spdDimClick()
{
    // Picks the dimming page first; the dialog then opens through the same path as the menu entry,
    // so saving and applying are shared.
    if (m_dialogs.frmParam)
        m_dialogs.frmParam->showPage(m_dialogs.frmParam->tsDim);
    ParametersSetup1Click();
}

void TfrmMain::ParametersSetup1Click()
{
    if (!m_dialogs.frmParam || m_dialogs.frmParam->execute() != QDialog::Accepted)
        return;
    // Saved first: if the write throws, the masks and the port stay as they are.
    SaveSettings(m_settings);
    ApplyDisplayFields();
    applySerialSettings();
}

// A list left without a selection reads back as -1; the port then keeps the
// number or speed it has rather than trying a COM0 or guessing a speed.
void TfrmMain::applySerialSettings()
{
    try {
        if (m_settings.PortIndex >= 0)
            ApdComPortS->setComNumber(m_settings.PortIndex + 1);
        if (m_settings.SpeedIndex >= 0)
            ApdComPortS->setBaud(baudRateFor(m_settings.SpeedIndex));
    } catch (...) {
        messageDlg(QStringLiteral("Serial Port setup error!"), MsgDlgType::Warning, mbOK);
    }
}

// ---------------------------------------------------------------- job scheduler

void TfrmMain::tmrJobTimer()
{
    // Stopped for the whole job: message boxes in runJob run an event loop, where a running tmrJob
    // would call this method again inside itself.
    tmrJob->stop();
    // An active timeout timer means a reply is still awaited, so the next job stays in the
    // scheduler.
    if (!tmrPortTimeout->isActive()) {
        if (const std::optional<SignJob> job = m_scheduler.advance()) {
            try {
                runJob(*job);
                // For an upload this comes before the reply has been taken; the running
                // tmrPortTimeout is what holds the next job back.
                m_scheduler.finish();
            } catch (const std::exception& error) {
                recoverFromFailedJob(*job);
                showException(error);
            }
        }
    }
    tmrJob->start();
}

void TfrmMain::runJob(SignJob job)
{
    switch (job) {
    case SignJob::sjUploadSystemData:
        runUploadSystemData();
        break;
    case SignJob::sjStartSelfTest:
        runSelfTest();
        break;
    // Values, dimming and formats differ in their message and completion text alone, so they share
    // runSendJob.
    default:
        runSendJob(job);
        break;
    }
}

void TfrmMain::runUploadSystemData()
{
    showWaitPanel();
    const QByteArray message = buildMessage(SignJob::sjUploadSystemData);
    // The wait is opened before the write so that a quick reply finds the scheduler ready. The
    // timeout starts after it, so the pause takes nothing from the 8 seconds. The wait panel stays
    // up until ResetReplyWait hides it.
    m_scheduler.beginReplyWait();
    writeAfterPause(message);
    tmrPortTimeout->start();
}

void TfrmMain::runSendJob(SignJob job)
{
    showWaitPanel();
    const QByteArray message = buildMessage(job);
    writeAfterPause(message);
    // No reply is awaited: the completion box means the message was handed to the port, not that
    // the sign confirmed it.
    palWait->hide();
    QApplication::beep();
    messageDlg(completionText(job), MsgDlgType::Information, mbOK);
}

void TfrmMain::runSelfTest() { writeAfterPause(buildMessage(SignJob::sjStartSelfTest)); }

// Reads the controls and settings when the job runs, not when it was raised, so an edit or a
// change of sign in between is what goes out. The sign's ID is passed as the list index.
QByteArray TfrmMain::buildMessage(SignJob job) const
{
    const int signId = cboID->currentIndex();
    switch (job) {
    case SignJob::sjUploadSystemData:
        return Protocol::systemDataRequest(signId);
    case SignJob::sjSendValues:
        return Protocol::sendValues(signId, currentValues());
    case SignJob::sjSendDimming:
        return Protocol::sendDimming(signId, m_settings);
    case SignJob::sjDownloadFormats:
        return Protocol::downloadFormats(signId, currentFormats());
    case SignJob::sjStartSelfTest:
        return Protocol::startSelfTest(signId);
    }
    return {};
}

LineTexts TfrmMain::currentValues() const
{
    LineTexts values;
    for (int n = 1; n <= kLineCount; ++n)
        values[n - 1] = lineEdit(n)->value();
    return values;
}

LineTexts TfrmMain::currentFormats() const
{
    LineTexts formats;
    // Formats are taken back from the edit masks in use, not from m_settings.
    for (int n = 1; n <= kLineCount; ++n)
        formats[n - 1] = EditMaskToFormat(lineEdit(n)->editMask());
    return formats;
}

void TfrmMain::showWaitPanel()
{
    palWait->show();
    palWait->raise();
    // repaint draws at once; update would wait for the event loop, which the pause and the write
    // hold up.
    palWait->repaint();
}

void TfrmMain::writeAfterPause(const QByteArray& message)
{
    // The sign needs a quiet gap before each message; nothing else runs meanwhile.
    QThread::msleep(m_sendPauseMs);
    ApdComPortS->putString(message);
}

// A job whose write failed is dropped, not retried: one error report, and the
// scheduler goes on with the next job as if this one had run.
void TfrmMain::recoverFromFailedJob(SignJob job)
{
    // An upload is the one job that opens a reply wait, so it alone has one to close.
    if (job == SignJob::sjUploadSystemData)
        ResetReplyWait();
    palWait->hide();
    m_scheduler.finish();
}

void TfrmMain::ApdComPortSTriggerAvail(quint16 count)
{
    for (int i = 0; i < count; ++i) {
        const char c = ApdComPortS->getChar();
        // A true result means the reply is whole and ready in replyBuffer. The loop still goes on,
        // so that the rest of the count is taken from the port.
        if (m_scheduler.receive(c))
            takeReply();
    }
}

// The wait is ended last. If parsing or saving throws before that, tmrPortTimeout is still running
// and ends the wait when its 8 seconds are over.
void TfrmMain::takeReply()
{
    const Protocol::SystemData data = Protocol::parseReply(m_scheduler.replyBuffer());
    for (int n = 1; n <= kLineCount; ++n) {
        lineEdit(n)->setValue(data.values[n - 1]);
        m_settings.Formats[n - 1] = data.formats[n - 1];
    }
    SaveSettings(m_settings);
    for (int n = 1; n <= kLineCount; ++n)
        lineEdit(n)->setEditMask(FormatToEditMask(m_settings.Formats[n - 1]));
    ResetReplyWait();
}

// The common way out of a reply wait, for a taken reply, a timeout and a failed request. Stopping
// the timer also frees tmrJobTimer to take the next job.
void TfrmMain::ResetReplyWait()
{
    tmrPortTimeout->stop();
    m_scheduler.endReplyWait();
    palWait->hide();
}

void TfrmMain::tmrPortTimeoutTimer()
{
    // Reset before the box: tmrPortTimeout repeats and could fire again while the box is open. The
    // request is not raised again; the operator has to ask for a new upload.
    ResetReplyWait();
    showMessage(QStringLiteral("Time Out on serial port!"));
}

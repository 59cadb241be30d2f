/*
 * Builds the main window in two stages. The first makes the timers, the serial port, the modem and
 * the sign session, which need no visible control; the second adds the bars, the value lines and
 * the menu at a given scale. One constructor runs both stages, the other leaves the second to
 * buildControlsOnce. Positions are written as design pixels and pass through m_scale when a
 * control is placed. Buttons, menu entries and timers reach their handlers through guarded, and
 * several bars find their parent through centralWidget(), so the client widget has to be in place
 * before them.
 */
#include "mainwindow.h"

#include "application.h"
#include "auditlog.h"
#include "buttonmnemonics.h"
#include "colours.h"
#include "comport.h"
#include "formscale.h"
#include "maskedit.h"
#include "modem.h"
#include "protocol.h"
#include "screencentre.h"
#include "signport.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QMenuBar>
#include <QTimer>
#include <QToolButton>

// The main window's controls, menu, timers and serial components, as the form
// lays them out.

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

// One button of the bottom bar. The name becomes the object name, and buildButtonBar looks the
// finished button up by it again.
struct ButtonEntry {
    const char* name;
    const char* caption;
    int left;
    void (TfrmMain::*handler)();
};
// With a width of 80 the lefts leave gaps of 3 or 4 pixels: Dial ends at 87 and Hang Up starts at
// 90. The last button ends at 503 of 510, which matches the margin of 7 on the left.
const std::array<ButtonEntry, 6> kButtons = {{
    {"spdDial", "&Dial", 7, &TfrmMain::spdDialClick},
    {"spdHangUp", "&Hang Up", 90, &TfrmMain::spdHangUpClick},
    {"spdSend", "&Send", 173, &TfrmMain::spdSendClick},
    {"spdDim", "Di&m", 257, &TfrmMain::spdDimClick},
    {"spdUpload", "&Upload", 340, &TfrmMain::spdUploadClick},
    {"SpeedButton1", "&Exit", 423, &TfrmMain::Exit1Click},
}};

// The three cells take 400 of the 510 design pixels; the right end of the bar stays empty.
constexpr std::array<int, 3> kStatusPanelWidths = {100, 100, 200};

// The parent owns the frame. Without a colour argument the QColor is invalid and the frame keeps
// its inherited background.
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

// The font the design text height was measured with.
QFont windowFont()
{
    return pixelFont(QStringLiteral("System"), 16, true);
}

} // namespace

FormScale TfrmMain::measureScale()
{
    return FormScale::measure(windowFont(), kDesignTextHeight);
}

// The delegated constructor runs to its end first, so the timers and the session exist by the time
// the controls are built.
TfrmMain::TfrmMain(const FormScale& scale, QWidget* parent) : TfrmMain(BuildWhenShown{}, parent)
{
    buildControls(scale);
}

TfrmMain::TfrmMain(BuildWhenShown, QWidget* parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QStringLiteral("ZARN"));
    setWindowFlags(kFixedWindowBorder);
    setFont(windowFont());
    setClassicPalette(this); // the window font is black, on a light face, under any theme

    // The receive slot can end in ResetReplyWait, which stops tmrPortTimeout, so the timers are
    // made before the port is connected.
    buildTimers();
    ApdComPortS = new ComPort(this);
    ApdComPortS->setObjectName(QStringLiteral("ApdComPortS"));
    ApdComPortS->setBaud(9600);
    connect(ApdComPortS, &ComPort::triggerAvail, this, &TfrmMain::ApdComPortSTriggerAvail);
    ApdModemS = new Modem(ApdComPortS, this);
    ApdModemS->setObjectName(QStringLiteral("ApdModemS"));
    connect(ApdModemS, &Modem::hangUpEnded, this, &TfrmMain::ApdModemSHangUpEnded);
    // Comes after the port is made, because the session's port adapter is built on a reference to
    // it.
    buildSession();
}

// The order matters: the scale and the client widget come first, and the Sign ID bar comes before
// the value panel, whose tab order ends at cboID.
void TfrmMain::buildControls(const FormScale& scale)
{
    m_scale = scale;
    auto* client = new QWidget(this);
    client->setObjectName(QStringLiteral("client"));
    client->setFixedSize(m_scale(QSize(kClientWidth, kClientHeight)));
    setCentralWidget(client);

    buildSignIdBar();
    buildValuePanel();
    buildButtonBar();
    buildStatusBar();
    buildMenu();

    // The window takes the size its layout asks for, the fixed client plus the menu bar, and the
    // user cannot resize it.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
    m_controlsBuilt = true;
    // Runs the clock handler once now, so that the window does not wait a second for the first
    // timeout of tmrTime.
    tmrTimeTimer();
}

// Can be called repeatedly: once the flag is set it does nothing. A second build would replace the
// client widget and append the menus again.
void TfrmMain::buildControlsOnce()
{
    if (!m_controlsBuilt)
        buildControls(measureScale());
}

// Defined here, where auditlog.h is included, because destroying the unique_ptr needs the complete
// AuditLog type.
TfrmMain::~TfrmMain() = default;

// The window reads the port itself (ApdComPortSTriggerAvail), so the session
// only writes; a log that cannot be written is told once, in the status bar.
void TfrmMain::buildSession()
{
    m_auditLog = std::make_unique<AuditLog>();
    m_auditLog->setFailureHandler([this](const QString& why) {
        m_statusPanels[2]->setText(why);
        // The cell is only 198 design pixels wide, so the tooltip repeats the reason for texts
        // that do not fit.
        m_statusPanels[2]->setToolTip(why);
    });
    m_signPort = new ComPortSignPort(*ApdComPortS, ComPortSignPort::Reading::LeavesReading, this);
    m_session = new SignSession(*m_signPort, QStringLiteral("ZARN"), this);
    // The session gets a plain pointer; the window keeps the ownership of the log.
    m_session->setAuditLog(m_auditLog.get());
}

void TfrmMain::setSendPause(int ms)
{
    m_session->setSendPause(ms);
}

void TfrmMain::buildSignIdBar()
{
    QWidget* bar = panel(centralWidget(), "Panel3", m_scale(QRect(0, 0, kClientWidth, kSignIdBarHeight)));
    auto* label = new QLabel(QStringLiteral("Sign &ID:"), bar);
    label->setObjectName(QStringLiteral("Label1"));
    // The design font was a little narrower than its stand-in; keep the colon
    // clear of the list that starts right after it.
    QFont narrower = font();
    // 100 would leave the spacing unchanged; 90 pulls the characters together by a tenth of their
    // width. The label starts at 25 and the list at 90, so the text has 65 design pixels.
    narrower.setLetterSpacing(QFont::PercentageSpacing, 90);
    // The label fits its text as designed, in the window font that is loaded
    // already for the measurement, and then takes its scaled place and font.
    label->setFont(narrower);
    // Must precede the next step, which reads the label's size as its unscaled design size.
    label->adjustSize();
    label->setGeometry(m_scale(QRect(QPoint(25, 8), label->size())));
    // Qt refuses a pixel size of zero or less, so a very small scale still yields 1.
    narrower.setPixelSize(std::max(1, m_scale(narrower.pixelSize())));
    label->setFont(narrower);
    // The list takes its font from the bar: a font set on a combo box builds its
    // popup and lays out all hundred items at once, long before anyone opens it.
    bar->setFont(m_scale.font(QStringLiteral("Times New Roman"), 15, true));
    cboID = new QComboBox(bar);
    cboID->setObjectName(QStringLiteral("cboID"));
    cboID->setGeometry(m_scale(QRect(90, 8, 89, 22)));
    // The position in this list is what jobRequest passes on as the Sign ID, so the order of the
    // texts carries meaning.
    cboID->addItems(Protocol::signIdTexts());
    label->setBuddy(cboID);
}

void TfrmMain::buildValuePanel()
{
    const int top = kSignIdBarHeight;
    // What the three bars leave over: 457 - 36 - 38 - 25 = 358, from 36 down to 394, where the
    // button bar begins.
    const int height = kClientHeight - kSignIdBarHeight - kButtonBarHeight - kStatusBarHeight;
    QWidget* values =
        panel(centralWidget(), "Panel1", m_scale(QRect(0, top, kClientWidth, height)), QColor(0, 255, 255));
    // Lines are numbered from 1 in the object names and in lineEdit, while the position arrays
    // start at 0, hence n - 1.
    for (int n = 1; n <= kLineCount; ++n) {
        auto* label = new QLabel(QStringLiteral("lbl%1").arg(n), values);
        label->setObjectName(QStringLiteral("lbl%1").arg(n));
        // The label ends at 221 and the edit starts at 226; right alignment keeps captions of
        // different lengths close to their values.
        label->setGeometry(m_scale(QRect(61, kLabelTops[n - 1], 160, 37)));
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        label->setTextFormat(Qt::PlainText); // the user's caption, shown as typed
        label->setFont(m_scale.font(QStringLiteral("Times New Roman"), 33, true));
        setTextColour(label, Qt::red);

        auto* edit = new MaskEdit(values);
        edit->setObjectName(QStringLiteral("edt%1").arg(n));
        edit->setGeometry(m_scale(QRect(226, kEditTops[n - 1], 160, 45)));
        edit->setFont(m_scale.font(QStringLiteral("Times New Roman"), 33, true));
        setBackgroundColour(edit, Qt::black);
        setTextColour(edit, Qt::yellow);
    }
    // The value lines come first in the keyboard order, the Sign ID list last.
    for (int n = 1; n < kLineCount; ++n)
        setTabOrder(lineEdit(n), lineEdit(n + 1));
    // The loop links each line to its successor and stops one short, so the last line is free to
    // lead to the list.
    setTabOrder(lineEdit(kLineCount), cboID);
    lineEdit(1)->setFocus();

    palWait = new QLabel(QStringLiteral("Data sending, please wait..."), values);
    palWait->setObjectName(QStringLiteral("palWait"));
    palWait->setGeometry(m_scale(QRect(108, 158, 295, 41)));
    palWait->setAlignment(Qt::AlignCenter);
    palWait->setFrameShape(QFrame::Panel);
    palWait->setFrameShadow(QFrame::Raised);
    setBackgroundColour(palWait, Qt::yellow);
    setTextColour(palWait, Qt::black);
    // Hidden explicitly, since Qt would otherwise show it together with its parent.
    palWait->hide();
}

void TfrmMain::buildButtonBar()
{
    const int top = kClientHeight - kStatusBarHeight - kButtonBarHeight;
    QWidget* bar =
        panel(centralWidget(), "Panel2", m_scale(QRect(0, top, kClientWidth, kButtonBarHeight)), Qt::blue);
    for (const ButtonEntry& entry : kButtons) {
        auto* button = new QToolButton(bar);
        button->setObjectName(QString::fromLatin1(entry.name));
        button->setText(QString::fromLatin1(entry.caption));
        button->setGeometry(m_scale(QRect(entry.left, 7, 80, 25)));
        button->setFocusPolicy(Qt::NoFocus); // speed buttons never take the focus
        button->setFont(m_scale.font(QStringLiteral("Times New Roman"), 15, true));
        setTextColour(button, QColor(128, 0, 0));
        button->setAutoRaise(false);
        const auto handler = entry.handler;
        // The member pointer is captured by value. guarded stands around the call because an
        // exception must not travel through Qt's signal delivery.
        connect(button, &QToolButton::clicked, this,
                [this, handler] { guarded([=, this] { (this->*handler)(); }); });
    }
    // These names must match kButtons exactly: findChild returns null for an unknown name, and
    // that null would go on to ButtonMnemonics and to later users of the member.
    spdDial = bar->findChild<QToolButton*>(QStringLiteral("spdDial"));
    spdHangUp = bar->findChild<QToolButton*>(QStringLiteral("spdHangUp"));
    spdSend = bar->findChild<QToolButton*>(QStringLiteral("spdSend"));
    spdDim = bar->findChild<QToolButton*>(QStringLiteral("spdDim"));
    spdUpload = bar->findChild<QToolButton*>(QStringLiteral("spdUpload"));
    spdExit = bar->findChild<QToolButton*>(QStringLiteral("SpeedButton1"));
    new ButtonMnemonics(this, {spdDial, spdHangUp, spdSend, spdDim, spdUpload, spdExit});
}

void TfrmMain::buildStatusBar()
{
    auto* bar = new QFrame(centralWidget());
    bar->setObjectName(QStringLiteral("StatusBar"));
    bar->setGeometry(m_scale(QRect(0, kClientHeight - kStatusBarHeight, kClientWidth, kStatusBarHeight)));
    bar->setFont(m_scale.font(QStringLiteral("MS Sans Serif"), 15));
    setTextColour(bar, Qt::black);
    int left = 0;
    for (int i = 0; i < int(kStatusPanelWidths.size()); ++i) {
        auto* cell = new QLabel(bar);
        cell->setObjectName(QStringLiteral("StatusPanel%1").arg(i));
        // Two pixels are taken off each width to separate the cells: they cover 0 to 98, 100 to
        // 198 and 200 to 398.
        cell->setGeometry(m_scale(QRect(left, 2, kStatusPanelWidths[i] - 2, kStatusBarHeight - 3)));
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
    // Returns the action so that the caller can keep it in a member and give it a shortcut. The
    // menu owns it.
    auto add = [this](QMenu* menu, const char* name, const char* caption, void (TfrmMain::*handler)()) {
        QAction* action = menu->addAction(QString::fromLatin1(caption));
        action->setObjectName(QString::fromLatin1(name));
        connect(action, &QAction::triggered, this,
                [this, handler] { guarded([=, this] { (this->*handler)(); }); });
        return action;
    };
    ParametersSetup1 =
        add(system, "ParametersSetup1", "&Parameters Setup...", &TfrmMain::ParametersSetup1Click);
    ParametersSetup1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_P));
    system->addSeparator()->setObjectName(QStringLiteral("N2"));
    DisplaySelfTest1 =
        add(system, "DisplaySelfTest1", "Display Self &Test...", &TfrmMain::DisplaySelfTest1Click);
    system->addSeparator()->setObjectName(QStringLiteral("N1"));
    Exit1 = add(system, "Exit1", "&Exit", &TfrmMain::Exit1Click);
    Exit1->setShortcut(QKeySequence(Qt::ALT | Qt::Key_F4));
    QMenu* help = bar->addMenu(QStringLiteral("&Help"));
    help->setObjectName(QStringLiteral("Help1"));
    About1 = add(help, "About1", "&About...", &TfrmMain::About1Click);
}

void TfrmMain::buildTimers()
{
    // Sets a timer up without starting it. QTimer repeats by default, so a timer that should fire
    // once has to be stopped by its handler.
    auto make = [this](const char* name, int interval, void (TfrmMain::*handler)()) {
        auto* timer = new QTimer(this);
        timer->setObjectName(QString::fromLatin1(name));
        timer->setInterval(interval);
        connect(timer, &QTimer::timeout, this,
                [this, handler] { guarded([=, this] { (this->*handler)(); }); });
        return timer;
    };
    tmrTime = make("tmrTime", 1000, &TfrmMain::tmrTimeTimer);
    // Started when an upload begins to wait for the sign's reply, and stopped by ResetReplyWait on
    // a reply or after 8 seconds. While it is active tmrJobTimer starts no job, so a silent sign
    // holds the queue for about 32 job ticks.
    tmrPortTimeout = make("tmrPortTimeout", 8000, &TfrmMain::tmrPortTimeoutTimer);
    // Not started here. Its handler stops it on entry and starts it again at the end, so the 250
    // ms count from the end of one job to the next tick.
    tmrJob = make("tmrJob", 250, &TfrmMain::tmrJobTimer);
    tmrTime->start();
}

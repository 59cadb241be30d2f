/*
 * Runs the dialling dialog: it takes a number, hands it to a ModemDialer and shows the dialer's
 * progress in the status bar. What the dialer reports comes back through ApdModemDialerProgress,
 * which writes the text and, on Connect, saves the number, tells the main window and closes with
 * accept. The dial and cancel calls run inside guarded, so that an error is reported rather than
 * thrown into Qt's event loop. The dialog is reused, so each showing clears the old progress and
 * reloads the saved number.
 */
#include "dialup.h"

#include "application.h"
#include "colours.h"
#include "dialer.h"
#include "formscale.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>

namespace {

// A row sends one dialer event to one status bar panel; an event with no row leaves the panels as
// they were.
struct ProgressText {
    DialerEvent event;
    int panel;
    const char* text; // %1: the event's number
};

constexpr ProgressText kProgressTexts[] = {
    {DialerEvent::DialStart, 1, "Starting a new dial attempt!"},
    {DialerEvent::DialCount, 2, "%1"},
    {DialerEvent::Connect, 1, "Modem connected!"},
    {DialerEvent::GotLineSpeed, 1, "Connected at %1 baud!"},
    {DialerEvent::Busy, 1, "Remote is busy!"},
    {DialerEvent::Voice, 1, "Remote answered with voice!"},
    {DialerEvent::NoCarrier, 1, "No Carrier!"},
    {DialerEvent::NoDialTone, 1, "No Dial Tone!"},
    {DialerEvent::Error, 1, "Error!"},
    {DialerEvent::RetryStart, 1, "Dial failed.  Will wait before retrying..."},
    {DialerEvent::RetryCount, 1, "%1 seconds before new dial attempt"},
    {DialerEvent::RetryEnd, 1, "Retry finished.  Will attempt to dial again."},
    {DialerEvent::TooManyTries, 1, "Too many tries!"},
};

struct PanelLayout {
    int width;
    Qt::Alignment alignment;
    const char* text;
};

// The index is the panel number used by kProgressTexts and panelText. createStatusBar reads three
// rows to fill m_panels[3], so the counts must change together.
constexpr PanelLayout kPanels[] = {
    {50, Qt::AlignCenter, "Status"},
    {270, Qt::AlignLeft | Qt::AlignVCenter, ""},
    {50, Qt::AlignCenter, ""},
};

constexpr int kClientWidth = 444;
constexpr int kClientHeight = 123;
constexpr int kStatusBarHeight = 24;

QPushButton* makeButton(QWidget* parent, const char* name, const char* text, QRect geometry)
{
    auto* button = new QPushButton(QString::fromLatin1(text), parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setGeometry(geometry);
    button->setFont(pixelFont(QStringLiteral("Times New Roman"), 18));
    return button;
}

} // namespace

// m_settings is a reference, so the caller's settings must outlive the dialog.
TfrmDialUp::TfrmDialUp(Modem* modem, ConsoleSettings& settings, std::function<void()> onConnected,
                       QWidget* parent)
    : FixedDialog({"frmDialUp",
                   "Dialing...",
                   Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint,
                   pixelFont(QStringLiteral("Times New Roman"), 15),
                   {kClientWidth, kClientHeight}},
                  parent),
      m_settings(settings), m_onConnected(std::move(onConnected))
{
    QPalette aqua = palette();
    aqua.setColor(QPalette::Window, QColor(0, 255, 255));
    setPalette(aqua);
    setAutoFillBackground(true);

    // The panels must exist before the dialer's signal is connected, since showProgress writes
    // straight into them.
    createControls();
    createStatusBar();

    ApdModemDialer = new ModemDialer(modem, this);
    ApdModemDialer->setObjectName(QStringLiteral("ApdModemDialer"));
    // Tries, retry wait and the results that end a sequence are the dialer's own defaults.
    connect(ApdModemDialer, &ModemDialer::progress, this, &TfrmDialUp::ApdModemDialerProgress);
}

void TfrmDialUp::createControls()
{
    Label1 = new QLabel(QStringLiteral("Phone Number"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(31, 21, 110, 20);
    Label1->setFont(pixelFont(QStringLiteral("Times New Roman"), 18));
    setTextColour(Label1, Qt::black);
    setBackgroundColour(Label1, QColor(128, 255, 255));

    edtPhoneNumber = new QLineEdit(this);
    edtPhoneNumber->setObjectName(QStringLiteral("edtPhoneNumber"));
    edtPhoneNumber->setGeometry(147, 20, 209, 24);
    edtPhoneNumber->setFont(pixelFont(QStringLiteral("MS Sans Serif"), 15));
    edtPhoneNumber->setMaxLength(32767); // no limit of its own

    btnOk = makeButton(this, "btnOk", "&Dial", {78, 61, 80, 27});
    btnOk->setDefault(true);
    btnAbort = makeButton(this, "btnAbort", "&Break", {182, 61, 80, 27});
    btnCancel = makeButton(this, "Button1", "&Cancel", {287, 61, 79, 27});
    connect(btnOk, &QPushButton::clicked, this, &TfrmDialUp::btnOkClick);
    connect(btnAbort, &QPushButton::clicked, this, &TfrmDialUp::btnAbortClick);
    connect(btnCancel, &QPushButton::clicked, this, &TfrmDialUp::btnCancelClick);

    setTabOrder(edtPhoneNumber, btnOk);
    setTabOrder(btnOk, btnAbort);
    setTabOrder(btnAbort, btnCancel);
}

void TfrmDialUp::createStatusBar()
{
    StatusBar = new QStatusBar(this);
    StatusBar->setObjectName(QStringLiteral("StatusBar"));
    // The bar starts at 123 - 24 = 99, below the buttons, which end at 61 + 27 = 88.
    StatusBar->setGeometry(0, kClientHeight - kStatusBarHeight, kClientWidth, kStatusBarHeight);
    StatusBar->setSizeGripEnabled(false);
    StatusBar->setFont(pixelFont(QStringLiteral("MS Sans Serif"), 13));
    setTextColour(StatusBar, Qt::black);
    for (int i = 0; i < 3; ++i) {
        auto* panel = new QLabel(QString::fromLatin1(kPanels[i].text), StatusBar);
        panel->setObjectName(QStringLiteral("StatusBarPanel%1").arg(i));
        panel->setFixedWidth(kPanels[i].width);
        panel->setAlignment(kPanels[i].alignment);
        panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        StatusBar->addWidget(panel);
        m_panels[i] = panel;
    }
}

// panel must be 0, 1 or 2, as it indexes m_panels directly.
QString TfrmDialUp::panelText(int panel) const
{
    return m_panels[panel]->text();
}

void TfrmDialUp::showEvent(QShowEvent* event)
{
    FixedDialog::showEvent(event); // centred on the screen
    FormActivate();
}

// Esc is the Cancel button (which also stops a running dial); the close box
// only closes.
void TfrmDialUp::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        btnCancel->click();
        return;
    }
    FixedDialog::keyPressEvent(event);
}

// Panel 0 keeps its fixed "Status". A number typed earlier that led to no connection gives way
// here to the saved one, because this dialog stores a number in ApdModemDialerConnect alone.
void TfrmDialUp::FormActivate()
{
    m_panels[1]->clear();
    m_panels[2]->clear();
    edtPhoneNumber->setText(m_settings.PhoneNumber);
    edtPhoneNumber->setFocus();
}

void TfrmDialUp::btnOkClick()
{
    // A refusal leaves the number handed over: a running sequence dials it next.
    ApdModemDialer->setPhoneNumber(edtPhoneNumber->text());
    guarded([this] { ApdModemDialer->dial(); });
}

void TfrmDialUp::btnAbortClick()
{
    guarded([this] { cancelRunningDial(); });
}

void TfrmDialUp::btnCancelClick()
{
    // If cancelling throws, reject is not reached and the dialog stays open.
    guarded([this] {
        cancelRunningDial();
        reject();
    });
}

void TfrmDialUp::cancelRunningDial()
{
    // Break and Cancel can be pressed with nothing dialling; there is then nothing to cancel.
    if (ApdModemDialer->isDialing())
        ApdModemDialer->cancel();
}

// The text goes first because on Connect the next step closes the dialog.
void TfrmDialUp::ApdModemDialerProgress(DialerEvent event, int value)
{
    showProgress(event, value);
    if (event == DialerEvent::Connect)
        ApdModemDialerConnect();
}

// The number reaches the settings before the save. The save has a guarded of its own, so a failed
// write does not keep the main window from switching to Hang Up or the dialog from closing.
void TfrmDialUp::ApdModemDialerConnect()
{
    m_settings.PhoneNumber = edtPhoneNumber->text();
    guarded([this] { SaveSettings(m_settings); }); // reported; the connection goes on
    if (m_onConnected)
        m_onConnected();
    accept();
}

// The value goes in where the text has %1: RetryCount with 12 gives "12 seconds before new dial
// attempt" in panel 1. Texts without %1 skip arg, which would print a warning about the missing
// place marker.
void TfrmDialUp::showProgress(DialerEvent event, int value)
{
    for (const auto& progress : kProgressTexts) {
        if (progress.event != event)
            continue;
        QString text = QString::fromLatin1(progress.text);
        if (text.contains(QLatin1String("%1")))
            text = text.arg(value);
        m_panels[progress.panel]->setText(text);
    }
}

#include "param.h"

#include "application.h"
#include "colours.h"
#include "displayformat.h"
#include "formscale.h"
#include "messagedlg.h"
#include "settings.h"

#include <QApplication>
#include <QComboBox>
#include <QFocusEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTabWidget>
#include <QToolButton>
#include <algorithm>
#include <utility>

namespace {

constexpr QSize kClientSize{484, 407};

const QStringList kPorts = {QStringLiteral("COM1"), QStringLiteral("COM2"), QStringLiteral("COM3"),
                            QStringLiteral("COM4")};

// The Screen page's rows: "Line n:", caption edit, format edit, one below the other.
constexpr int kFirstRowTop = 16;
constexpr int kRowPitch = 33;
constexpr QRect kLineLabel{10, 3, 76, 24};
constexpr QRect kCaptionEdit{88, 0, 200, 28};
constexpr QRect kFormatEdit{298, 0, 140, 28};
constexpr QRect kScreenBox{8, 34, 448, 222};

// The Dim page's level rows, in the group box under their radio button.
struct LevelRow {
    QLabel* TfrmParam::*label;
    const char* labelName;
    const char* caption;
    QComboBox* TfrmParam::*combo;
    const char* comboName;
    int top;
};

constexpr std::array<LevelRow, 3> kLevelRows = {{
    {&TfrmParam::lblInDay, "lblInDay", "Day:", &TfrmParam::cboInDay, "cboInDay", 54},
    {&TfrmParam::lblInNight, "lblInNight", "Night:", &TfrmParam::cboInNight, "cboInNight", 92},
    {&TfrmParam::lblFixed, "lblFixed", "Fixed:", &TfrmParam::cboFixed, "cboFixed", 174},
}};

enum LevelRowIndex { kDayRow, kNightRow, kFixedRow };

// Which list shows which index of the settings.
struct IndexBinding {
    QComboBox* TfrmParam::*combo;
    qint32 ConsoleSettings::*index;
};

constexpr std::array<IndexBinding, 5> kIndexBindings = {{
    {&TfrmParam::cboPort, &ConsoleSettings::PortIndex},
    {&TfrmParam::cboSpeed, &ConsoleSettings::SpeedIndex},
    {&TfrmParam::cboInDay, &ConsoleSettings::DayLevel},
    {&TfrmParam::cboInNight, &ConsoleSettings::NightLevel},
    {&TfrmParam::cboFixed, &ConsoleSettings::FixedLevel},
}};

QLabel* createLabel(QWidget* parent, const QString& name, const QString& caption, const QRect& geometry,
                    QWidget* buddy)
{
    auto* label = new QLabel(caption, parent);
    label->setObjectName(name);
    label->setGeometry(geometry);
    label->setBuddy(buddy);
    return label;
}

QComboBox* createList(QWidget* parent, const char* name, const QStringList& items, const QRect& geometry)
{
    auto* combo = new QComboBox(parent);
    combo->setObjectName(QLatin1String(name));
    combo->setGeometry(geometry);
    combo->addItems(items);
    return combo;
}

// The settings file keeps 199 characters of a caption or format; the edits stop
// there, so what the operator sees is what the console shows after a restart.
constexpr int kStoredTextLimit = Utility::kIniLongestValue;

QLineEdit* createEdit(QWidget* parent, const QString& name, const QRect& geometry)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(name);
    edit->setGeometry(geometry);
    edit->setMaxLength(kStoredTextLimit);
    return edit;
}

QWidget* createPage(QTabWidget* pages, const char* name, const char* caption)
{
    auto* page = new QWidget;
    page->setObjectName(QLatin1String(name));
    pages->addTab(page, QLatin1String(caption));
    return page;
}

QStringList speedItems()
{
    QStringList items;
    for (qint32 rate : BaudRates)
        items << QStringLiteral("%1 bps").arg(rate);
    return items;
}

QStringList levelItems()
{
    QStringList items;
    for (const char* level : DimLevels)
        items << QLatin1String(level);
    return items;
}

bool formatPasses(const QString& format)
{
    try {
        CheckDisplayFormat(format);
        return true;
    } catch (const EMaskError&) {
        return false;
    }
}

// The three send buttons: what each asks and which job it raises on Yes.
struct SendButton {
    QToolButton* TfrmParam::*button;
    QWidget* TfrmParam::*page;
    const char* name;
    const char* caption;
    const char* question;
    SignJob job;
    void (TfrmParam::*click)();
    QRect geometry;
};

constexpr std::array<SendButton, 3> kSendButtons = {{
    {&TfrmParam::spdUpload, &TfrmParam::tsScreen, "spdUpload", "Upload System Data",
     "Are you sure to upload system data?", SignJob::sjUploadSystemData, &TfrmParam::spdUploadClick,
     QRect(20, 264, 200, 34)},
    {&TfrmParam::spdDownload, &TfrmParam::tsScreen, "spdDownload", "Download Format",
     "Are you sure to download format data?", SignJob::sjDownloadFormats, &TfrmParam::spdDownloadClick,
     QRect(246, 264, 200, 34)},
    {&TfrmParam::spdSendDim, &TfrmParam::tsDim, "spdSendDim", "Send Dimming Data",
     "Are you sure to send dimming data?", SignJob::sjSendDimming, &TfrmParam::spdSendDimClick,
     QRect(113, 252, 240, 34)},
}};

enum SendButtonIndex { kUpload, kDownload, kSendDim };

} // namespace

TfrmParam::TfrmParam(QWidget* parent)
    : FixedDialog({"frmParam", "System Parameters Setup", kDialogBorder,
                   pixelFont(QStringLiteral("System"), 16, true), kClientSize},
                  parent)
{

    PageControl = new QTabWidget(this);
    PageControl->setObjectName(QStringLiteral("PageControl"));
    PageControl->setGeometry(8, 8, 468, 344);
    createSerialPortPage();
    createScreenPage();
    createDimPage();
    createButtons();
    PageControl->setCurrentWidget(tsScreen);

    // Every control reports to the dialog, so that a faulty format edit can keep
    // the focus whichever control tries to take it.
    for (QWidget* child : findChildren<QWidget*>())
        child->installEventFilter(this);
}

void TfrmParam::createSerialPortPage()
{
    tsSerialPort = createPage(PageControl, "tsSerialPort", "Serial Port");
    cboPort = createList(tsSerialPort, "cboPort", kPorts, QRect(200, 46, 180, 30));
    lblPort = createLabel(tsSerialPort, QStringLiteral("lblPort"), QStringLiteral("Serial P&ort:"),
                          QRect(60, 49, 130, 24), cboPort);
    cboSpeed = createList(tsSerialPort, "cboSpeed", speedItems(), QRect(200, 96, 180, 30));
    lblSpeed = createLabel(tsSerialPort, QStringLiteral("lblSpeed"), QStringLiteral("S&peed:"),
                           QRect(60, 99, 130, 24), cboSpeed);
}

void TfrmParam::createScreenPage()
{
    tsScreen = createPage(PageControl, "tsScreen", "Screen");
    auto* box = new QGroupBox(tsScreen);
    box->setObjectName(QStringLiteral("grpLines"));
    box->setGeometry(kScreenBox);

    // Created row by row so that the keyboard runs caption 1, format 1, caption 2, ...
    for (int row = 0; row < kLineCount; ++row) {
        const int n = row + 1;
        const QPoint rowOffset(0, kFirstRowTop + row * kRowPitch);
        edtCap[row] = createEdit(box, QStringLiteral("edtCap%1").arg(n), kCaptionEdit.translated(rowOffset));
        edtMask[row] = createEdit(box, QStringLiteral("edtMask%1").arg(n), kFormatEdit.translated(rowOffset));
        lblLine[row] =
            createLabel(box, QStringLiteral("lblLine%1").arg(n), QStringLiteral("Line &%1:").arg(n),
                        kLineLabel.translated(rowOffset), edtCap[row]);
    }

    const QPoint boxOffset = kScreenBox.topLeft();
    lblCaptionHeading =
        createLabel(tsScreen, QStringLiteral("Label2"), QStringLiteral("Ca&ption"),
                    QRect(kCaptionEdit.left() + boxOffset.x(), 8, kCaptionEdit.width(), 24), edtCap[0]);
    lblFormatHeading =
        createLabel(tsScreen, QStringLiteral("Label3"), QStringLiteral("&Format"),
                    QRect(kFormatEdit.left() + boxOffset.x(), 8, kFormatEdit.width(), 24), edtMask[0]);
    for (QLabel* heading : {lblCaptionHeading, lblFormatHeading}) {
        heading->setAlignment(Qt::AlignCenter);
        setTextColour(heading, Qt::blue);
        setBackgroundColour(heading, QColor(192, 192, 192));
    }

    spdUpload = createSendButton(kUpload);
    spdDownload = createSendButton(kDownload);
}

void TfrmParam::createDimPage()
{
    tsDim = createPage(PageControl, "tsDim", "Dim");
    auto* box = new QGroupBox(tsDim);
    box->setObjectName(QStringLiteral("grpDim"));
    box->setGeometry(40, 12, 386, 226);

    // Radio buttons and level rows in their visual (and keyboard) order.
    rdoAuto = new QRadioButton(QStringLiteral("Dim by photo Sensor"), box);
    rdoAuto->setObjectName(QStringLiteral("rdoAuto"));
    rdoAuto->setGeometry(16, 20, 300, 26);
    createLevelRow(box, kDayRow);
    createLevelRow(box, kNightRow);
    rdoManual = new QRadioButton(QStringLiteral("Manual dim level"), box);
    rdoManual->setObjectName(QStringLiteral("rdoManual"));
    rdoManual->setGeometry(16, 140, 300, 26);
    createLevelRow(box, kFixedRow);

    spdSendDim = createSendButton(kSendDim);
}

void TfrmParam::createLevelRow(QWidget* box, int index)
{
    const LevelRow& row = kLevelRows[index];
    this->*row.combo = createList(box, row.comboName, levelItems(), QRect(130, row.top, 140, 30));
    this->*row.label = createLabel(box, QLatin1String(row.labelName), QLatin1String(row.caption),
                                   QRect(50, row.top + 3, 76, 24), this->*row.combo);
}

void TfrmParam::createButtons()
{
    btnSave = new QPushButton(QStringLiteral("&Ok"), this);
    btnSave->setObjectName(QStringLiteral("btnSave"));
    btnSave->setGeometry(130, 362, 100, 34);
    btnSave->setDefault(true);
    connect(btnSave, &QPushButton::clicked, this, &QDialog::accept);

    btnCancel = new QPushButton(QStringLiteral("&Cancel"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setGeometry(254, 362, 100, 34);
    // Esc is the dialog's own reject, which is what this button does.
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

QToolButton* TfrmParam::createSendButton(int index)
{
    const SendButton& send = kSendButtons[index];
    auto* button = new QToolButton(this->*send.page);
    button->setObjectName(QLatin1String(send.name));
    button->setText(QLatin1String(send.caption));
    button->setGeometry(send.geometry);
    // A speed button never takes the focus, so pressing one runs no format check.
    button->setFocusPolicy(Qt::NoFocus);
    connect(button, &QToolButton::clicked, this, send.click);
    return button;
}

std::optional<TfrmParam::Choice> TfrmParam::execute(const ConsoleSettings& settings)
{
    m_settings = settings;
    m_job.reset();
    fillControls();
    if (exec() != QDialog::Accepted)
        return std::nullopt;
    readBackControls();
    return Choice{m_settings, m_job};
}

void TfrmParam::showPage(QWidget* page)
{
    PageControl->setCurrentWidget(page);
}

void TfrmParam::fillControls()
{
    // An index outside its list leaves the list without a selection.
    for (const IndexBinding& binding : kIndexBindings)
        (this->*binding.combo)->setCurrentIndex(m_settings.*binding.index);
    for (int row = 0; row < kLineCount; ++row)
        edtCap[row]->setText(m_settings.Captions[row]);
    for (int row = 0; row < kLineCount; ++row)
        edtMask[row]->setText(m_settings.Formats[row]);
    rdoAuto->setChecked(m_settings.ManualDim == 0);
    rdoManual->setChecked(m_settings.ManualDim != 0);
}

void TfrmParam::readBackControls()
{
    // A list left without a selection (its stored index was outside the list)
    // keeps the stored value: the operator did not choose anything there, and a
    // -1 in the file would lose a hand-edited setting.
    for (const IndexBinding& binding : kIndexBindings) {
        const int chosen = (this->*binding.combo)->currentIndex();
        if (chosen >= 0)
            m_settings.*binding.index = chosen;
    }
    for (int row = 0; row < kLineCount; ++row) {
        m_settings.Captions[row] = edtCap[row]->text();
        m_settings.Formats[row] = edtMask[row]->text();
    }
    m_settings.ManualDim = rdoAuto->isChecked() ? 0 : 1;
}

void TfrmParam::spdUploadClick()
{
    sendClick(kUpload);
}

void TfrmParam::spdDownloadClick()
{
    sendClick(kDownload);
}

void TfrmParam::spdSendDimClick()
{
    sendClick(kSendDim);
}

void TfrmParam::sendClick(int index)
{
    const SendButton& send = kSendButtons[index];
    if (messageDlg(QLatin1String(send.question), MsgDlgType::Information, mbYes | mbNo) != mrYes)
        return;
    // The caller raises the job after taking the settings confirmed here, so the
    // job runs with them at a later tick.
    m_job = send.job;
    accept();
}

void TfrmParam::checkFormatEdit(QLineEdit* edit)
{
    try {
        CheckDisplayFormat(edit->text());
    } catch (const EMaskError&) {
        PageControl->setCurrentWidget(tsScreen);
        edit->setFocus(Qt::OtherFocusReason);
        throw;
    }
}

QLineEdit* TfrmParam::formatEditWithFocus() const
{
    QWidget* focus = QApplication::focusWidget();
    const auto found = std::find(edtMask.begin(), edtMask.end(), focus);
    return found != edtMask.end() ? *found : nullptr;
}

bool TfrmParam::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::FocusOut:
        if (std::find(edtMask.begin(), edtMask.end(), watched) != edtMask.end())
            formatEditLeft(static_cast<QLineEdit*>(watched), static_cast<QFocusEvent*>(event)->reason());
        break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        // The press whose focus change was refused must not go on to click.
        if (std::exchange(m_swallowNextPress, false))
            return true;
        break;
    case QEvent::Shortcut:
        // An accelerator would move the focus and act at once (a button clicks
        // right after taking the focus), so the check runs before it.
        if (QLineEdit* edit = formatEditWithFocus();
            edit && watched != edit && !m_formatReportPending && !formatPasses(edit->text())) {
            queueFormatReport(edit);
            return true;
        }
        break;
    default:
        break;
    }
    return FixedDialog::eventFilter(watched, event);
}

void TfrmParam::formatEditLeft(QLineEdit* edit, Qt::FocusReason reason)
{
    // Only a move to another control of this dialog counts: the error box itself,
    // a list's popup or another window taking the focus leaves the edit alone.
    if (m_formatReportPending || reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason)
        return;
    QWidget* next = QApplication::focusWidget();
    if (!next || next == edit || !isAncestorOf(next) || formatPasses(edit->text()))
        return;
    m_swallowNextPress = reason == Qt::MouseFocusReason;
    queueFormatReport(edit);
}

// Reported once the focus change or accelerator has run its course, not in the
// middle of it.
void TfrmParam::queueFormatReport(QLineEdit* edit)
{
    m_formatReportPending = true;
    QMetaObject::invokeMethod(
        this, [this, edit] { reportFormatError(edit); }, Qt::QueuedConnection);
}

void TfrmParam::reportFormatError(QLineEdit* edit)
{
    m_swallowNextPress = false;
    if (isVisible())
        guarded([this, edit] { checkFormatEdit(edit); });
    m_formatReportPending = false;
}

void TfrmParam::showEvent(QShowEvent* event)
{
    FixedDialog::showEvent(event); // centred on the screen
    // The pictures are read when first needed, not while the console starts.
    if (btnSave->icon().isNull()) {
        btnSave->setIcon(style()->standardIcon(QStyle::SP_DialogOkButton));
        btnCancel->setIcon(style()->standardIcon(QStyle::SP_DialogCancelButton));
    }
}

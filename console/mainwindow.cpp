#include "mainwindow.h"

#include "about.h"
#include "application.h"
#include "comport.h"
#include "dialup.h"
#include "exception.h"
#include "maskedit.h"
#include "messagedlg.h"
#include "modem.h"
#include "param.h"
#include "screencentre.h"
#include "selid.h"
#include "settings.h"
#include "signtest.h"
#include "displayformat.h"
#include "exception.h"
#include "utility.h"
#include "windirs.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QTimer>
#include <QToolButton>

// ---------------------------------------------------------------- start-up

void TfrmMain::setVisible(bool visible)
{
    // The Sign ID is asked before the main window appears.
    if (visible && !m_shownOnce) {
        m_shownOnce = true;
        guarded([this] { FormShow(); });
        buildControlsOnce();
        adjustSize();
        centreOnScreen(this);
    }
    QMainWindow::setVisible(visible);
    if (visible && !m_activatedOnce)
        QMetaObject::invokeMethod(
            this, [this] { guarded([this] { FormActivate(); }); }, Qt::QueuedConnection);
}

bool TfrmMain::event(QEvent* event)
{
    if (event->type() == QEvent::WindowActivate && !m_activatedOnce)
        QMetaObject::invokeMethod(
            this, [this] { guarded([this] { FormActivate(); }); }, Qt::QueuedConnection);
    return QMainWindow::event(event);
}

void TfrmMain::FormShow()
{
    if (!m_dialogs.frmSelID)
        return;
    const int signId = m_dialogs.frmSelID->execute();
    buildControlsOnce();
    cboID->setCurrentIndex(signId);
}

void TfrmMain::FormActivate()
{
    if (m_activatedOnce)
        return;
    m_activatedOnce = true;
    m_settings.WindowsDirectory = WinDirs::windowsDirectory();
    try {
        LoadSettings(m_settings); // a bad PORT or SPEED ends the start-up work here
    } catch (const ESaveError& error) {
        showException(error); // the file could not be created; the console goes on with what it read
    }
    ApplyDisplayFields();
    m_rs485 = ReadLineRs485(m_settings);
    setUpSerialLine();
    spdDial->setEnabled(true);
    spdHangUp->setEnabled(false);
    m_scheduler.reset();
    if (messageDlg(QStringLiteral("Do you wanna upload system data now?"), MsgDlgType::Information,
                   mbYes | mbNo)
        == mrYes)
        m_scheduler.raise(SignJob::sjUploadSystemData);
    tmrJob->start();
}

void TfrmMain::setUpSerialLine()
{
    withPortSetupWarning([this] {
        applyPortNumberAndSpeed();
        ApdComPortS->setRs485(m_rs485);
        ApdComPortS->setOpen(true);
        ApdModemS->setActive(true);
    });
    if (m_rs485 && !ApdComPortS->rs485Problem().isEmpty())
        messageDlg(
            QStringLiteral("RS485=1 in the [Line] section of ZARN.INI: %1.").arg(ApdComPortS->rs485Problem()),
            MsgDlgType::Information, mbOK);
}

void TfrmMain::applyPortNumberAndSpeed()
{
    // A hand-edited PORT may be the largest index there is; its COM number is
    // past every device and fails to open like any missing port.
    ApdComPortS->setComNumber(qint64(m_settings.PortIndex) + 1);
    ApdComPortS->setBaud(baudRateFor(m_settings.SpeedIndex));
}

// Any refusal of the port stops the set-up at that step; the console goes on.
// The port's own words (which COM port, which device, why) go below the warning.
void TfrmMain::withPortSetupWarning(const std::function<void()>& setUp)
{
    QString cause;
    try {
        setUp();
        return;
    } catch (const Exception& error) {
        cause = error.message() + u'.';
    } catch (...) { }
    messageDlg(QStringLiteral("Serial Port setup error!"), MsgDlgType::Warning, mbOK, cause);
}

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
    // The clock runs from the start; its status bar comes with the controls,
    // which show the time as soon as they are built.
    if (!m_controlsBuilt)
        return;
    m_statusPanels[0]->setText(Utility::CurrentDateText());
    m_statusPanels[1]->setText(Utility::CurrentTimeText());
}

QString TfrmMain::statusPanelText(int index) const
{
    return m_statusPanels.at(index)->text();
}

// ---------------------------------------------------------------- closing

void TfrmMain::Exit1Click()
{
    close();
}

void TfrmMain::closeEvent(QCloseEvent* event)
{
    if (FormCloseQuery())
        event->accept();
    else
        event->ignore();
}

bool TfrmMain::FormCloseQuery()
{
    return messageDlg(QStringLiteral("Are you sure to quit ZARN\uFF1F"), MsgDlgType::Warning, mbOK | mbCancel)
           == mrOk;
}

// ---------------------------------------------------------------- commands

void TfrmMain::spdSendClick()
{
    m_scheduler.raise(SignJob::sjSendValues);
}

void TfrmMain::spdUploadClick()
{
    if (messageDlg(QStringLiteral("Are you sure to upload system data?"), MsgDlgType::Information,
                   mbYes | mbNo)
        == mrYes)
        m_scheduler.raise(SignJob::sjUploadSystemData);
}

void TfrmMain::DisplaySelfTest1Click()
{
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
    ApdModemS->hangUp(); // an error leaves both buttons as they are
    spdDial->setEnabled(true);
    spdHangUp->setEnabled(false);
}

// The buttons swapped when the command went out; a modem that did not confirm
// it may still hold the call, so Hang Up is offered again.
void TfrmMain::ApdModemSHangUpEnded(HangUpEnd end, const QByteArray& answer)
{
    if (end == HangUpEnd::Confirmed)
        return;
    callConnected();
    messageDlg(QStringLiteral("Hang up failed!"), MsgDlgType::Warning, mbOK,
               hangUpFailureText(end, answer)
                   + QStringLiteral("\nThe call may still stand: press Hang Up again."));
}

void TfrmMain::callConnected()
{
    spdDial->setEnabled(false);
    spdHangUp->setEnabled(true);
}

void TfrmMain::spdDimClick()
{
    if (m_dialogs.frmParam)
        m_dialogs.frmParam->showPage(m_dialogs.frmParam->tsDim);
    ParametersSetup1Click();
}

void TfrmMain::ParametersSetup1Click()
{
    if (!m_dialogs.frmParam)
        return;
    const std::optional<TfrmParam::Choice> choice = m_dialogs.frmParam->execute(m_settings);
    if (!choice)
        return;
    m_settings = choice->settings;
    // The new settings take hold before any box can run the event loop: the job
    // tick may send meanwhile, and must use the new masks on the new port.
    ApplyDisplayFields();
    withPortSetupWarning([this] { applyPortNumberAndSpeed(); });
    if (choice->job)
        m_scheduler.raise(*choice->job);
    guarded([this] { SaveSettings(m_settings); }); // a failed save is reported; the new values still apply
}

#pragma once

#include "firstuse.h"
#include "formscale.h"
#include "protocol.h"
#include "scheduler.h"
#include "settings.h"
#include "signsession.h"

#include <QMainWindow>
#include <array>
#include <functional>
#include <memory>

class AuditLog;
class ComPort;
class ComPortSignPort;
class Modem;
enum class HangUpEnd;
class MaskEdit;
class QComboBox;
class QLabel;
class QTimer;
class QToolButton;
class QAction;
class TfrmParam;
class TfrmAbout;
class TfrmDialUp;
class TfrmSelID;
class TfrmSignTest;

// The console's main window (form frmMain): Sign ID list, the six value lines, the command
// buttons, the status bar clock, and the job scheduler's tick; what goes on the
// line goes through the sign session (SignSession), which also keeps the audit log.
// mainwindowlayout.cpp builds its controls, mainwindowjobs.cpp runs the jobs and
// takes the sign's reply, mainwindow.cpp holds start-up, commands and closing.
class TfrmMain : public QMainWindow {
    Q_OBJECT
public:
    // Built at once, at the given scale, measured before (measureScale) so that
    // every control is made at its final size and font.
    explicit TfrmMain(const FormScale& scale, QWidget* parent = nullptr);
    // The console's own start: the window, its timers and serial components now,
    // its controls, menu and status bar (at the scale measured then) only when it
    // is first shown, after the Sign ID dialog. Nobody sees them before, and the
    // Sign ID dialog, the console's first window, need not wait for them.
    struct BuildWhenShown { };
    explicit TfrmMain(BuildWhenShown, QWidget* parent = nullptr);
    static FormScale measureScale();
    ~TfrmMain() override;

    // The dialogs come after the main window, each made when it is first opened.
    struct Dialogs {
        MadeOnFirstUse<TfrmParam> frmParam;
        MadeOnFirstUse<TfrmAbout> frmAbout;
        MadeOnFirstUse<TfrmDialUp> frmDialUp;
        MadeOnFirstUse<TfrmSelID> frmSelID;
        MadeOnFirstUse<TfrmSignTest> frmSignTest;
    };
    void setDialogs(const Dialogs& dialogs) { m_dialogs = dialogs; }

    ConsoleSettings& settings() { return m_settings; }
    JobScheduler& scheduler() { return m_scheduler; }
    ComPort* comPort() const { return ApdComPortS; }
    Modem* modem() const { return ApdModemS; }

    void ApplyDisplayFields();
    void ResetReplyWait();

    // Event handlers, public so that tests can drive them as the timers and
    // buttons do.
    void FormShow();
    void FormActivate();
    void tmrTimeTimer();
    void tmrJobTimer();
    void tmrPortTimeoutTimer();
    void ApdComPortSTriggerAvail(quint16 count);
    void spdSendClick();
    void spdUploadClick();
    void spdDialClick();
    void spdHangUpClick();
    void ApdModemSHangUpEnded(HangUpEnd end, const QByteArray& answer);
    void spdDimClick();
    void ParametersSetup1Click();
    void DisplaySelfTest1Click();
    void About1Click();
    void Exit1Click();

    // Called by the dial-up dialog once a call stands.
    void callConnected();

    // How long a job waits before it writes; the sign needs the gap.
    void setSendPause(int ms);
    SignSession& session() const { return *m_session; }
    QString statusPanelText(int index) const;

protected:
    void setVisible(bool visible) override;
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void buildControls(const FormScale& scale);
    void buildControlsOnce();
    void buildSignIdBar();
    void buildValuePanel();
    void buildButtonBar();
    void buildStatusBar();
    void buildMenu();
    void buildTimers();
    void buildSession();

    bool FormCloseQuery();
    void setUpSerialLine();
    void applyPortNumberAndSpeed();
    void withPortSetupWarning(const std::function<void()>& setUp);
    void runJob(SignJob job);
    void runUploadSystemData();
    void runSendJob(SignJob job);
    void runSelfTest();
    JobRequest jobRequest(SignJob job) const;
    void writeAfterPause(SignJob job);
    void writeAfterPause(SignJob job, const JobRequest& request);
    void showWaitPanel();
    void recoverFromFailedJob(SignJob job);
    void takeReply();
    LineTexts currentValues() const;
    LineTexts currentFormats() const;
    MaskEdit* lineEdit(int line) const;
    QLabel* lineLabel(int line) const;

    ConsoleSettings m_settings;
    JobScheduler m_scheduler;
    Dialogs m_dialogs;
    FormScale m_scale{0, 0}; // as designed, until the controls are built
    bool m_controlsBuilt = false;
    bool m_shownOnce = false;
    bool m_activatedOnce = false;
    bool m_rs485 = false; // RS485=1 in [Line]: the line echoes what we send
    std::unique_ptr<AuditLog> m_auditLog;
    ComPortSignPort* m_signPort = nullptr;
    SignSession* m_session = nullptr;

public:
    // Controls and components, named as the form knows them.
    QComboBox* cboID = nullptr;
    QLabel* palWait = nullptr;
    QToolButton* spdDial = nullptr;
    QToolButton* spdHangUp = nullptr;
    QToolButton* spdSend = nullptr;
    QToolButton* spdDim = nullptr;
    QToolButton* spdUpload = nullptr;
    QToolButton* spdExit = nullptr; // objectName "SpeedButton1"
    QTimer* tmrTime = nullptr;
    QTimer* tmrJob = nullptr;
    QTimer* tmrPortTimeout = nullptr;
    ComPort* ApdComPortS = nullptr;
    Modem* ApdModemS = nullptr;
    QAction* ParametersSetup1 = nullptr;
    QAction* DisplaySelfTest1 = nullptr;
    QAction* Exit1 = nullptr;
    QAction* About1 = nullptr;

private:
    std::array<QLabel*, 3> m_statusPanels{};
};

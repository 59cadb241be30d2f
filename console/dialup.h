#pragma once

#include "fixeddialog.h"
#include "settings.h"

#include <functional>

class Modem;
class ModemDialer;
class QLabel;
class QLineEdit;
class QPushButton;
class QStatusBar;
enum class DialerEvent;

// The form frmDialUp, "Dialing...": dials a phone number through the main
// window's modem and shows how each attempt goes. On a connection it keeps the
// number in the settings, saves them and lets the main window know (onConnected).
// Controls keep the form's names as objectName; btnCancel is "Button1".
class TfrmDialUp : public FixedDialog {
    Q_OBJECT
public:
    TfrmDialUp(Modem* modem, ConsoleSettings& settings, std::function<void()> onConnected,
               QWidget* parent = nullptr);

    // The status bar panel's text: 0 "Status", 1 progress, 2 dial count.
    QString panelText(int panel) const;

    QLabel* Label1 = nullptr;
    QLineEdit* edtPhoneNumber = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnAbort = nullptr;
    QPushButton* btnCancel = nullptr;
    QStatusBar* StatusBar = nullptr;
    ModemDialer* ApdModemDialer = nullptr;

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void createControls();
    void createStatusBar();
    void FormActivate();
    void btnOkClick();
    void btnAbortClick();
    void btnCancelClick();
    void cancelRunningDial();

    // The dialer's one progress event: the text from the table, and for Connect
    // the connection steps.
    void ApdModemDialerProgress(DialerEvent event, int value);
    void showProgress(DialerEvent event, int value);
    void ApdModemDialerConnect();

    ConsoleSettings& m_settings;
    std::function<void()> m_onConnected;
    QLabel* m_panels[3] = {};
};

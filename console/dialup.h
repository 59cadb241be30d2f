#pragma once

#include "settings.h"

#include <QDialog>
#include <functional>

class Modem;
class ModemDialer;
class QLabel;
class QLineEdit;
class QPushButton;
class QStatusBar;
enum class DialerEvent;

// "Dialing...": dials a phone number through the main window's modem and shows
// how each attempt goes. On a connection it keeps the number in the settings,
// saves them and lets the main window know (onConnected).
class TfrmDialUp : public QDialog {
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
    QPushButton* Button1 = nullptr;
    QStatusBar* StatusBar = nullptr;
    ModemDialer* ApdModemDialer = nullptr;

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void createControls();
    void createStatusBar();
    void connectDialer();
    void FormActivate();
    void btnOkClick();
    void btnAbortClick();
    void btnCancelClick();
    void cancelRunningDial();

    void ApdModemDialerDialStart();
    void ApdModemDialerDialCount(quint16 Remaining);
    void ApdModemDialerConnect();
    void ApdModemDialerGotLineSpeed(qint32 Speed);
    void ApdModemDialerBusy();
    void ApdModemDialerVoice();
    void ApdModemDialerNoCarrier();
    void ApdModemDialerNoDialTone();
    void ApdModemDialerError();
    void ApdModemDialerRetryStart();
    void ApdModemDialerRetryCount(quint16 Remaining);
    void ApdModemDialerRetryEnd();
    void ApdModemDialerTooManyTries();
    void showProgress(DialerEvent event, qint32 value = 0);

    ConsoleSettings& m_settings;
    std::function<void()> m_onConnected;
    QLabel* m_panels[3] = {};
};

#pragma once

#include "protocol.h"

#include <QDialog>
#include <array>

struct ConsoleSettings;
class JobScheduler;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QToolButton;

// "System Parameters Setup": serial port and speed, the six captions and Display
// formats, the dimming choice, and three sign jobs to ask for. The dialog holds
// no settings of its own: every opening fills it from the settings, and only OK
// (or a send button answered Yes) copies it back.
class TfrmParam : public QDialog {
    Q_OBJECT
public:
    TfrmParam(ConsoleSettings& settings, JobScheduler& scheduler, QWidget* parent = nullptr);

    // Fills the controls from the settings (all but the active page), shows the
    // dialog modally and on OK copies the controls back into the settings.
    // Returns QDialog::Accepted or QDialog::Rejected.
    int execute();
    // The page the next opening shows (the pages remember the last one shown).
    void showPage(QWidget* page);

    // The three send buttons: ask, raise the job, close as OK.
    void spdUploadClick();
    void spdDownloadClick();
    void spdSendDimClick();
    // The format check of a format edit being left; on failure the focus goes
    // back into the edit and EMaskError propagates.
    void edtMask1Exit(QLineEdit* edit);

    QTabWidget* PageControl = nullptr;
    QWidget* tsSerialPort = nullptr;
    QWidget* tsScreen = nullptr;
    QWidget* tsDim = nullptr;

    QLabel* lblPort = nullptr;
    QComboBox* cboPort = nullptr;
    QLabel* lblSpeed = nullptr;
    QComboBox* cboSpeed = nullptr;

    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    std::array<QLabel*, 6> lblLine{};
    std::array<QLineEdit*, 6> edtCap{};
    std::array<QLineEdit*, 6> edtMask{};
    QToolButton* spdUpload = nullptr;
    QToolButton* spdDownload = nullptr;

    QRadioButton* rdoAuto = nullptr;
    QLabel* lblInDay = nullptr;
    QComboBox* cboInDay = nullptr;
    QLabel* lblInNight = nullptr;
    QComboBox* cboInNight = nullptr;
    QRadioButton* rdoManual = nullptr;
    QLabel* lblFixed = nullptr;
    QComboBox* cboFixed = nullptr;
    QToolButton* spdSendDim = nullptr;

    QPushButton* btnSave = nullptr;
    QPushButton* btnCancel = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void createSerialPortPage();
    void createScreenPage();
    void createDimPage();
    void createButtons();
    void createLevelRow(QWidget* box, int row);
    QToolButton* createSendButton(int button);
    void sendClick(int button);

    void fillControls();
    void readBackControls();

    QLineEdit* formatEditWithFocus() const;
    void formatEditLeft(QLineEdit* edit, Qt::FocusReason reason);
    void queueFormatReport(QLineEdit* edit);
    void reportFormatError(QLineEdit* edit);

    ConsoleSettings& m_settings;
    JobScheduler& m_scheduler;
    // A format check that failed is reported once the focus change that caused
    // it has run its course; until then no other check starts.
    bool m_formatReportPending = false;
    // The mouse press that tried to take the focus from a faulty format edit.
    bool m_swallowNextPress = false;
};

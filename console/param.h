#pragma once

#include "protocol.h"
#include "settings.h"

#include <QDialog>
#include <array>
#include <optional>

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QToolButton;

// "System Parameters Setup": serial port and speed, the six captions and Display
// formats, the dimming choice, and three sign jobs to ask for. The dialog keeps
// nothing between openings: every opening is filled from the settings it is
// given, and only OK (or a send button answered Yes) hands settings back.
class TfrmParam : public QDialog {
    Q_OBJECT
public:
    explicit TfrmParam(QWidget* parent = nullptr);

    // What the operator chose: the settings as the dialog left them, and the job
    // of the send button pressed (none for OK).
    struct Choice {
        ConsoleSettings settings;
        std::optional<SignJob> job;
    };

    // Fills the controls from settings (all but the active page), shows the
    // dialog modally and hands back the choice; nothing on Cancel.
    std::optional<Choice> execute(const ConsoleSettings& settings);
    // The page the next opening shows (the pages remember the last one shown).
    void showPage(QWidget* page);

    // The three send buttons: ask, note the job, close as OK.
    void spdUploadClick();
    void spdDownloadClick();
    void spdSendDimClick();
    // edtMask1Exit: the format check of any of the six format edits being left;
    // on failure the focus goes back into the edit and EMaskError propagates.
    void checkFormatEdit(QLineEdit* edit);

    QTabWidget* PageControl = nullptr;
    QWidget* tsSerialPort = nullptr;
    QWidget* tsScreen = nullptr;
    QWidget* tsDim = nullptr;

    QLabel* lblPort = nullptr;
    QComboBox* cboPort = nullptr;
    QLabel* lblSpeed = nullptr;
    QComboBox* cboSpeed = nullptr;

    QLabel* lblCaptionHeading = nullptr; // Label2
    QLabel* lblFormatHeading = nullptr;  // Label3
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
    QPushButton* btnCancel = nullptr; // Button1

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

    ConsoleSettings m_settings;
    std::optional<SignJob> m_job;
    // A format check that failed is reported once the focus change that caused
    // it has run its course; until then no other check starts.
    bool m_formatReportPending = false;
    // The mouse press that tried to take the focus from a faulty format edit.
    bool m_swallowNextPress = false;
};

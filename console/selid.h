#pragma once

#include "fixeddialog.h"

class QComboBox;

// Asks which sign to talk to, once at start-up (form frmSelID).
class TfrmSelID : public FixedDialog {
    Q_OBJECT
public:
    explicit TfrmSelID(QWidget* parent = nullptr);

    // Shows the dialog modally; returns the chosen Sign ID, 0..99, never none.
    int execute();

    QComboBox* cboID = nullptr;

protected:
    void showEvent(QShowEvent* event) override;
    void done(int result) override;

private:
    void FormActivate();
    void FormClose();
};

#pragma once

#include "fixeddialog.h"

// The About box (form frmAbout).
class TfrmAbout : public FixedDialog {
    Q_OBJECT
public:
    explicit TfrmAbout(QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;
};

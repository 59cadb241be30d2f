#pragma once

#include "fixeddialog.h"

// Shown while the sign runs its self test; the operator closes it (form frmSignTest).
class TfrmSignTest : public FixedDialog {
    Q_OBJECT
public:
    explicit TfrmSignTest(QWidget* parent = nullptr);
};

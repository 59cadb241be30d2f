#pragma once

#include <QDialog>

// Shown while the sign runs its self test; the operator closes it.
class TfrmSignTest : public QDialog {
    Q_OBJECT
public:
    explicit TfrmSignTest(QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;
};

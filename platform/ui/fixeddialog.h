#pragma once

#include "screencentre.h"

#include <QDialog>
#include <QFont>
#include <QSize>

// The small dialogs' common frame: a name, a title, a border, a window font and a
// fixed client size, centred on the screen each time the dialog shows.
class QFrame;

class FixedDialog : public QDialog {
    Q_OBJECT
public:
    struct Form {
        const char* name;
        const char* title;
        Qt::WindowFlags flags;
        QFont font;
        QSize size;
        // Esc closes with OK, like Enter, instead of Cancel.
        bool escapeAccepts = false;
    };

    // A dialog border: fixed size, close box only.
    static constexpr Qt::WindowFlags kDialogBorder = Qt::Dialog | kFixedWindowBorder;

    FixedDialog(const Form& form, QWidget* parent);

protected:
    // The raised panel, "Panel1", that holds a small dialog's text and fields.
    QFrame* raisedPanel(const QRect& geometry);

    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool m_escapeAccepts;
};

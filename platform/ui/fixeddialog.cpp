/*
 * Builds a fixed-size dialog from a form description, then adjusts how it is placed and how it
 * answers Esc.
 */
#include "fixeddialog.h"

#include <QFrame>
#include <QKeyEvent>

FixedDialog::FixedDialog(const Form& form, QWidget* parent)
    : QDialog(parent), m_escapeAccepts(form.escapeAccepts)
{
    setObjectName(QString::fromLatin1(form.name));
    setWindowTitle(QString::fromLatin1(form.title));
    setWindowFlags(form.flags);
    setFont(form.font);
    setFixedSize(form.size);
}

QFrame* FixedDialog::raisedPanel(const QRect& geometry)
{
    auto* frame = new QFrame(this);
    frame->setObjectName(QStringLiteral("Panel1"));
    frame->setGeometry(geometry);
    frame->setFrameStyle(QFrame::Panel | QFrame::Raised);
    frame->setLineWidth(2);
    return frame;
}

void FixedDialog::showEvent(QShowEvent* event)
{
    // The base class may place the dialog near its parent, so centring comes after it to have the
    // last word.
    QDialog::showEvent(event);
    centreOnScreen(this);
}

void FixedDialog::keyPressEvent(QKeyEvent* event)
{
    if (m_escapeAccepts && event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        // QDialog would reject on Esc, so this returns before reaching it.
        accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

#include "fixeddialog.h"

#include "screencentre.h"

#include <QKeyEvent>

FixedDialog::FixedDialog(const Form& form, QWidget* parent) : QDialog(parent), m_escapeAccepts(form.escapeAccepts)
{
    setObjectName(QString::fromLatin1(form.name));
    setWindowTitle(QString::fromLatin1(form.title));
    setWindowFlags(form.flags);
    setFont(form.font);
    setFixedSize(form.size);
}

void FixedDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    centreOnScreen(this);
}

void FixedDialog::keyPressEvent(QKeyEvent* event)
{
    if (m_escapeAccepts && event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

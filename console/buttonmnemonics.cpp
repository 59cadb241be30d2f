/*
 * Lets Alt with a button's marked letter click that button before Qt's shortcut map acts on the
 * key. An application-wide filter meets the key first as a ShortcutOverride, which it claims, and
 * then as a KeyPress, which it turns into the click. Both steps ask buttonFor, so they agree on
 * the match.
 */
#include "buttonmnemonics.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QKeySequence>

ButtonMnemonics::ButtonMnemonics(QWidget* window, QList<QAbstractButton*> buttons)
    : QObject(window), m_window(window), m_buttons(std::move(buttons))
{
    qApp->installEventFilter(this);
}

QAbstractButton* ButtonMnemonics::buttonFor(const QEvent* event) const
{
    if (QApplication::activeWindow() != m_window)
        return nullptr;
    const auto* key = static_cast<const QKeyEvent*>(event);
    if (key->modifiers() != Qt::AltModifier)
        return nullptr;
    // A button text of "&Send" gives Alt+S, which equals Key_S joined with Alt here.
    const QKeySequence pressed(key->key() | Qt::AltModifier);
    for (QAbstractButton* button : m_buttons)
        if (button->isEnabled() && QKeySequence::mnemonic(button->text()) == pressed)
            return button;
    return nullptr;
}

bool ButtonMnemonics::eventFilter(QObject* watched, QEvent* event)
{
    // Claiming the override keeps Qt's shortcut map out of it; the key press that
    // follows is ours.
    if (event->type() == QEvent::ShortcutOverride && buttonFor(event)) {
        event->accept();
        return true;
    }
    if (event->type() == QEvent::KeyPress && watched->isWidgetType()) {
        if (QAbstractButton* button = buttonFor(event)) {
            button->click();
            return true;
        }
    }
    return false;
}

#pragma once

#include <QList>
#include <QObject>

class QAbstractButton;
class QWidget;

// The main window's speed buttons and its menu bar share marked letters ("&Send"
// and "&System", "&Hang Up" and "&Help"). Left alone, Qt sees an ambiguous
// shortcut and does nothing at all. The operator reaches for Alt+S to send far
// more often than for the menu, so while the window is active Alt with a
// button's letter presses the button; the menus stay one click or F10 away.
class ButtonMnemonics : public QObject {
    Q_OBJECT
public:
    ButtonMnemonics(QWidget* window, QList<QAbstractButton*> buttons);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QAbstractButton* buttonFor(const QEvent* event) const;

    QWidget* m_window;
    QList<QAbstractButton*> m_buttons;
};

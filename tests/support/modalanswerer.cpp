/*
 * Answers modal dialogs from a queue while the code that opened them is blocked in their event
 * loops. A 5 ms timer looks for the active modal widget and gives each new one the next queued
 * action, so actions must be queued in the order the dialogs appear. waitDone() waits until the
 * queue is empty.
 */
#include "modalanswerer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTest>

ModalAnswerer::ModalAnswerer()
{
    m_timer.setInterval(5);
    connect(&m_timer, &QTimer::timeout, this, &ModalAnswerer::poll);
    m_timer.start();
}

void ModalAnswerer::then(Action action)
{
    m_actions.push_back(std::move(action));
}

void ModalAnswerer::answer(const QString& buttonText)
{
    then([buttonText](QWidget* dialog) {
        for (auto* button : dialog->findChildren<QAbstractButton*>()) {
            if (button->text() == buttonText && button->isVisible()) {
                button->click();
                return;
            }
        }
        qWarning("ModalAnswerer: no button '%s' on '%s'", qPrintable(buttonText), qPrintable(textOf(dialog)));
    });
}

void ModalAnswerer::press(int key)
{
    then([key](QWidget* dialog) {
        QWidget* target = dialog->focusWidget() ? dialog->focusWidget() : dialog;
        QTest::keyClick(target, Qt::Key(key));
    });
}

bool ModalAnswerer::waitDone(int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!m_actions.empty() && clock.elapsed() < timeoutMs)
        QTest::qWait(5);
    // Let the last answered dialog finish closing.
    QTest::qWait(5);
    return m_actions.empty();
}

QString ModalAnswerer::textOf(QWidget* dialog)
{
    if (auto* box = qobject_cast<QMessageBox*>(dialog))
        return box->text();
    return dialog->windowTitle();
}

void ModalAnswerer::poll()
{
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) {
        // Forgets the last dialog once none is visible, so the same widget can be answered when
        // shown again.
        m_handled = nullptr;
        return;
    }
    // With an empty queue the dialog is not marked, so an action queued later still reaches it.
    if (modal == m_handled || m_actions.empty())
        return;
    m_handled = modal;
    if (qobject_cast<QMessageBox*>(modal))
        m_seen << textOf(modal);
    // Removed before it runs, since the action may open another dialog whose event loop calls
    // poll() again.
    Action action = std::move(m_actions.front());
    m_actions.pop_front();
    action(modal);
}

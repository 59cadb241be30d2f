#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <deque>
#include <functional>

// Answers modal dialogs as a user would. Each queued action runs once on the next
// modal window that appears (a message box or one of our dialogs); the texts of
// the message boxes it met are kept in seen(), in order.
class ModalAnswerer : public QObject {
    Q_OBJECT
public:
    using Action = std::function<void(QWidget* dialog)>;

    ModalAnswerer();

    // Queue a free action for the next modal window.
    void then(Action action);
    // Queue a click on the button whose text is buttonText (e.g. "是(&Y)", "確定").
    void answer(const QString& buttonText);
    // Queue a key press (e.g. Qt::Key_Escape) on the next modal window.
    void press(int key);

    // Spin the event loop until every queued action ran, or the time is up.
    bool waitDone(int timeoutMs = 5000);

    // Stops or resumes looking for dialogs (an idle measurement must not count
    // the answerer's own polling).
    void setPolling(bool on) { on ? m_timer.start() : m_timer.stop(); }

    int pendingActions() const { return int(m_actions.size()); }
    const QStringList& seen() const { return m_seen; }
    void clearSeen() { m_seen.clear(); }

    // The text of a message box (its main text), or the window title of a dialog.
    static QString textOf(QWidget* dialog);

private:
    void poll();

    std::deque<Action> m_actions;
    QStringList m_seen;
    QPointer<QWidget> m_handled;
    QTimer m_timer;
};

#pragma once

#include <QApplication>
#include <functional>

// The application object. An error that escapes an event handler reaches the
// default error report (showException) and the program goes on.
class Application : public QApplication {
    Q_OBJECT
public:
    Application(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

// Runs an event handler; an error it raises goes to the default error report.
// Use it where a handler is called outside notify() (signals, timers, lambdas).
void guarded(const std::function<void()>& handler);

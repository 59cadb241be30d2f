#include "application.h"

#include "exception.h"
#include "messagedlg.h"

namespace {

// Called from inside a catch block: shows the error being handled, whatever its
// type, so that the program can go on.
void reportHandledError()
{
    try {
        throw;
    } catch (const std::exception& error) {
        showException(error);
    } catch (...) {
        showException(Exception(QStringLiteral("Unknown error")));
    }
}

} // namespace

Application::Application(int& argc, char** argv) : QApplication(argc, argv) { }

bool Application::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        reportHandledError();
    }
    return false;
}

void guarded(const std::function<void()>& handler)
{
    try {
        handler();
    } catch (...) {
        reportHandledError();
    }
}

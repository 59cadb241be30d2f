#include "application.h"

#include "exception.h"
#include "modalanswerer.h"

#include <QTest>
#include <QTimer>
#include <stdexcept>

namespace {

// An object whose event handler fails the way a handler of ours can. Kept apart
// from widgets: an error thrown through Qt's own widget code skips that code's
// clean-ups, which the address sanitizer reports as leaks.
class FailingHandler : public QObject {
public:
    std::function<void()> fail;
    static constexpr QEvent::Type kFailEvent = QEvent::User;

protected:
    bool event(QEvent* event) override
    {
        if (event->type() == kFailEvent)
            fail();
        return QObject::event(event);
    }
};

} // namespace

class TestApplication : public QObject {
    Q_OBJECT

private slots:
    void errorInEventHandler_data();
    void errorInEventHandler();
    void guardedHandler();
};

void TestApplication::errorInEventHandler_data()
{
    QTest::addColumn<std::function<void()>>("fail");
    QTest::addColumn<QString>("report");

    QTest::newRow("own error") << std::function<void()>([] { throw Exception("Mask error!"); })
                               << "Mask error!.";
    QTest::newRow("standard error") << std::function<void()>([] {
        throw std::out_of_range("index out of range");
    }) << "index out of range.";
    QTest::newRow("not an exception") << std::function<void()>([] { throw 42; }) << "Unknown error.";
}

void TestApplication::errorInEventHandler()
{
    QFETCH(std::function<void()>, fail);
    QFETCH(QString, report);

    FailingHandler handler;
    handler.fail = fail;

    ModalAnswerer answerer;
    answerer.answer(QString::fromUtf8("確定"));
    QCoreApplication::postEvent(&handler, new QEvent(FailingHandler::kFailEvent));
    QVERIFY(answerer.waitDone());
    QCOMPARE(answerer.seen(), QStringList{report});

    // The program goes on: the next event is delivered as usual.
    bool ticked = false;
    QTimer::singleShot(0, &handler, [&ticked] { ticked = true; });
    QTRY_VERIFY(ticked);
}

void TestApplication::guardedHandler()
{
    ModalAnswerer answerer;
    answerer.answer(QString::fromUtf8("確定"));
    bool after = false;
    QTimer::singleShot(0, [&after] {
        guarded([] { throw Exception("Serial Port setup error!"); });
        after = true;
    });
    QVERIFY(answerer.waitDone());
    QTRY_VERIFY(after);
    QCOMPARE(answerer.seen(), QStringList{"Serial Port setup error!."});
}

int main(int argc, char** argv)
{
    Application app(argc, argv);
    TestApplication test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_application.moc"

#include "menuwindow.h"
#include "modalanswerer.h"
#include "standins.h"

#include <QApplication>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QWindow>
#include <algorithm>
#include <functional>
#include <memory>

namespace {

// The order is that of the buttons: index 0 to 3 here is also the index for button(), and 4 is
// Exit, which has no program.
const QStringList kPrograms{"QUENTA", "PLIVO", "ORBEN", "ZARN"};
const QString kQuitQuestion = QStringLiteral("Are you sure to quit menu system?");

enum class ExitAnswer { ClickYes, PressEnter, ClickNo, PressEscape, CloseDialog };

// Notes whether the application was asked to quit.
class QuitWatcher : public QObject {
public:
    bool asked = false;
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // A filter on the application object sees the events of all objects in its thread, so the
        // receiver is checked too. Returning false lets each event go on, so watching changes
        // nothing.
        if (watched == qApp && event->type() == QEvent::Quit)
            asked = true;
        return false;
    }
};

// Runs action inside the application's own event loop, as the program does,
// and tells whether it asked the application to quit. A deadline ends a loop
// that something keeps from finishing.
bool askedToQuitDuring(const std::function<void()>& action)
{
    QuitWatcher watcher;
    qApp->installEventFilter(&watcher);
    bool finished = false;
    // The zero timer holds the action back until exec() below is running. Capturing by reference
    // works because this function stays in exec() meanwhile.
    QTimer::singleShot(0, qApp, [&] {
        action();
        // Delivers what the action posted, including a Quit event, while the watcher is still
        // installed.
        QCoreApplication::sendPostedEvents();
        finished = true;
        // Ends the loop when the action did not ask to quit; otherwise exec() would run until the
        // deadline.
        QCoreApplication::exit(0);
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, qApp, [] { QCoreApplication::exit(1); });
    deadline.start(30000);
    QCoreApplication::exec();
    qApp->removeEventFilter(&watcher);
    if (!finished)
        qWarning("the event loop ended before the action had finished");
    return watcher.asked;
}

} // namespace

// Lets ExitAnswer travel through a test data column. The macro has to stand at global scope,
// outside the unnamed namespace.
Q_DECLARE_METATYPE(ExitAnswer)

class TestMenuWindow : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        m_standIns = std::make_unique<StandIns>();
        for (const QString& program : kPrograms)
            m_standIns->add(program);
        openMenu(ProgramStarter(m_standIns->binDir(), {}));
    }
    void cleanup()
    {
        m_form.reset();
        m_answerer.reset();
        m_standIns.reset();
    }

    void isLaidOutAsAColumnOfFiveButtons()
    {
        QCOMPARE(m_form->windowTitle(), QStringLiteral("BALO Main Menu"));
        // Equal minimum and maximum sizes mean that the user cannot resize the window.
        QCOMPARE(m_form->minimumSize(), m_form->maximumSize());
        const Qt::WindowFlags flags = m_form->windowFlags();
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        QVERIFY(!(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
        QCOMPARE(m_form->palette().color(QPalette::Window), QColor(Qt::black));
        QVERIFY(!m_form->windowIcon().pixmap(32, 32).isNull());
        QCOMPARE(m_form->frameGeometry().center(), m_form->screen()->availableGeometry().center());

        const QStringList captions{"&Message Editor", "&Graphics Drawing", "M&essage Scheduling", "&ZARN",
                                   "&Exit"};
        // Walks the focus chain beside the index. Each step must land on the next button, so no
        // other widget may sit between two of them.
        QWidget* inTabOrder = button(0);
        for (int i = 0; i < captions.size(); ++i) {
            QPushButton* each = button(i);
            QCOMPARE(each->text(), captions[i]);
            QCOMPARE(inTabOrder, each);
            QVERIFY(!each->isDefault() && !each->autoDefault());
            QCOMPARE(each->font().family(), QStringLiteral("Times New Roman"));
            QCOMPARE(each->palette().color(QPalette::ButtonText), QColor(Qt::blue));
            QCOMPARE(each->geometry().size(), button(0)->geometry().size());
            inTabOrder = inTabOrder->nextInFocusChain();
        }
        // The first and last button span the whole column. QRect::right() is the last pixel
        // inside, hence the 1 taken off: in a window 300 wide, a column from 50 to 249 leaves 50
        // on both sides. One pixel of difference is allowed for odd remainders.
        const QRect column = button(0)->geometry().united(button(4)->geometry());
        QVERIFY(qAbs(column.left() - (m_form->width() - 1 - column.right())) <= 1);
        QVERIFY(qAbs(column.top() - (m_form->height() - 1 - column.bottom())) <= 1);
    }

    void firstButtonHasTheFocus() { QCOMPARE(QApplication::focusWidget(), button(0)); }

    void clickStartsItsProgram_data()
    {
        QTest::addColumn<int>("index");
        for (int i = 0; i < kPrograms.size(); ++i)
            QTest::newRow(qPrintable(kPrograms[i])) << i;
    }
    void clickStartsItsProgram()
    {
        QFETCH(int, index);
        QTest::mouseClick(button(index), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(m_standIns->log(), QStringList{kPrograms[index]}, 10000);
    }

    void everyClickStartsAnotherInstance()
    {
        // Two clicks must give two log lines: a program already started is neither reused nor a
        // reason to ignore the second click.
        QTest::mouseClick(button(1), Qt::LeftButton);
        QTest::mouseClick(button(1), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(m_standIns->log(), (QStringList{"PLIVO", "PLIVO"}), 10000);
        QVERIFY(m_form->isVisible());
    }

    void keyStartsProgram_data()
    {
        QTest::addColumn<int>("focus");
        QTest::addColumn<int>("key");
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::addColumn<QString>("expected");
        const Qt::KeyboardModifiers none = Qt::NoModifier;
        const Qt::KeyboardModifiers alt = Qt::AltModifier;
        QTest::newRow("Return on Message Editor") << 0 << int(Qt::Key_Return) << none << "QUENTA";
        // A real keypad key arrives with KeypadModifier set, so the handling must not insist on
        // having no modifiers.
        QTest::newRow("keypad Enter on ZARN")
            << 3 << int(Qt::Key_Enter) << Qt::KeyboardModifiers(Qt::KeypadModifier) << "ZARN";
        QTest::newRow("Space on Graphics Drawing") << 1 << int(Qt::Key_Space) << none << "PLIVO";
        QTest::newRow("Space on Message Scheduling") << 2 << int(Qt::Key_Space) << none << "ORBEN";
        QTest::newRow("M without Alt") << 4 << int(Qt::Key_M) << none << "QUENTA";
        QTest::newRow("G without Alt") << 0 << int(Qt::Key_G) << none << "PLIVO";
        // Two captions mark the letter E, Message Scheduling and Exit. Scheduling has to win even
        // when Exit has the focus, and Alt+E below follows the same rule.
        QTest::newRow("E without Alt, even on Exit") << 4 << int(Qt::Key_E) << none << "ORBEN";
        QTest::newRow("Z without Alt") << 1 << int(Qt::Key_Z) << none << "ZARN";
        QTest::newRow("Alt+M") << 2 << int(Qt::Key_M) << alt << "QUENTA";
        QTest::newRow("Alt+G") << 3 << int(Qt::Key_G) << alt << "PLIVO";
        QTest::newRow("Alt+E") << 4 << int(Qt::Key_E) << alt << "ORBEN";
        QTest::newRow("Alt+Z") << 0 << int(Qt::Key_Z) << alt << "ZARN";
    }
    void keyStartsProgram()
    {
        QFETCH(int, focus);
        QFETCH(int, key);
        QFETCH(Qt::KeyboardModifiers, modifiers);
        QFETCH(QString, expected);
        button(focus)->setFocus();

        QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), modifiers);

        QTRY_COMPARE_WITH_TIMEOUT(m_standIns->log(), QStringList{expected}, 10000);
        // No question may have come up, which shows that the E rows did not reach Exit as well.
        QVERIFY(m_answerer->seen().isEmpty());
    }

    void unmarkedKeysStartNothing()
    {
        for (Qt::Key key : {Qt::Key_X, Qt::Key_Q, Qt::Key_Escape})
            QTest::keyClick(QApplication::focusWidget(), key);
        // Z starts a program alone or with Alt, but Ctrl+Z must not.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Z, Qt::ControlModifier);
        // A marked letter afterwards shows that the keys above started nothing.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_G);
        QTRY_COMPARE_WITH_TIMEOUT(m_standIns->log(), QStringList{"PLIVO"}, 10000);
    }

    // All five buttons take part in the ring, Exit included: going on from 4 leads to 0, and going
    // back from 0 leads to 4.
    void focusWalksInARing_data()
    {
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("key");
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::addColumn<int>("to");
        const Qt::KeyboardModifiers none = Qt::NoModifier;
        const Qt::KeyboardModifiers shift = Qt::ShiftModifier;
        QTest::newRow("Tab") << 0 << int(Qt::Key_Tab) << none << 1;
        QTest::newRow("Tab wraps") << 4 << int(Qt::Key_Tab) << none << 0;
        QTest::newRow("Shift+Tab") << 3 << int(Qt::Key_Tab) << shift << 2;
        // Shift+Tab can arrive as Tab with Shift or as the separate key Backtab, so both forms are
        // covered.
        QTest::newRow("Backtab wraps") << 0 << int(Qt::Key_Backtab) << shift << 4;
        QTest::newRow("Right") << 1 << int(Qt::Key_Right) << none << 2;
        QTest::newRow("Right wraps") << 4 << int(Qt::Key_Right) << none << 0;
        QTest::newRow("Down") << 2 << int(Qt::Key_Down) << none << 3;
        QTest::newRow("Left wraps") << 0 << int(Qt::Key_Left) << none << 4;
        QTest::newRow("Up") << 3 << int(Qt::Key_Up) << none << 2;
        QTest::newRow("Up wraps") << 0 << int(Qt::Key_Up) << none << 4;
    }
    void focusWalksInARing()
    {
        QFETCH(int, from);
        QFETCH(int, key);
        QFETCH(Qt::KeyboardModifiers, modifiers);
        QFETCH(int, to);
        button(from)->setFocus();

        QTest::keyClick(button(from), Qt::Key(key), modifiers);

        QCOMPARE(QApplication::focusWidget(), button(to));
    }

    void exitAsksFirst_data()
    {
        QTest::addColumn<ExitAnswer>("answer");
        QTest::addColumn<bool>("quits");
        QTest::newRow("Yes") << ExitAnswer::ClickYes << true;
        // Enter without moving the focus confirms, so Yes must be the default button. Escape and
        // the close box count as No.
        QTest::newRow("Enter") << ExitAnswer::PressEnter << true;
        QTest::newRow("No") << ExitAnswer::ClickNo << false;
        QTest::newRow("Esc") << ExitAnswer::PressEscape << false;
        QTest::newRow("close box") << ExitAnswer::CloseDialog << false;
    }
    void exitAsksFirst()
    {
        QFETCH(ExitAnswer, answer);
        QFETCH(bool, quits);
        // Must come before the click: the question is modal and holds the click until it is
        // answered.
        queue(answer);

        const bool askedToQuit = askedToQuitDuring([this] { QTest::mouseClick(button(4), Qt::LeftButton); });

        // The list has exactly one entry, so the question was asked once and nothing else came up.
        QCOMPARE(m_answerer->seen(), QStringList{kQuitQuestion});
        QCOMPARE(askedToQuit, quits);
        if (!quits) {
            QVERIFY(m_form->isVisible());
            // Asks the window for its own focus widget, which it remembers even if it has not
            // become active again after the dialog closed.
            QCOMPARE(m_form->focusWidget(), button(4));
        }
    }

    void closeBoxEndsAtOnce()
    {
        // Closes the native window below the widget, the way a request from the window manager
        // arrives, and not through the Exit button. This path must quit without a question.
        const bool askedToQuit = askedToQuitDuring([this] { m_form->windowHandle()->close(); });

        QVERIFY(askedToQuit);
        QVERIFY(!m_form->isVisible());
        QVERIFY(m_answerer->seen().isEmpty());
    }

    void missingProgramShowsNothing()
    {
        // The program disappears after the menu was built, so the failure is met at the moment of
        // starting, once by mouse and once by key.
        QVERIFY(QFile::remove(m_standIns->binDir() + "/ZARN"));
        QTest::mouseClick(button(3), Qt::LeftButton);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Z);

        // The menu stays usable, and nothing else came up meanwhile.
        QTest::mouseClick(button(1), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(m_standIns->log(), QStringList{"PLIVO"}, 10000);
        const QWidgetList windows = QApplication::topLevelWidgets();
        // The list of top-level widgets also holds hidden ones, so only visible ones are counted;
        // the one left is the menu.
        QCOMPARE(std::count_if(windows.cbegin(), windows.cend(), std::mem_fn(&QWidget::isVisible)), 1);
        QVERIFY(m_answerer->seen().isEmpty());
    }

    void currentDirectoryIsNotSearched()
    {
        const QString before = QDir::currentPath();
        // ZARN now lies only in the folder that becomes the current one, so it could start only if
        // that folder were searched.
        QVERIFY(QFile::rename(m_standIns->binDir() + "/ZARN", m_standIns->root() + "/ZARN"));
        QVERIFY(QDir::setCurrent(m_standIns->root()));

        QTest::mouseClick(button(3), Qt::LeftButton);
        QTest::mouseClick(button(0), Qt::LeftButton);
        // Put back before the log is compared, because a failing check returns from the test and
        // would leave the process in a folder about to be deleted.
        QDir::setCurrent(before);

        QTRY_COMPARE_WITH_TIMEOUT(m_standIns->log(), QStringList{"QUENTA"}, 10000);
    }

private:
    // A failing QVERIFY in here returns only from this helper, but the failure is recorded, and as
    // init() is the caller, Qt Test then skips the test function.
    void openMenu(ProgramStarter starter)
    {
        m_answerer = std::make_unique<ModalAnswerer>();
        m_form = std::make_unique<MenuWindow>(std::move(starter));
        m_form->show();
        m_form->activateWindow();
        // Until the window is active, QApplication::focusWidget() may be null, and the key and
        // focus tests send their keys to it.
        QVERIFY(QTest::qWaitForWindowActive(m_form.get()));
    }

    // Index 0 to 4 maps to the object names BitBtn1 to BitBtn5. Callers use the result unchecked,
    // so these names must stay in step with the window.
    QPushButton* button(int index) const
    {
        return m_form->findChild<QPushButton*>(QStringLiteral("BitBtn%1").arg(index + 1));
    }

    // Only prepares the answer; nothing happens until a dialog opens. The two click cases pass
    // whole button captions with the ampersand, so they depend on the exact button texts.
    void queue(ExitAnswer answer)
    {
        switch (answer) {
        case ExitAnswer::ClickYes:
            return m_answerer->answer(QStringLiteral("是(&Y)"));
        case ExitAnswer::PressEnter:
            return m_answerer->press(Qt::Key_Return);
        case ExitAnswer::ClickNo:
            return m_answerer->answer(QStringLiteral("否(&N)"));
        case ExitAnswer::PressEscape:
            return m_answerer->press(Qt::Key_Escape);
        case ExitAnswer::CloseDialog:
            return m_answerer->then([](QWidget* dialog) { dialog->close(); });
        }
    }

    // Members are destroyed from the last to the first, which gives the same order as cleanup().
    std::unique_ptr<StandIns> m_standIns;
    std::unique_ptr<ModalAnswerer> m_answerer;
    std::unique_ptr<MenuWindow> m_form;
};

// Widgets need a full QApplication, which this macro creates and the guiless one does not.
QTEST_MAIN(TestMenuWindow)
#include "tst_launcher_window.moc"

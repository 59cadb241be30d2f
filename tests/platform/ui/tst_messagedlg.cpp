/*
 * Opens real modal message boxes and checks their look and their answers. The calls block until
 * the box closes, so a test first gives a ModalAnswerer the step that will handle the box, then
 * makes the call, and then uses waitDone to make sure that the step ran. Inside the step, look
 * copies the state of the box into a Seen, which is compared after the box has closed. The title
 * test at the end opens no box and checks plain string work.
 */
#include "messagedlg.h"

#include "exception.h"
#include "modalanswerer.h"

#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <algorithm>
#include <stdexcept>

namespace {

// What a message box looked like while it was open.
struct Seen {
    QString caption;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttonsLeftToRight;
    QString defaultButton;
    bool centred = false;
};

void look(QWidget* dialog, Seen& seen)
{
    auto* box = qobject_cast<QMessageBox*>(dialog);
    // A failure here leaves look but not the step that called it, so that step still goes on to
    // answer the box.
    QVERIFY(box);
    seen.caption = box->windowTitle();
    seen.text = box->text();
    seen.icon = box->icon();
    QList<QAbstractButton*> buttons = box->buttons();
    // buttons() does not promise screen order, so they are sorted by their left edge. The edge is
    // mapped to the box because a button's own position is relative to its direct parent.
    std::sort(buttons.begin(), buttons.end(), [box](QAbstractButton* a, QAbstractButton* b) {
        return a->mapTo(box, QPoint()).x() < b->mapTo(box, QPoint()).x();
    });
    for (QAbstractButton* button : buttons)
        seen.buttonsLeftToRight << button->text();
    // A box without a default button returns null and leaves the string empty, which the row for
    // No and Cancel expects.
    if (QPushButton* button = box->defaultButton())
        seen.defaultButton = button->text();
    // The available geometry leaves out panels and task bars, and the frame geometry takes in the
    // title bar. The tolerance covers integer rounding and sums both directions: an offset of (1,
    // 1) passes, (2, 1) does not.
    const QPoint screenCentre = QGuiApplication::primaryScreen()->availableGeometry().center();
    seen.centred = (box->frameGeometry().center() - screenCentre).manhattanLength() <= 2;
}

// The ampersand marks the shortcut letter and is part of what text() returns for a button, so it
// has to be in the expected text too.
const QString kYes = QString::fromUtf8("是(&Y)");
const QString kNo = QString::fromUtf8("否(&N)");
const QString kOk = QString::fromUtf8("確定");
const QString kCancel = QString::fromUtf8("取消");

} // namespace

class TestMessageDlg : public QObject {
    Q_OBJECT

private slots:
    void captionAndIconByKind_data();
    void captionAndIconByKind();
    void buttonSets_data();
    void buttonSets();
    void plainMessage();
    void detailStandsVisiblyBelowAsPlainText();
    void exceptionReport_data();
    void exceptionReport();
    void titleFromExecutable_data();
    void titleFromExecutable();
};

void TestMessageDlg::captionAndIconByKind_data()
{
    QTest::addColumn<MsgDlgType>("type");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QMessageBox::Icon>("icon");

    QTest::newRow("information") << MsgDlgType::Information << QString::fromUtf8("資訊")
                                 << QMessageBox::Information;
    // Confirmation has the same caption as information; only the icon tells the two apart.
    QTest::newRow("confirmation") << MsgDlgType::Confirmation << QString::fromUtf8("資訊")
                                  << QMessageBox::Question;
    QTest::newRow("warning") << MsgDlgType::Warning << QString::fromUtf8("警告") << QMessageBox::Warning;
    QTest::newRow("error") << MsgDlgType::Error << QString::fromUtf8("錯誤") << QMessageBox::Critical;
}

void TestMessageDlg::captionAndIconByKind()
{
    QFETCH(MsgDlgType, type);
    QFETCH(QString, caption);
    QFETCH(QMessageBox::Icon, icon);

    ModalAnswerer answerer;
    Seen seen;
    answerer.then([&seen](QWidget* dialog) {
        look(dialog, seen);
        dialog->close();
    });
    messageDlg("Are you sure?", type, mbOK);
    // Checked before the comparisons, since an unfilled Seen holds nothing but its default values.
    QVERIFY(answerer.waitDone());
    QCOMPARE(seen.caption, caption);
    QCOMPARE(seen.icon, icon);
    QCOMPARE(seen.text, QString("Are you sure?"));
    QVERIFY(seen.centred);
}

void TestMessageDlg::buttonSets_data()
{
    // Button sets and results travel as int, so that one column type holds a single button as well
    // as a combination.
    QTest::addColumn<int>("buttons");
    QTest::addColumn<QStringList>("order");
    QTest::addColumn<QString>("defaultButton");
    QTest::addColumn<int>("enterResult");
    QTest::addColumn<int>("escapeResult");

    QTest::newRow("OK") << int(mbOK) << QStringList{kOk} << kOk << int(mrOk) << int(mrOk);
    // With no Cancel in the set, Esc answers No.
    QTest::newRow("Yes No") << int(mbYes | mbNo) << QStringList{kYes, kNo} << kYes << int(mrYes) << int(mrNo);
    QTest::newRow("OK Cancel") << int(mbOK | mbCancel) << QStringList{kOk, kCancel} << kOk << int(mrOk)
                               << int(mrCancel);
    QTest::newRow("Yes No Cancel") << int(mbYes | mbNo | mbCancel) << QStringList{kYes, kNo, kCancel} << kYes
                                   << int(mrYes) << int(mrCancel);
    // The flags are given in reverse to show that the layout has its own order. OK is the default
    // ahead of Yes, and Esc goes to Cancel ahead of No.
    QTest::newRow("all four") << int(mbCancel | mbOK | mbNo | mbYes) << QStringList{kYes, kNo, kOk, kCancel}
                              << kOk << int(mrOk) << int(mrCancel);
    // Neither Cancel nor No is there, so Esc falls back to OK, the same answer as Enter.
    QTest::newRow("Yes OK") << int(mbYes | mbOK) << QStringList{kYes, kOk} << kOk << int(mrOk) << int(mrOk);
    // No button is the default here, yet Return must still answer No.
    QTest::newRow("No Cancel, no default")
        << int(mbNo | mbCancel) << QStringList{kNo, kCancel} << QString() << int(mrNo) << int(mrCancel);
}

void TestMessageDlg::buttonSets()
{
    QFETCH(int, buttons);
    QFETCH(QStringList, order);
    QFETCH(QString, defaultButton);
    QFETCH(int, enterResult);
    QFETCH(int, escapeResult);

    ModalAnswerer answerer;
    Seen seen;
    answerer.then([&seen](QWidget* dialog) {
        look(dialog, seen);
        // The key goes to the widget with the focus, as from a real keyboard, so the result
        // depends on the initial focus as well as on the default button.
        QTest::keyClick(dialog->focusWidget(), Qt::Key_Return);
    });
    QCOMPARE(int(messageDlg("?", MsgDlgType::Information, buttons)), enterResult);
    QVERIFY(answerer.waitDone());
    QCOMPARE(seen.buttonsLeftToRight, order);
    QCOMPARE(seen.defaultButton, defaultButton);

    // One answerer serves the three boxes in turn. Each step has to be set before the call that
    // opens its box, and waitDone ends it before the next is set.
    answerer.press(Qt::Key_Escape);
    QCOMPARE(int(messageDlg("?", MsgDlgType::Information, buttons)), escapeResult);
    QVERIFY(answerer.waitDone());

    // The close box answers like Esc.
    answerer.then([](QWidget* dialog) { dialog->close(); });
    QCOMPARE(int(messageDlg("?", MsgDlgType::Information, buttons)), escapeResult);
    QVERIFY(answerer.waitDone());
}

void TestMessageDlg::plainMessage()
{
    ModalAnswerer answerer;
    Seen seen;
    answerer.then([&seen](QWidget* dialog) {
        look(dialog, seen);
        QTest::keyClick(dialog->focusWidget(), Qt::Key_Escape);
    });
    showMessage("Time Out on serial port!");
    QVERIFY(answerer.waitDone());
    QCOMPARE(seen.text, QString("Time Out on serial port!"));
    // This call is given no kind, so there is no icon, and the caption is the program's name
    // instead of a word for the kind.
    QCOMPARE(seen.icon, QMessageBox::NoIcon);
    QCOMPARE(seen.caption, QString("tst_messagedlg"));
    QCOMPARE(seen.buttonsLeftToRight, QStringList{kOk});
    QVERIFY(seen.centred);
}

// The cause of a refused port goes below the message, where the user reads it
// without another click, and a device path stays text whatever it holds.
void TestMessageDlg::detailStandsVisiblyBelowAsPlainText()
{
    // Read as rich text, this would lose its tags, its line break and the indent of the second
    // line.
    const QString detail = "COM1 (/tmp/<b>x</b>): permission denied.\n    sudo usermod -aG dialout $USER";
    ModalAnswerer answerer;
    Seen seen;
    QString shownDetail;
    int textBottom = 0;
    int detailTop = 0;
    answerer.then([&](QWidget* dialog) {
        look(dialog, seen);
        auto* box = qobject_cast<QMessageBox*>(dialog);
        // These are the object names QMessageBox gives its own labels for the text and the
        // informative text. findChild returns null if a name does not match, which the check below
        // catches.
        const auto* text = box->findChild<QLabel*>("qt_msgbox_label");
        const auto* below = box->findChild<QLabel*>("qt_msgbox_informativelabel");
        QVERIFY(text && below && below->isVisible());
        QCOMPARE(below->textFormat(), Qt::PlainText);
        shownDetail = below->text();
        // The positions are copied while the box is open. Both labels are placed by the same
        // layout, so the two numbers can be compared.
        textBottom = text->geometry().bottom();
        detailTop = below->geometry().top();
        box->defaultButton()->click();
    });
    QCOMPARE(messageDlg("Serial Port setup error!", MsgDlgType::Warning, mbOK, detail), mrOk);
    QVERIFY(answerer.waitDone());
    QCOMPARE(seen.text, QString("Serial Port setup error!"));
    QCOMPARE(shownDetail, detail);
    QVERIFY(detailTop > textBottom);
    QCOMPARE(seen.buttonsLeftToRight, QStringList{kOk});
}

void TestMessageDlg::exceptionReport_data()
{
    // A shared pointer keeps the dynamic type of the error while the row is copied. A column of
    // std::exception by value would slice it down to the base class and lose the message.
    QTest::addColumn<std::shared_ptr<std::exception>>("error");
    QTest::addColumn<QString>("text");

    QTest::newRow("own error, message in UTF-16")
        << std::shared_ptr<std::exception>(new Exception("Mask error!")) << "Mask error!.";
    QTest::newRow("standard error") << std::shared_ptr<std::exception>(new std::runtime_error("disk full"))
                                    << "disk full.";
    // The full stop is added without a look at the end of the message, so a message that has one
    // shows two.
    QTest::newRow("message with its own stop")
        << std::shared_ptr<std::exception>(new Exception("Done.")) << "Done..";
}

void TestMessageDlg::exceptionReport()
{
    QFETCH(std::shared_ptr<std::exception>, error);
    QFETCH(QString, text);

    ModalAnswerer answerer;
    Seen seen;
    answerer.then([&seen](QWidget* dialog) {
        look(dialog, seen);
        dialog->close();
    });
    // The static type here is std::exception, so the message of an Exception has to be found at
    // run time.
    showException(*error);
    QVERIFY(answerer.waitDone());
    QCOMPARE(seen.text, text);
    QCOMPARE(seen.icon, QMessageBox::Critical);
    QCOMPARE(seen.caption, QString("tst_messagedlg"));
    QCOMPARE(seen.buttonsLeftToRight, QStringList{kOk});
}

void TestMessageDlg::titleFromExecutable_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");

    // The first letter keeps its case and the rest becomes lower case.
    QTest::newRow("upper case") << "ZARN"
                                << "Zarn";
    QTest::newRow("directory dropped") << "/usr/bin/BaloMenu"
                                       << "Balomenu";
    // The cut is at the first dot: one at the last dot would leave a.b.
    QTest::newRow("cut at first dot") << "a.b.c"
                                      << "a";
    QTest::newRow("first letter kept lower") << "/opt/zARN.EXE"
                                             << "zarn";
    // The directory has to go before the dot is looked for; otherwise the cut would fall inside
    // v1.2.
    QTest::newRow("dot in directory") << "/opt/v1.2/ZARN"
                                      << "Zarn";
    // The first dot is the first character of the name, so nothing is left and the title is empty.
    QTest::newRow("leading dot") << "/x/.hidden"
                                 << "";
    QTest::newRow("empty") << ""
                           << "";
}

void TestMessageDlg::titleFromExecutable()
{
    QFETCH(QString, path);
    QFETCH(QString, title);
    QCOMPARE(defaultApplicationTitle(path), title);
}

QTEST_MAIN(TestMessageDlg)
#include "tst_messagedlg.moc"

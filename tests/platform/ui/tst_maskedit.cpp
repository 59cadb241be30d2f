/*
 * Drives MaskEdit by key events and by its setters, and compares two views of the content:
 * value(), where an empty position is a space, and displayText(), where it is an underscore.
 * Keyboard tests work on a FocusedEdit; the setter tests use a bare widget that is never shown.
 * Text keeps its positions throughout: clearing or refusing a character leaves a gap and does not
 * pull the rest to the left.
 */
#include "maskedit.h"

#include <QApplication>
#include <QKeyEvent>
#include <QTest>

namespace {

// Seven positions: four digits, a fixed point, two digits. A 9 takes a digit, and a backslash
// makes the character after it fixed.
const QString kDefaultMask = R"(9999\.99)";

// A masked edit on screen with the focus, the cursor at its first position.
struct FocusedEdit {
    MaskEdit edit;

    explicit FocusedEdit(const QString& mask, const QString& value = QString())
    {
        // The mask goes in before the value, so that setValue fits the text to its positions.
        edit.setEditMask(mask);
        edit.setValue(value);
        // Only a visible widget in the active window really holds the focus, so showing and
        // activating come before setFocus.
        edit.show();
        edit.activateWindow();
        edit.setFocus();
        // With false the cursor moves without marking text; the first key typed would replace a
        // selection.
        edit.home(false);
    }
};

// Types text as a keyboard would, characters outside ASCII included.
void type(QWidget* widget, const QString& text)
{
    for (QChar c : text) {
        // The char form of keyClick derives a key code from the character, which works for ASCII
        // only. Other characters go out as a hand-made event that carries them as its text.
        if (c.unicode() < 128) {
            QTest::keyClick(widget, char(c.unicode()));
            continue;
        }
        // QLineEdit inserts text on the press, so no release follows. sendEvent returns after
        // delivery, so the event can live on the stack.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &press);
    }
}

} // namespace

class TestMaskEdit : public QObject {
    Q_OBJECT

private slots:
    void untouchedEditHasFullWidth();
    void typing_data();
    void typing();
    void fixedCharactersStay_data();
    void fixedCharactersStay();
    void setValueKeepsPositions_data();
    void setValueKeepsPositions();
    void newMaskFitsText_data();
    void newMaskFitsText();
};

void TestMaskEdit::untouchedEditHasFullWidth()
{
    MaskEdit edit;
    edit.setEditMask(kDefaultMask);
    QCOMPARE(edit.editMask(), kDefaultMask);
    // No value was ever set, so the width comes from the mask alone: four blanks, the point, two
    // blanks.
    QCOMPARE(edit.value(), QString("    .  "));
    QCOMPARE(edit.displayText(), QString("____.__"));
    // The trap value() exists for: QLineEdit's own text drops the empty positions.
    QCOMPARE(edit.text(), QString("."));
}

void TestMaskEdit::typing_data()
{
    QTest::addColumn<QString>("mask");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("shown");

    QTest::newRow("two digits") << kDefaultMask << "12"
                                << "12  .  "
                                << "12__.__";
    // 1 to 4 fill positions 0 to 3. The 5 meets the point at position 4 and goes to position 5,
    // the 6 to position 6.
    QTest::newRow("digit at the point goes past it") << kDefaultMask << "123456"
                                                     << "1234.56"
                                                     << "1234.56";
    // Refused characters do not move the cursor, and a typed point does not jump to the fixed one:
    // the 2 lands right behind the 1.
    QTest::newRow("only digits are taken") << kDefaultMask << "1a .-_2"
                                           << "12  .  "
                                           << "12__.__";
    // Both refused characters count as decimal digits in Unicode, so a test with QChar::isDigit
    // would let them in.
    QTest::newRow("digits of other scripts refused") << kDefaultMask << QString::fromUtf8("1٣２") << "1   .  "
                                                     << "1___.__";
    QTest::newRow("full mask takes no more") << kDefaultMask << "123456789"
                                             << "1234.56"
                                             << "1234.56";
    QTest::newRow("fixed one first, typed over it") << R"(\1999\.9)"
                                                    << "234"
                                                    << "1234. "
                                                    << "1234._";
    // A key equal to the fixed character is used up by it. Were the 1 sent on like the 2 in the
    // row above, it would take the first digit position and the result would be 1123.
    QTest::newRow("fixed one typed as itself is passed") << R"(\1999)"
                                                         << "1234"
                                                         << "1234"
                                                         << "1234";
    // Escaped nines are plain text, so the sole digit position is the last one, behind the point.
    QTest::newRow("fixed nines") << R"(\9\9\.9)"
                                 << "5"
                                 << "99.5"
                                 << "99.5";
    QTest::newRow("empty mask is free text") << ""
                                             << "ab 1.x"
                                             << "ab 1.x"
                                             << "ab 1.x";
}

void TestMaskEdit::typing()
{
    QFETCH(QString, mask);
    QFETCH(QString, keys);
    QFETCH(QString, value);
    QFETCH(QString, shown);

    FocusedEdit f(mask);
    type(&f.edit, keys);
    QCOMPARE(f.edit.value(), value);
    QCOMPARE(f.edit.displayText(), shown);
}

void TestMaskEdit::fixedCharactersStay_data()
{
    QTest::addColumn<int>("cursor");
    // A key combination carries its modifiers, so one list can hold plain keys as well as Ctrl+A.
    QTest::addColumn<QList<QKeyCombination>>("keys");
    QTest::addColumn<QString>("value");

    // In 1234.56 the point stands at position 4, and 7 is the cursor place behind the last digit.
    const int end = 7;
    const int beforePoint = 4;
    // The first two keys clear 6 and 5. The third finds the point to its left, steps over it and
    // clears the 4.
    QTest::newRow("backspace from the end clears digits, skips the point")
        << end << QList<QKeyCombination>{Qt::Key_Backspace, Qt::Key_Backspace, Qt::Key_Backspace}
        << "123 .  ";
    // The 5 at position 5 becomes a gap and the 6 stays at position 6.
    QTest::newRow("delete on the point clears the digit behind it")
        << beforePoint << QList<QKeyCombination>{Qt::Key_Delete} << "1234. 6";
    QTest::newRow("backspace right after the point")
        << beforePoint + 1 << QList<QKeyCombination>{Qt::Key_Backspace} << "123 .56";
    // Typing overwrites: the 7 replaces the 5 and nothing moves to the right.
    QTest::newRow("digit typed on the point lands behind it")
        << beforePoint << QList<QKeyCombination>{Qt::Key_7} << "1234.76";
    QTest::newRow("select all and delete")
        << end << QList<QKeyCombination>{Qt::ControlModifier | Qt::Key_A, Qt::Key_Delete} << "    .  ";
}

void TestMaskEdit::fixedCharactersStay()
{
    QFETCH(int, cursor);
    QFETCH(QList<QKeyCombination>, keys);
    QFETCH(QString, value);

    // The constructor leaves the cursor at the start, so the row's own cursor position is set
    // afterwards.
    FocusedEdit f(kDefaultMask, "1234.56");
    f.edit.setCursorPosition(cursor);
    for (QKeyCombination key : keys)
        QTest::keyClick(&f.edit, key.key(), key.keyboardModifiers());
    QCOMPARE(f.edit.value(), value);
}

void TestMaskEdit::setValueKeepsPositions_data()
{
    QTest::addColumn<QString>("mask");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("shown");

    QTest::newRow("blanks stay in place") << kDefaultMask << "12  .5 "
                                          << "12  .5 "
                                          << "12__.5_";
    QTest::newRow("short text") << kDefaultMask << "1"
                                << "1   .  "
                                << "1___.__";
    QTest::newRow("long text cut") << kDefaultMask << "1234.5678"
                                   << "1234.56"
                                   << "1234.56";
    // A sign's reply may carry anything under the old mask: what does not fit a
    // position leaves it empty, fixed characters come from the mask.
    QTest::newRow("stray characters") << R"(\1999\.9)"
                                      << "AB9.1234"
                                      << "1 9 .2"
                                      << "1_9_.2";
    // The text is matched place by place, not shifted: the 9 at position 0 gives way to the fixed
    // 1, and 1, 2, 3 fill the digit positions.
    QTest::newRow("nine where a fixed one stands") << R"(\1999)"
                                                   << "9123"
                                                   << "1123"
                                                   << "1123";
    // An underscore is what displayText() shows for an empty position, so shown text that is set
    // again gives a gap there.
    QTest::newRow("underscore is no digit") << kDefaultMask << "1_3"
                                            << "1 3 .  "
                                            << "1_3_.__";
    QTest::newRow("empty mask keeps text") << ""
                                           << " a_ "
                                           << " a_ "
                                           << " a_ ";
}

void TestMaskEdit::setValueKeepsPositions()
{
    QFETCH(QString, mask);
    QFETCH(QString, text);
    QFETCH(QString, value);
    QFETCH(QString, shown);

    MaskEdit edit;
    edit.setEditMask(mask);
    edit.setValue(text);
    QCOMPARE(edit.value(), value);
    QCOMPARE(edit.displayText(), shown);
}

void TestMaskEdit::newMaskFitsText_data()
{
    QTest::addColumn<QString>("oldMask");
    QTest::addColumn<QString>("oldValue");
    QTest::addColumn<QString>("newMask");
    QTest::addColumn<QString>("value");

    // The old text is refitted by position: the 1 is now fixed, 234, the point and 5 stay, and the
    // 6 falls off the shorter mask.
    QTest::newRow("digits kept where digits stand") << kDefaultMask << "1234.56"
                                                    << R"(\1999\.9)"
                                                    << "1234.5";
    // Position 3 is the one digit place of the new mask, and the old text has its 4 there.
    QTest::newRow("fixed characters replace digits") << kDefaultMask << "1234.56"
                                                     << R"(\9\9\.9)"
                                                     << "99.4";
    // The old point at position 2 is no digit and leaves a gap, while the 5 at position 3 stays.
    QTest::newRow("point where a digit was") << R"(\9\9\.9)"
                                             << "99.5" << kDefaultMask << "99 5.  ";
    QTest::newRow("wider mask pads") << "99"
                                     << "12" << kDefaultMask << "12  .  ";
    // Without a mask the blanks become ordinary characters, so they must not be trimmed.
    QTest::newRow("to free text keeps the full width") << kDefaultMask << "12  .5 "
                                                       << ""
                                                       << "12  .5 ";
    // The letters at positions 2 and 3 leave gaps, the fixed point replaces the 5 at position 4,
    // and the 6 stays at position 5.
    QTest::newRow("from free text") << ""
                                    << "12ab56" << kDefaultMask << "12  .6 ";
    // The last backslash has nothing to make fixed, so the mask has two positions and the 3 is
    // cut. editMask() must still return the backslash.
    QTest::newRow("trailing backslash takes no position") << ""
                                                          << "123"
                                                          << R"(99\)"
                                                          << "12";
}

void TestMaskEdit::newMaskFitsText()
{
    QFETCH(QString, oldMask);
    QFETCH(QString, oldValue);
    QFETCH(QString, newMask);
    QFETCH(QString, value);

    MaskEdit edit;
    edit.setEditMask(oldMask);
    edit.setValue(oldValue);
    edit.setEditMask(newMask);
    QCOMPARE(edit.editMask(), newMask);
    QCOMPARE(edit.value(), value);
}

// Widgets need a QApplication, which this form of the test main creates.
QTEST_MAIN(TestMaskEdit)
#include "tst_maskedit.moc"

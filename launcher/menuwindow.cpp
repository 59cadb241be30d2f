/*
 * Builds a fixed-size window from one table of buttons and runs it by mouse and keyboard.
 * createButtons makes a button per table row, stores it in the window field the row names, and
 * ties its click to starting a program or to the quit question. Key presses on the buttons reach
 * eventFilter first, and handleMenuKey then moves the focus or clicks a button, so keyboard and
 * mouse end in the same slots. The buttons must exist before buttonAt is used, since it reads the
 * fields they fill.
 */
#include "menuwindow.h"

#include "formscale.h"
#include "messagedlg.h"
#include "screencentre.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QIcon>
#include <QKeyEvent>
#include <QPushButton>
#include <array>

// Outside any namespace: the resource's initialiser is declared where it is used.
static void initIconResource()
{
    Q_INIT_RESOURCE(icons);
}

namespace {

// One row of the menu. The field is a pointer to member, so createButtons can store through it and
// buttonAt can read back the same button by its row index.
struct MenuEntry {
    QPushButton* MenuWindow::*field;
    const char* objectName;
    const char* caption;
    const char* program; // none: the button ends the menu
    // Design pixels; rows are 55 apart, a 40-pixel button and a 15-pixel gap.
    int top;
};

// In tab order, which is also the order in which a marked letter is offered.
constexpr std::array<MenuEntry, 5> kMenu = {{
    {&MenuWindow::BitBtn1, "BitBtn1", "&Message Editor", "QUENTA", 54},
    {&MenuWindow::BitBtn2, "BitBtn2", "&Graphics Drawing", "PLIVO", 109},
    {&MenuWindow::BitBtn3, "BitBtn3", "M&essage Scheduling", "ORBEN", 164},
    {&MenuWindow::BitBtn4, "BitBtn4", "&ZARN", "ZARN", 219},
    {&MenuWindow::BitBtn5, "BitBtn5", "&Exit", nullptr, 274},
}};
constexpr int kMenuSize = int(kMenu.size());

// Design pixels, for a window font whose text measures kDesignTextHeight.
constexpr int kDesignTextHeight = 17;
constexpr int kClientWidth = 429;
constexpr int kClientHeight = 368;
// 72 on the left, 285 for the button and 72 on the right make up the client width of 429.
constexpr int kButtonLeft = 72;
constexpr int kButtonWidth = 285;
constexpr int kButtonHeight = 40;
constexpr int kWindowFontHeight = 15;
constexpr int kCaptionFontHeight = 27;
constexpr auto kFontFamily = "Times New Roman";

// Shift is left out because focusStepOf reads it for the direction of Tab.
constexpr Qt::KeyboardModifiers kCommandModifiers = Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

QFont menuFont(int pixelHeight)
{
    QFont font(QString::fromLatin1(kFontFamily));
    font.setPixelSize(pixelHeight);
    return font;
}

// The letter after a single "&", upper case; "&&" stands for an ampersand.
QChar markedLetter(const QString& caption)
{
    for (qsizetype i = 0; i + 1 < caption.size(); ++i) {
        if (caption[i] != u'&')
            continue;
        if (caption[i + 1] != u'&')
            return caption[i + 1].toUpper();
        // Steps over the second ampersand, which would otherwise be taken as marking the letter
        // after it.
        ++i;
    }
    return {};
}

// +1 for the next button in tab order, -1 for the previous one, 0 for neither.
int focusStepOf(const QKeyEvent& key)
{
    if (key.modifiers() & kCommandModifiers)
        return 0;
    switch (key.key()) {
    case Qt::Key_Tab:
        return (key.modifiers() & Qt::ShiftModifier) ? -1 : +1;
    case Qt::Key_Right:
    case Qt::Key_Down:
        return +1;
    case Qt::Key_Backtab:
    case Qt::Key_Left:
    case Qt::Key_Up:
        return -1;
    default:
        return 0;
    }
}

bool isEnter(const QKeyEvent& key)
{
    return (key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter)
           && !(key.modifiers() & kCommandModifiers);
}

} // namespace

MenuWindow::MenuWindow(ProgramStarter starter, QWidget* parent)
    : QWidget(parent, kFixedWindowBorder), m_starter(std::move(starter))
{
    initIconResource();
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("BALO Main Menu"));
    setWindowIcon(QIcon(QStringLiteral(":/icons/balo.png")));

    // Measured with the unscaled font, since the design height belongs to that size; the result
    // then scales the font itself.
    const FormScale scale = FormScale::measure(menuFont(kWindowFontHeight), kDesignTextHeight);
    setFont(menuFont(scale(kWindowFontHeight)));
    setFixedSize(scale(QSize(kClientWidth, kClientHeight)));
    QPalette background = palette();
    background.setColor(QPalette::Window, Qt::black);
    setPalette(background);
    setAutoFillBackground(true);

    createButtons(scale);
    // Taken up when the window first becomes active.
    BitBtn1->setFocus();
}

void MenuWindow::createButtons(const FormScale& scale)
{
    QPalette captionColour = palette();
    captionColour.setColor(QPalette::ButtonText, Qt::blue);
    for (const MenuEntry& entry : kMenu) {
        // The text goes in first: a caption with an ampersand gives the button a shortcut, which
        // the next call clears.
        auto* button = new QPushButton(QString::fromLatin1(entry.caption), this);
        // The marked letters are ours to resolve (two captions mark E), so
        // the button must not grab its letter as a shortcut of its own.
        button->setShortcut(QKeySequence());
        button->setObjectName(QString::fromLatin1(entry.objectName));
        button->setAutoDefault(false);
        button->setDefault(false);
        button->setFocusPolicy(Qt::StrongFocus);
        button->setGeometry(scale(QRect(kButtonLeft, entry.top, kButtonWidth, kButtonHeight)));
        button->setFont(menuFont(scale(kCaptionFontHeight)));
        button->setPalette(captionColour);
        button->installEventFilter(this);
        if (entry.program)
            connect(button, &QPushButton::clicked, this,
                    [this, program = QString::fromLatin1(entry.program)] { startProgram(program); });
        else
            connect(button, &QPushButton::clicked, this, &MenuWindow::askToQuit);
        this->*entry.field = button;
    }
}

void MenuWindow::showEvent(QShowEvent* event)
{
    // Only now is the window's frame known, which is what is to be centred.
    if (!m_placed) {
        // A window can be shown again after being hidden; centring once leaves it where the user
        // moved it.
        m_placed = true;
        centreOnScreen(this);
    }
    QWidget::showEvent(event);
}

void MenuWindow::startProgram(const QString& name)
{
    m_starter.start(name);
}

void MenuWindow::askToQuit()
{
    if (messageDlg(QStringLiteral("Are you sure to quit menu system?"), MsgDlgType::Information, mbYes | mbNo)
        == mrYes)
        QCoreApplication::quit();
}

// Runs before the button's own key handling, so returning true keeps Qt from also moving the
// focus. Unhandled keys go on to the button, which is how Space presses it.
bool MenuWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        const int index = indexOf(watched);
        if (index >= 0 && handleMenuKey(index, static_cast<const QKeyEvent&>(*event)))
            return true;
    }
    return QWidget::eventFilter(watched, event);
}

bool MenuWindow::handleMenuKey(int focusedIndex, const QKeyEvent& key)
{
    if (const int step = focusStepOf(key)) {
        // Adding the size keeps the remainder from going negative: back from 0 gives (0 - 1 + 5) %
        // 5 = 4, the last button.
        const int next = (focusedIndex + step + kMenuSize) % kMenuSize;
        buttonAt(next)->setFocus(step > 0 ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return true;
    }
    if (isEnter(key)) {
        buttonAt(focusedIndex)->click();
        return true;
    }
    if (QPushButton* button = buttonMarkedWith(key)) {
        button->click();
        return true;
    }
    return false;
}

QPushButton* MenuWindow::buttonAt(int menuIndex) const
{
    return this->*kMenu[menuIndex].field;
}

int MenuWindow::indexOf(const QObject* object) const
{
    for (int i = 0; i < kMenuSize; ++i) {
        if (buttonAt(i) == object)
            return i;
    }
    return -1;
}

QPushButton* MenuWindow::buttonMarkedWith(const QKeyEvent& key) const
{
    if (key.modifiers() & (Qt::ControlModifier | Qt::MetaModifier))
        return nullptr;
    const int code = key.key();
    // Qt's codes for keys without a character lie above 0xffff and would be cut short by char16_t.
    // The lower bound leaves Space to the button and keeps code 0 from matching a caption with no
    // mark.
    if (code <= Qt::Key_Space || code > 0xffff)
        return nullptr;
    const QChar letter = QChar(char16_t(code)).toUpper();
    // The first match wins: E gives row 2, "M&essage Scheduling", ahead of "&Exit" in row 4.
    for (int i = 0; i < kMenuSize; ++i) {
        if (markedLetter(QString::fromLatin1(kMenu[i].caption)) == letter)
            return buttonAt(i);
    }
    return nullptr;
}

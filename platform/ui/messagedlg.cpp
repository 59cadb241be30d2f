#include "messagedlg.h"

#include "exception.h"
#include "screencentre.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLabel>
#include <QMap>
#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>
#include <array>

namespace {

struct KindLook {
    MsgDlgType type;
    QMessageBox::Icon icon;
    const char* caption; // UTF-8
};

constexpr std::array<KindLook, 4> kKinds = {{
    {MsgDlgType::Warning, QMessageBox::Warning, "警告"},
    {MsgDlgType::Error, QMessageBox::Critical, "錯誤"},
    {MsgDlgType::Information, QMessageBox::Information, "資訊"},
    {MsgDlgType::Confirmation, QMessageBox::Question, "資訊"},
}};

struct ButtonLook {
    MsgDlgButton button;
    const char* text; // UTF-8
    ModalResult result;
};

// In the order they stand in the box, left to right.
constexpr std::array<ButtonLook, 4> kButtons = {{
    {mbYes, "是(&Y)", mrYes},
    {mbNo, "否(&N)", mrNo},
    {mbOK, "確定", mrOk},
    {mbCancel, "取消", mrCancel},
}};

// Which present button answers Enter, and which answers Esc and the close box.
constexpr std::array<MsgDlgButton, 2> kDefaultPreference = {mbOK, mbYes};
constexpr std::array<MsgDlgButton, 3> kEscapePreference = {mbCancel, mbNo, mbOK};

const KindLook& lookOf(MsgDlgType type)
{
    for (const KindLook& kind : kKinds) {
        if (kind.type == type)
            return kind;
    }
    return kKinds.front();
}

// The size of a message box is known only once it is shown, so it centres
// itself then rather than letting the dialog place itself near a parent.
class CenteredMessageBox : public QMessageBox {
protected:
    void showEvent(QShowEvent* event) override
    {
        QMessageBox::showEvent(event);
        centreOnScreen(this);
    }
};

template <std::size_t N>
QPushButton* firstPresent(const std::array<MsgDlgButton, N>& preference,
                          const QMap<MsgDlgButton, QPushButton*>& present)
{
    for (MsgDlgButton button : preference) {
        if (present.contains(button))
            return present.value(button);
    }
    return nullptr;
}

// Shown at once below the text, not behind a "Show Details" button that would
// add a button of its own to the box.
void setDetail(QMessageBox& box, const QString& detail)
{
    if (detail.isEmpty())
        return;
    box.setInformativeText(detail);
    // The message box's text format covers only its main text.
    if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        label->setTextFormat(Qt::PlainText);
}

ModalResult showBox(const QString& text, const QString& caption, QMessageBox::Icon icon,
                    MsgDlgButtons buttons, const QString& detail = {})
{
    CenteredMessageBox box;
    box.setWindowTitle(caption);
    box.setIcon(icon);
    box.setText(text);
    box.setTextFormat(Qt::PlainText);
    setDetail(box, detail);

    QMap<MsgDlgButton, QPushButton*> present;
    QMap<QAbstractButton*, ModalResult> resultOf;
    for (const ButtonLook& look : kButtons) {
        if (!(buttons & look.button))
            continue;
        // One role for all keeps the buttons in our order whatever the style's
        // button layout would make of yes/no/accept/reject roles.
        QPushButton* button = box.addButton(QString::fromUtf8(look.text), QMessageBox::ActionRole);
        present.insert(look.button, button);
        resultOf.insert(button, look.result);
    }
    if (QPushButton* button = firstPresent(kDefaultPreference, present))
        box.setDefaultButton(button);
    if (QPushButton* button = firstPresent(kEscapePreference, present))
        box.setEscapeButton(button);

    box.exec();
    return resultOf.value(box.clickedButton(), mrNone);
}

QString messageOf(const std::exception& error)
{
    if (const auto* own = dynamic_cast<const Exception*>(&error))
        return own->message();
    return QString::fromUtf8(error.what());
}

} // namespace

ModalResult messageDlg(const QString& text, MsgDlgType type, MsgDlgButtons buttons, const QString& detail)
{
    const KindLook& kind = lookOf(type);
    return showBox(text, QString::fromUtf8(kind.caption), kind.icon, buttons, detail);
}

void showMessage(const QString& text)
{
    showBox(text, applicationTitle(), QMessageBox::NoIcon, mbOK);
}

void showException(const std::exception& error)
{
    showBox(messageOf(error) + u'.', applicationTitle(), QMessageBox::Critical, mbOK);
}

QString defaultApplicationTitle(const QString& executablePath)
{
    const QString name = QFileInfo(executablePath).fileName().section(u'.', 0, 0);
    if (name.isEmpty())
        return name;
    return name.left(1) + name.mid(1).toLower();
}

QString applicationTitle()
{
    return defaultApplicationTitle(QCoreApplication::applicationFilePath());
}

#include "about.h"

#include "colours.h"
#include "formscale.h"

#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QPushButton>

namespace {

constexpr int kTextWidth = 240;

QLabel* text(QWidget* parent, const char* name, const QString& caption, QPoint at, const QFont& font,
             const char* colour)
{
    auto* label = new QLabel(caption, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setFont(font);
    setTextColour(label, QColor(QLatin1String(colour)));
    // A fixed box to the panel's right edge: measuring the text would load each
    // of these fonts while the console starts, long before the box is shown.
    label->setGeometry(at.x(), at.y(), kTextWidth, font.pixelSize() + 8);
    return label;
}

} // namespace

TfrmAbout::TfrmAbout(QWidget* parent)
    : FixedDialog({"frmAbout",
                   "About ZARN",
                   kDialogBorder,
                   pixelFont(QStringLiteral("System"), 16, true),
                   {421, 218},
                   true},
                  parent)
{
    QFrame* frame = raisedPanel({20, 10, 381, 151});

    auto* icon = new QLabel(frame);
    icon->setObjectName(QStringLiteral("ProgramIcon"));
    icon->setGeometry(40, 20, 64, 64);

    text(frame, "ProductName", QStringLiteral("ZARN"), {135, 15},
         pixelFont(QStringLiteral("System"), 27, true), "blue");
    text(frame, "Version", QStringLiteral("Version 1.0"), {135, 45},
         pixelFont(QStringLiteral("System"), 22, true), "black");
    text(frame, "Copyright", QStringLiteral("Sign console of the Balo sign tools"), {135, 85},
         pixelFont(QStringLiteral("System"), 13), "black");
    text(frame, "Comments", QStringLiteral("Built with Qt %1 for Linux").arg(QLatin1String(qVersion())),
         {135, 108}, pixelFont(QStringLiteral("System"), 13), "black");

    auto* ok = new QPushButton(QStringLiteral("&Ok"), this);
    ok->setObjectName(QStringLiteral("btnOk"));
    ok->setGeometry(166, 175, 88, 31);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

void TfrmAbout::showEvent(QShowEvent* event)
{
    FixedDialog::showEvent(event);
    // The picture is read when the box is first shown, not while the console starts.
    auto* icon = findChild<QLabel*>(QStringLiteral("ProgramIcon"));
    if (icon->pixmap().isNull())
        icon->setPixmap(QIcon(QStringLiteral(":/icons/balo.png")).pixmap(64, 64));
}

#include "signtest.h"

#include "colours.h"
#include "formscale.h"
#include "screencentre.h"

#include <QLabel>
#include <QPushButton>

TfrmSignTest::TfrmSignTest(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("frmSignTest"));
    setWindowTitle(QStringLiteral("Testing Sign..."));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setFont(pixelFont(QStringLiteral("Times New Roman"), 15));
    setFixedSize(403, 115);

    auto* text = new QLabel(QStringLiteral("Sign is being tested."), this);
    text->setObjectName(QStringLiteral("Panel1"));
    text->setGeometry(23, 16, 357, 48);
    text->setAlignment(Qt::AlignCenter);
    text->setFrameStyle(QFrame::Panel | QFrame::Raised);
    text->setLineWidth(2);
    text->setFont(pixelFont(QStringLiteral("Times New Roman"), 23));
    setTextColour(text, Qt::blue);

    // Enter and Esc both end the wait; Esc reaches reject() by itself.
    auto* cancel = new QPushButton(QStringLiteral("&Cancel"), this);
    cancel->setObjectName(QStringLiteral("Button1"));
    cancel->setGeometry(164, 78, 75, 25);
    cancel->setFont(pixelFont(QStringLiteral("Times New Roman"), 17));
    cancel->setDefault(true);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TfrmSignTest::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    centreOnScreen(this);
}

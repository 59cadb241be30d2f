/*
 * Puts up a fixed notice with a single button that closes it. The constructor does all the work:
 * it starts no test and sets no timer, so the dialog stays until it is dismissed or its owner
 * closes it.
 */
#include "signtest.h"

#include "colours.h"
#include "formscale.h"

#include <QLabel>
#include <QPushButton>

TfrmSignTest::TfrmSignTest(QWidget* parent)
    : FixedDialog({"frmSignTest",
                   "Testing Sign...",
                   kDialogBorder,
                   pixelFont(QStringLiteral("Times New Roman"), 15),
                   {403, 115}},
                  parent)
{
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
    // Gives the same Rejected result as Esc, so a caller sees no difference between the two.
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

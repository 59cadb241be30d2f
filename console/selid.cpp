/*
 * Builds a small modal dialog that turns the operator's pick from one list into a sign number.
 * Each showing runs showEvent, which puts the list back on its first entry. Accepting and
 * rejecting both end in done, which makes sure an entry is selected before the base class closes
 * the dialog. execute reads the index only after that, so its result is a valid list position.
 */
#include "selid.h"

#include "colours.h"
#include "formscale.h"
#include "protocol.h"

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>

TfrmSelID::TfrmSelID(QWidget* parent)
    : FixedDialog({"frmSelID",
                   "Selecting Sign ID",
                   Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint
                       | Qt::WindowCloseButtonHint,
                   pixelFont(QStringLiteral("Times New Roman"), 15),
                   {394, 126},
                   true},
                  parent)
{
    QFrame* frame = raisedPanel({26, 12, 342, 59});

    auto* label = new QLabel(QStringLiteral("Please select a Sign ID:"), frame);
    label->setObjectName(QStringLiteral("Label1"));
    label->setGeometry(24, 20, 168, 20);
    label->setFont(pixelFont(QStringLiteral("Times New Roman"), 18));
    setTextColour(label, Qt::black);

    cboID = new QComboBox(frame);
    cboID->setObjectName(QStringLiteral("cboID"));
    cboID->setGeometry(196, 19, 106, 22);
    cboID->addItems(Protocol::signIdTexts());

    auto* ok = new QPushButton(QStringLiteral("&Ok"), this);
    ok->setObjectName(QStringLiteral("Button1"));
    ok->setGeometry(160, 90, 75, 25);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

int TfrmSelID::execute()
{
    exec();
    // The result of exec is ignored, so leaving with Esc also returns the entry selected at that
    // moment, not a refusal.
    return cboID->currentIndex();
}

void TfrmSelID::showEvent(QShowEvent* event)
{
    FixedDialog::showEvent(event);
    FormActivate();
}

void TfrmSelID::FormActivate()
{
    cboID->setCurrentIndex(0);
    cboID->setFocus();
}

void TfrmSelID::done(int result)
{
    FormClose();
    FixedDialog::done(result);
}

void TfrmSelID::FormClose()
{
    if (cboID->currentIndex() < 0)
        cboID->setCurrentIndex(0);
}

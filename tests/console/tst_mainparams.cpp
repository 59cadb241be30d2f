/*
 * Works the parameters dialog as an operator would and checks what reaches the main window, the
 * settings file and the serial line. Each test starts a console, hands the operator's steps to
 * inParams() and then opens the dialog from the menu or the Dim button; the steps run once it is
 * up. Answers for message boxes must be queued before the click that opens the box, in the order
 * the boxes appear. Jobs raised by the dialog go out only when the test calls ticks().
 */
#include "consolefixture.h"

#include "param.h"

#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <functional>

namespace {

// Runs the operator's steps inside the parameters dialog once it is up. The steps
// run from the dialog's own event loop, so that the message boxes they open can
// be answered in turn.
void inParams(ModalAnswerer& answerer, std::function<void(TfrmParam*)> steps)
{
    // The steps are captured by value, because this function has returned long before the dialog
    // opens.
    answerer.then([steps](QWidget* dialog) {
        auto* params = qobject_cast<TfrmParam*>(dialog);
        QVERIFY(params);
        // With the dialog as context object, the steps are dropped if it is destroyed before the
        // timer fires.
        QTimer::singleShot(0, params, [params, steps] { steps(params); });
    });
}

} // namespace

// Each test makes its own ConsoleFixture, so settings file, line and queued answers start afresh.
class TestMainParams : public QObject {
    Q_OBJECT

private slots:
    void okStoresSavesAndApplies()
    {
        ConsoleFixture f;
        f.start();
        inParams(f.answerer, [](TfrmParam* p) {
            // On its first opening from the menu the dialog shows the Screen page; the Dim button
            // test below shows that this changes later.
            QCOMPARE(p->PageControl->currentWidget(), p->tsScreen);
            QVERIFY(p->rdoAuto->isChecked());
            p->edtCap[0]->setText(QStringLiteral("Gold \u00e9\u91d1"));
            p->edtMask[0]->setText(QStringLiteral("99.8"));
            // The index is what is stored, SPEED=7, while the port gets the speed it stands for,
            // 19200 baud.
            p->cboSpeed->setCurrentIndex(7);
            p->btnSave->click();
        });
        f.main()->ParametersSetup1->trigger();
        QVERIFY(f.answerer.waitDone());
        QCOMPARE(f.main()->findChild<QLabel*>(QStringLiteral("lbl1"))->text(),
                 QStringLiteral("Gold \u00e9\u91d1"));
        // Fixed characters of the format are escaped with a backslash and a digit position becomes
        // a 9: "99.8" turns into \9\9\.9, where only the last 9 takes input.
        QCOMPARE(f.edit(1)->editMask(), QStringLiteral("\\9\\9\\.9"));
        QCOMPARE(f.main()->comPort()->baud(), 19200);
        QVERIFY(f.iniText().contains(QStringLiteral("caption1=Gold \u00e9\u91d1").toUtf8()));
        QVERIFY(f.iniText().contains("SPEED=7"));
    }

    // A caption is the operator's text: markup in it is shown, never obeyed.
    void captionsShowAsTyped_data()
    {
        QTest::addColumn<QString>("caption");
        QTest::newRow("bold tag") << QStringLiteral("<b>Gold</b>");
        QTest::newRow("angle brackets") << QStringLiteral("Rate <1kg>");
        // Taken as rich text this would be drawn as "Tom & Jerry", four characters shorter than
        // typed.
        QTest::newRow("entity") << QStringLiteral("Tom &amp; Jerry");
    }
    void captionsShowAsTyped()
    {
        QFETCH(QString, caption);
        ConsoleFixture f;
        f.start();
        inParams(f.answerer, [caption](TfrmParam* p) {
            p->edtCap[0]->setText(caption);
            p->btnSave->click();
        });
        f.main()->ParametersSetup1->trigger();
        QVERIFY(f.answerer.waitDone());
        const QLabel* label = f.main()->findChild<QLabel*>(QStringLiteral("lbl1"));
        // This alone proves little, since a QLabel returns the text it was given even when it
        // draws it as rich text. The width check below shows how it is drawn.
        QCOMPARE(label->text(), caption);
        // Drawn as typed, tags and all: as wide as the typed text in its font.
        const int typedWidth = QFontMetrics(label->font()).horizontalAdvance(caption);
        // Four pixels of slack allow for differences in measuring; swallowed tags would make the
        // label narrower by far more.
        QVERIFY2(label->sizeHint().width() >= typedWidth - 4,
                 qPrintable(QStringLiteral("%1 < %2").arg(label->sizeHint().width()).arg(typedWidth)));
    }

    void cancelChangesNothing()
    {
        ConsoleFixture f;
        f.start();
        // The whole file is compared, so even a rewrite with other spacing or order would count as
        // a change.
        const QByteArray before = f.iniText();
        inParams(f.answerer, [](TfrmParam* p) {
            p->edtCap[1]->setText(QStringLiteral("changed"));
            QTest::keyClick(p, Qt::Key_Escape);
        });
        f.main()->ParametersSetup1->trigger();
        QVERIFY(f.answerer.waitDone());
        QCOMPARE(f.main()->settings().Captions[1], QStringLiteral("Caption 2"));
        QCOMPARE(f.main()->findChild<QLabel*>(QStringLiteral("lbl2"))->text(), QStringLiteral("Caption 2"));
        QCOMPARE(f.iniText(), before);
    }

    void downloadFormatSendsWhatWasJustTyped()
    {
        ConsoleFixture f;
        f.start();
        inParams(f.answerer, [&f](TfrmParam* p) {
            p->edtMask[0]->setText(QStringLiteral("99.8"));
            // Queued inside the steps, for the question that the next click brings up.
            f.answerer.answer(kYes);
            p->spdDownload->click();
        });
        f.main()->ParametersSetup1->trigger();
        QVERIFY(f.answerer.waitDone());
        // The new mask is already on the field before the job has run: both 9s and the point stand
        // in place and the digit position is blank.
        QCOMPARE(f.edit(1)->value(), QStringLiteral("99. "));
        f.answerer.answer(kOk);
        f.ticks(4);
        QVERIFY(f.answerer.waitDone());
        // Each format is padded with blanks to eight characters, so "99.8" goes out with four
        // blanks after it and "8888.88" with one.
        QCOMPARE(f.sign.readFor(50), kHeader00
                                         + "{F1,99.8    }{F2,8888.88 }{F3,8888.88 }{F4,8888.88 }"
                                           "{F5,8888.88 }{F6,8888.88 }{E}");
    }

    void dimButtonOpensTheDimPageAndSendsTheChosenLevel()
    {
        ConsoleFixture f;
        f.start();
        inParams(f.answerer, [&f](TfrmParam* p) {
            QCOMPARE(p->PageControl->currentWidget(), p->tsDim);
            p->rdoManual->setChecked(true);
            p->cboFixed->setCurrentIndex(3);
            // No leaves the dialog open with nothing sent, so the same button can be pressed
            // again; Yes then accepts the settings.
            f.answerer.answer(kNo);
            p->spdSendDim->click();
            QVERIFY(p->isVisible());
            f.answerer.answer(kYes);
            p->spdSendDim->click();
        });
        f.main()->spdDim->click();
        QVERIFY(f.answerer.waitDone());
        QCOMPARE(f.main()->settings().ManualDim, 1);
        QCOMPARE(f.main()->settings().FixedLevel, 3);
        f.answerer.answer(kOk);
        f.ticks(3);
        QVERIFY(f.answerer.waitDone());
        // The level on the line counts from one and the stored index from zero: index 3 is sent as
        // 4.
        QCOMPARE(f.sign.readFor(50), kHeader00 + "{S DM=M,4}{E}");

        // The dialog remembers its page: the menu now opens it on Dim as well.
        inParams(f.answerer, [](TfrmParam* p) {
            QCOMPARE(p->PageControl->currentWidget(), p->tsDim);
            p->btnCancel->click();
        });
        f.main()->ParametersSetup1->trigger();
        QVERIFY(f.answerer.waitDone());
    }

    void restartForgetsDimmingButKeepsTheRest()
    {
        ConsoleFixture f;
        f.start();
        inParams(f.answerer, [](TfrmParam* p) {
            p->rdoManual->setChecked(true);
            p->cboFixed->setCurrentIndex(2);
            p->cboSpeed->setCurrentIndex(9);
            // Longer than a caption may be. Saving cuts the 250 characters to 199.
            p->edtCap[5]->setText(QString(250, QLatin1Char('c')));
            p->edtMask[5]->setText(QStringLiteral("88.8"));
            p->btnSave->click();
        });
        f.main()->ParametersSetup1->trigger();
        QVERIFY(f.answerer.waitDone());
        // Has to be a copy, because the window that owns these settings is destroyed by the reset
        // below.
        const ConsoleSettings before = f.main()->settings();
        QCOMPARE(before.Captions[5].size(), 199);

        // The fixture and its settings file stay; only the forms are built again, so the second
        // start reads what the first one saved.
        f.forms.reset();
        f.start();
        const ConsoleSettings& after = f.main()->settings();
        QCOMPARE(after.ManualDim, 0);
        QCOMPARE(after.FixedLevel, 0);
        QCOMPARE(after.SpeedIndex, 9);
        QCOMPARE(after.Captions[5], before.Captions[5]);
        QCOMPARE(after.Formats[5], QStringLiteral("88.8"));
    }

    void portThatRefusesTheNewNumberWarns()
    {
        ConsoleFixture f;
        f.start();
        QFile::link(QStringLiteral("/nonexistent/tty"), f.config.baloDir() + "/COM3");
        inParams(f.answerer, [&f](TfrmParam* p) {
            // Index 2 is COM3, the port linked to nowhere above. It is stored as PORT=2 even
            // though it cannot be opened.
            p->cboPort->setCurrentIndex(2);
            f.answerer.answer(kOk);
            p->btnSave->click();
        });
        f.main()->ParametersSetup1->trigger();
        QVERIFY(f.answerer.waitDone());
        QCOMPARE(f.answerer.seen(), QStringList{QStringLiteral("Serial Port setup error!")});
        QVERIFY(f.iniText().contains("PORT=2"));
    }

    // OK on a settings file the console may not write: the error report names
    // the file and the cause; the new values still apply for this run.
    void failedSaveIsReportedAndTheValuesApply()
    {
        ConsoleFixture f;
        f.start();
        const QByteArray before = f.iniText();
        QVERIFY(QFile::setPermissions(f.config.iniPath(), QFile::ReadOwner));
        inParams(f.answerer, [&f](TfrmParam* p) {
            p->edtCap[0]->setText(QStringLiteral("Silver"));
            f.answerer.answer(kOk);
            p->btnSave->click();
        });
        f.main()->ParametersSetup1->trigger();
        QVERIFY(f.answerer.waitDone());
        // Write access is given back before the checks, because a failing QCOMPARE leaves the test
        // at once.
        QFile::setPermissions(f.config.iniPath(), QFile::ReadOwner | QFile::WriteOwner);
        QCOMPARE(f.answerer.seen(),
                 QStringList{"Cannot save " + f.config.iniPath() + ": the file is read-only."});
        QCOMPARE(f.main()->findChild<QLabel*>(QStringLiteral("lbl1"))->text(), QStringLiteral("Silver"));
        QCOMPARE(f.iniText(), before);
    }

    // A failed save is reported only once the new settings hold: a job that
    // comes due while its box is up goes out with the new masks on the new port.
    void jobDueWhileAFailedSaveIsReportedUsesTheNewSettings()
    {
        ConsoleFixture f;
        f.start();
        PtyPeer com2;
        QVERIFY(com2.linkAs(f.config.baloDir() + "/COM2"));
        QVERIFY(QFile::setPermissions(f.config.iniPath(), QFile::ReadOwner));
        // While the save's failure is reported, the job tick runs.
        auto tickWhileReported = [&f](QWidget* box) {
            // The ticks run from the event loop of the open error box, which is the situation
            // under test.
            QTimer::singleShot(0, box, [&f, box] {
                f.answerer.answer(kOk); // "Download format completely !"
                f.ticks(4);
                // Closes the save error only after the job has run and its own completion box has
                // been answered.
                QTest::keyClick(box, Qt::Key_Return);
            });
        };
        inParams(f.answerer, [&f, tickWhileReported](TfrmParam* p) {
            p->edtMask[0]->setText(QStringLiteral("99.8"));
            p->cboPort->setCurrentIndex(1);
            // The order matters: Yes is for the download question, the handler after it for the
            // save error that follows.
            f.answerer.answer(kYes);
            f.answerer.then(tickWhileReported);
            p->spdDownload->click();
        });
        f.main()->ParametersSetup1->trigger();
        QVERIFY(f.answerer.waitDone());
        QFile::setPermissions(f.config.iniPath(), QFile::ReadOwner | QFile::WriteOwner);
        QCOMPARE(f.answerer.seen(),
                 (QStringList{"Are you sure to download format data?",
                              "Cannot save " + f.config.iniPath() + ": the file is read-only.",
                              "Download format completely !"}));
        QCOMPARE(com2.readFor(50), kHeader00
                                       + "{F1,99.8    }{F2,8888.88 }{F3,8888.88 }{F4,8888.88 }"
                                         "{F5,8888.88 }{F6,8888.88 }{E}");
        // The old port must stay silent; the job may not go out on the line that was open before
        // the change.
        QCOMPARE(f.sign.readFor(20), QByteArray());
    }
};

QTEST_MAIN(TestMainParams)
#include "tst_mainparams.moc"

/*
 * Drives the small modal dialogs as a user would, by keys or the close box, and checks what each
 * hands back. A modal dialog blocks its caller, so each test first queues its steps on a
 * ModalAnswerer, which carries them out while the dialog is up. Where waitDone() follows, it
 * confirms that the queued steps really ran.
 */
#include "about.h"
#include "consolefixture.h"
#include "signtest.h"

#include <QLabel>

class TestSmallDialogs : public QObject {
    Q_OBJECT

private slots:
    void signIdDialogAlwaysHandsBackAnId_data()
    {
        QTest::addColumn<int>("closeWith"); // a key, or 0 for the close box
        // Zero stands for the close box because the test takes any nonzero value as a key to
        // click.
        QTest::newRow("Enter") << int(Qt::Key_Return);
        QTest::newRow("Esc") << int(Qt::Key_Escape);
        QTest::newRow("close box") << 0;
    }
    void signIdDialogAlwaysHandsBackAnId()
    {
        QFETCH(int, closeWith);
        ModalAnswerer answerer;
        TfrmSelID dialog;
        dialog.cboID->setCurrentIndex(42); // left over from an earlier showing
        answerer.then([&](QWidget* shown) {
            QCOMPARE(shown->windowTitle(), QStringLiteral("Selecting Sign ID"));
            QCOMPARE(dialog.cboID->count(), 100);
            QCOMPARE(dialog.cboID->itemText(99), QStringLiteral("99"));
            // With no entry selected the index is -1, yet execute() must return 0, neither -1 nor
            // the 42 set earlier.
            dialog.cboID->setCurrentIndex(-1);
            if (closeWith)
                QTest::keyClick(dialog.cboID, Qt::Key(closeWith));
            else
                shown->close();
        });
        QCOMPARE(dialog.execute(), 0);
        QVERIFY(answerer.waitDone());
    }

    void signIdChosenByKeys()
    {
        ModalAnswerer answerer;
        TfrmSelID dialog;
        answerer.then([&](QWidget*) {
            // Entry texts equal their indexes, so the typed digits must select entry 57 and Enter
            // must return it as the ID.
            QTest::keyClicks(dialog.cboID, QStringLiteral("57"));
            QTest::keyClick(dialog.cboID, Qt::Key_Return);
        });
        QCOMPARE(dialog.execute(), 57);
    }

    void signTestAndAboutCloseByEnterAndEsc_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("Enter") << int(Qt::Key_Return);
        QTest::newRow("Esc") << int(Qt::Key_Escape);
    }
    void signTestAndAboutCloseByEnterAndEsc()
    {
        QFETCH(int, key);
        ModalAnswerer answerer;
        TfrmSignTest test;
        TfrmAbout about;
        // One press is queued for each exec() below, used up in that order. The results depend on
        // the dialog, not the key: the sign test gives Rejected and the about box Accepted, for
        // Enter and Esc alike.
        answerer.press(key);
        answerer.press(key);
        QCOMPARE(test.exec(), int(QDialog::Rejected));
        QCOMPARE(about.exec(), int(QDialog::Accepted));
        QVERIFY(answerer.waitDone());
        QCOMPARE(test.findChild<QLabel*>(QStringLiteral("Panel1"))->text(),
                 QStringLiteral("Sign is being tested."));
        QCOMPARE(about.findChild<QLabel*>(QStringLiteral("Version"))->text(), QStringLiteral("Version 1.0"));
    }

    void closingTheSelfTestAnyWayResendsTheValues()
    {
        ConsoleFixture f;
        f.start();
        // Must be queued before the trigger, which brings up the dialog.
        f.answerer.then([](QWidget* dialog) { dialog->close(); }); // the close box
        f.main()->DisplaySelfTest1->trigger();
        QVERIFY(f.answerer.waitDone());
        QVERIFY(f.main()->scheduler().isPending(SignJob::sjStartSelfTest));
        QVERIFY(f.main()->scheduler().isPending(SignJob::sjSendValues));
    }
};

QTEST_MAIN(TestSmallDialogs)
#include "tst_smalldialogs.moc"

// The console's main window and its jobs on the line, ticked by hand: what a
// send writes and refuses, jobs in position order, the sign's reply and its
// time-out, characters outside a reply, the self test, and a line that fails.

#include "consolefixture.h"
#include "filebytes.h"

#include "protocol.h"
#include "valuecheck.h"

#include <QLabel>
#include <QMessageBox>
#include <QToolButton>

namespace {

// 97 characters: a lead character, then per line an 8-character value and format.
QByteArray systemData(const QList<QByteArray>& values, const QList<QByteArray>& formats)
{
    // The fixed width makes the length certain: 1 + 6 × (8 + 8) = 97. shortReplyTimesOut relies on
    // this count by sending one character fewer.
    QByteArray reply = "#";
    // Padding with truncation keeps each entry at exactly 8 characters, so "12.5" goes out with
    // four trailing spaces and a longer entry is cut. Both lists must hold at least six entries,
    // since the index is not checked here.
    for (int i = 0; i < 6; ++i)
        reply += values[i].leftJustified(8, ' ', true) + formats[i].leftJustified(8, ' ', true);
    return reply;
}

// The same reply, value n + offset on line n, as it stands in the fields under
// the starting format 8888.88.
QByteArray numberedReply(int offset)
{
    QList<QByteArray> values;
    // Right-justifying to four places puts the point where the format 8888.88 has it: n = 1 with
    // offset 3 gives "   4.5", which systemData pads to 8 characters.
    for (int n = 1; n <= 6; ++n)
        values << QByteArray::number(n + offset).rightJustified(4, ' ') + ".5";
    return systemData(values, QList<QByteArray>(6, "8888.88"));
}

QString numberedValue(int line, int offset)
{
    return QStringLiteral("%1.5 ").arg(line + offset, 4);
}

} // namespace

// Each test builds its own ConsoleFixture, so no pending job, setting or typed value carries over
// to the next. Answers to message boxes are queued before the step that opens the box, because a
// modal box holds up its caller until it is closed.
class TestMainWindowJobs : public QObject {
    Q_OBJECT

private slots:
    void sendWritesTheTypedValuesOnce()
    {
        ConsoleFixture f;
        f.start();
        f.edit(1)->setFocus();
        // Typing starts at position 0, so "12" fills the first two digit positions. Position 5 is
        // the first one after the point, and the field then holds "12  .5 ", which the send pads
        // to 8 characters.
        f.edit(1)->home(false);
        QTest::keyClicks(f.edit(1), QStringLiteral("12"));
        f.edit(1)->setCursorPosition(5);
        QTest::keyClicks(f.edit(1), QStringLiteral("5"));
        // Without a mask the field takes free text. Its 11 characters must reach the line uncut,
        // so 8 is a minimum width for a sent value and not a limit.
        f.edit(3)->setEditMask(QString());
        f.edit(3)->setText(QStringLiteral("hello world"));
        // A click only marks the job as pending, so three clicks before the first tick must merge
        // into one send. The exact comparison of the bytes and the single box below would both
        // fail on a second one.
        for (int i = 0; i < 3; ++i)
            f.main()->spdSend->click();
        f.answerer.answer(kOk);
        f.ticks(6);
        QVERIFY(f.answerer.waitDone());
        const QByteArray expected = kHeader00
                                    + "{N1,12  .5  }{N2,    .   }{N3,hello world}{N4,    .   }"
                                      "{N5,    .   }{N6,    .   }{E}";
        QCOMPARE(f.sign.readFor(50), expected);
        QCOMPARE(f.answerer.seen(), QStringList{QStringLiteral("Send data completely !")});
        QVERIFY(!f.main()->palWait->isVisible());
    }

    void valueWithBraceIsRefusedAndNothingIsSent()
    {
        ConsoleFixture f;
        f.start();
        // An empty mask lets the braces into the field. Sent as typed, the text would end the
        // {N5,...} group early and put {QT}, the self test command, on the line.
        f.edit(5)->setEditMask(QString());
        f.edit(5)->setText(QStringLiteral("}{QT}{E}"));
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        // The icon has to be read while the box is open, since seen() keeps only the text. Return
        // then closes the box so that the tick can go on.
        f.answerer.then([&icon](QWidget* box) {
            icon = static_cast<QMessageBox*>(box)->icon();
            QTest::keyClick(box, Qt::Key_Return);
        });
        f.main()->spdSend->click();
        f.ticks(2);
        QVERIFY(f.answerer.waitDone());
        QCOMPARE(f.answerer.seen(), QStringList{ValueCheck::refusal(5, QStringLiteral("}{QT}{E}"))});
        QVERIFY(f.answerer.seen().first().startsWith(QStringLiteral("Line 5 holds")));
        QCOMPARE(icon, QMessageBox::Warning);
        QCOMPARE(f.sign.readFor(50), QByteArray());
        QVERIFY(!f.main()->scheduler().anyPending()); // dropped, not retried every cycle
        QVERIFY(!f.main()->palWait->isVisible());
    }

    void pendingJobsRunInPositionOrder()
    {
        ConsoleFixture f;
        f.start();
        // Raised in the reverse of the expected order: formats first, values second. The values
        // must still go out first, which shows that position decides and not the time of raising.
        f.main()->scheduler().raise(SignJob::sjDownloadFormats);
        f.main()->scheduler().raise(SignJob::sjSendValues);
        f.answerer.answer(kOk);
        f.answerer.answer(kOk);
        f.ticks(4);
        QVERIFY(f.answerer.waitDone());
        // The extra parentheses keep the comma between the two strings from splitting the macro's
        // arguments.
        QCOMPARE(f.answerer.seen(), (QStringList{QStringLiteral("Send data completely !"),
                                                 QStringLiteral("Download format completely !")}));
        const QByteArray untouched = "    .   ";
        const QByteArray format = "8888.88 ";
        QCOMPARE(f.sign.readFor(50), kHeader00 + "{N1," + untouched + "}{N2," + untouched + "}{N3,"
                                         + untouched + "}{N4," + untouched + "}{N5," + untouched + "}{N6,"
                                         + untouched + "}{E}" + kHeader00 + "{F1," + format + "}{F2," + format
                                         + "}{F3," + format + "}{F4," + format + "}{F5," + format + "}{F6,"
                                         + format + "}{E}");
    }

    void completeReplyReplacesValuesFormatsAndFile()
    {
        ConsoleFixture f;
        // Answering yes at the start leaves a request for the sign's data pending; the first tick
        // writes its 28 characters and the wait for the reply begins.
        f.start(0, kYes);
        f.ticks(1);
        QCOMPARE(f.sign.readExactly(28).size(), 28);
        f.main()->scheduler().raise(SignJob::sjSendValues); // waits for the reply
        f.ticks(6);
        // Six ticks pass with the send pending and nothing is written, because a job going out now
        // would cut into the wait for the reply.
        QCOMPARE(f.sign.readFor(20), QByteArray());
        f.sign.write(
            systemData({"12.5", "1", "2", "3", "4", "5"}, {"88.8", "8", "18", "99.8", "888", "8888.88"})
            + "tail");
        QTRY_VERIFY(!f.main()->scheduler().awaitingReply());
        QVERIFY(!f.main()->tmrPortTimeout->isActive());
        QVERIFY(!f.main()->palWait->isVisible());
        QCOMPARE(f.main()->settings().Formats[0], QStringLiteral("88.8    "));
        // In a format, 8 is a digit position and becomes 9 in the edit mask; any other character
        // is fixed and gets escaped. So "99.8" turns into two fixed nines, a fixed point and one
        // digit.
        QCOMPARE(f.edit(4)->editMask(), QStringLiteral("\\9\\9\\.9"));
        // Each value put in under the old mask 8888.88, then fitted to its line's new
        // mask: fixed characters of the new format replace what stood there.
        const QStringList values = {"12.5", "1", "1 ", "99. ", "4  ", "5   .  "};
        for (int n = 1; n <= 6; ++n)
            QCOMPARE(f.edit(n)->value(), values[n - 1]);
        QVERIFY(f.iniText().contains("mask3=18      "));
        QVERIFY(f.answerer.seen().isEmpty()); // no box for the reply
        // The send raised during the wait was held, not lost: with the reply complete, the next
        // ticks write it.
        f.answerer.answer(kOk);
        f.ticks(6);
        QVERIFY(f.answerer.waitDone());
        QVERIFY(f.sign.readFor(20).startsWith(kHeader00 + "{N1,"));
    }

    void shortReplyTimesOut()
    {
        ConsoleFixture f;
        f.start(0, kYes);
        f.ticks(1);
        f.sign.readExactly(28);
        // One character short of the 97 that complete a reply, so the characters stay in the
        // buffer and the wait goes on.
        f.sign.write(QByteArray(96, 'x'));
        QTRY_COMPARE(f.main()->scheduler().replyBuffer().size(), 96);
        f.answerer.answer(kOk);
        // Calling the timer's slot directly spares the test the real waiting time. The time-out
        // must end the wait, empty the buffer and leave the fields untouched.
        f.main()->tmrPortTimeoutTimer();
        QVERIFY(f.answerer.waitDone());
        QCOMPARE(f.answerer.seen().last(), QStringLiteral("Time Out on serial port!"));
        QVERIFY(!f.main()->scheduler().awaitingReply());
        QVERIFY(f.main()->scheduler().replyBuffer().isEmpty());
        QCOMPARE(f.edit(1)->value(), QStringLiteral("    .  "));
    }

    void charactersWhileIdleAreDropped()
    {
        ConsoleFixture f;
        f.start();
        // The counter must exist before the write to catch every character. Waiting for 120
        // arrivals and then for an empty port proves that the characters were read; otherwise the
        // empty buffer would only show that nothing had come yet.
        ArrivalCount arrived(f.main()->comPort());
        // More than the 97 characters of a full reply, so counting them while idle would be enough
        // to fill the fields.
        f.sign.write(QByteArray(120, 'z'));
        QTRY_COMPARE(arrived.bytes, 120);
        QTRY_COMPARE(f.main()->comPort()->charReady(), 0);
        QVERIFY(f.main()->scheduler().replyBuffer().isEmpty());
        QCOMPARE(f.edit(1)->value(), QStringLiteral("    .  "));
    }

    // Every character of the wait counts, an echo of the request too; only
    // RS485=1 in [Line] says that the line echoes, and then an exact echo at
    // the start is dropped. The INI service keeps the section through the save.
    void echoDuringTheWait_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("line1");
        QTest::newRow("counts as reply") << QByteArray() << QStringLiteral("    .  ");
        QTest::newRow("RS485=1: dropped") << QByteArray("[Line]\r\nRS485=1\r\n") << numberedValue(1, 3);
    }
    void echoDuringTheWait()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QString, line1);
        ConsoleFixture f;
        // Written before start(), so that the setting is in place when the console comes up. It
        // also brings one more box at the start, hence the extra kOk below.
        if (!ini.isEmpty())
            QVERIFY(writeBytes(f.config.iniPath(), ini));
        // start() returns the texts of the boxes met while starting.
        const QStringList seen = f.start(0, kYes, ConsoleFixture::Timing::ByHand,
                                         ini.isEmpty() ? QStringList() : QStringList{kOk});
        if (!ini.isEmpty())
            QVERIFY2(seen.first().startsWith("RS485=1 in the [Line] section of ZARN.INI: COM1 (")
                         && seen.first().contains("the driver has no RS-485 mode"),
                     qPrintable(seen.join('|')));
        f.ticks(1);
        const QByteArray request = f.sign.readExactly(28);
        f.sign.write(request);
        f.sign.write(numberedReply(3));
        QTRY_VERIFY(!f.main()->scheduler().awaitingReply());
        QCOMPARE(f.edit(1)->value(), line1); // "@@@@@@@@" fits no digit position
        if (!ini.isEmpty())
            QVERIFY(f.iniText().startsWith(ini));
    }

    // The reply and more in one delivery: the rest is dropped, and the next
    // request's reply is counted from its own first character.
    void charactersAfterTheReplyAreDropped()
    {
        ConsoleFixture f;
        f.start(0, kYes);
        ArrivalCount arrived(f.main()->comPort());
        f.ticks(1);
        QCOMPARE(f.sign.readExactly(28).size(), 28);
        // 97 characters of reply and 4 more. Were "TAIL" kept, the second reply would be counted
        // from it and every value would shift by four places.
        const QByteArray delivery = numberedReply(0) + "TAIL";
        f.sign.write(delivery);
        QTRY_COMPARE(arrived.bytes, delivery.size());
        QTRY_COMPARE(f.main()->comPort()->charReady(), 0);
        QVERIFY(!f.main()->scheduler().awaitingReply());
        QVERIFY(f.main()->scheduler().replyBuffer().isEmpty());
        QCOMPARE(f.edit(6)->value(), numberedValue(6, 0));

        f.main()->scheduler().raise(SignJob::sjUploadSystemData);
        f.ticks(6);
        QCOMPARE(f.sign.readExactly(28).size(), 28);
        f.sign.write(numberedReply(10));
        QTRY_VERIFY(!f.main()->scheduler().awaitingReply());
        for (int n = 1; n <= 6; ++n)
            QCOMPARE(f.edit(n)->value(), numberedValue(n, 10));
    }

    void selfTestThenValuesAgain()
    {
        ConsoleFixture f;
        f.start();
        // The ticks have to run inside this handler, while the dialog is open. The test raises no
        // send itself: closing the dialog brings the values back to the sign, and the kOk queued
        // next answers that send's box.
        f.answerer.then([&](QWidget* dialog) {
            QCOMPARE(dialog->windowTitle(), QStringLiteral("Testing Sign..."));
            f.ticks(5); // the self test goes out while the dialog is open
            dialog->close();
        });
        f.answerer.answer(kOk);
        f.main()->DisplaySelfTest1->trigger();
        f.ticks(3);
        QVERIFY(f.answerer.waitDone());
        const QByteArray line = f.sign.readFor(50);
        QVERIFY(line.startsWith(kHeader00 + "{QT}{E}" + kHeader00 + "{N1,"));
    }

    void failedWriteIsReportedOnceAndTheSchedulerGoesOn()
    {
        ConsoleFixture f;
        f.start();
        // Unplugged after a good start, so the port is open and it is the write in the tick that
        // fails.
        f.unplug();
        f.main()->spdSend->click();
        f.answerer.answer(kOk);
        f.ticks(2);
        QVERIFY(f.answerer.waitDone());
        QCOMPARE(f.answerer.seen().size(), 1);
        QVERIFY(f.answerer.seen().first().startsWith(QStringLiteral("COM1")));
        // The failed job is dropped, yet the job timer keeps running, so later jobs still get
        // their turn.
        QVERIFY(!f.main()->scheduler().anyPending());
        QVERIFY(!f.main()->palWait->isVisible());
        QVERIFY(f.main()->tmrJob->isActive());
        f.ticks(12);
        QCOMPARE(f.answerer.seen().size(), 1); // no loop of error boxes
    }

    void failedRequestDoesNotWaitForever()
    {
        ConsoleFixture f;
        f.start();
        f.unplug();
        f.main()->scheduler().raise(SignJob::sjUploadSystemData);
        f.answerer.answer(kOk);
        f.ticks(1);
        QVERIFY(f.answerer.waitDone());
        // A wait left standing after a failed write would hold back every later job, as the
        // pending send is held in completeReplyReplacesValuesFormatsAndFile.
        QVERIFY(!f.main()->scheduler().awaitingReply());
        QVERIFY(!f.main()->tmrPortTimeout->isActive());
    }
};

// The class with Q_OBJECT is defined in this .cpp, so its moc output has to be included here,
// after the class.
QTEST_MAIN(TestMainWindowJobs)
#include "tst_mainwindow_jobs.moc"

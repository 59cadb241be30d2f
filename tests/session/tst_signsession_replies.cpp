// The sign session and the sign's reply: a fetch that stores it or leaves the
// settings alone, the wait that follows the line speed, a late answer and bytes
// from before the request, an echo of the request, and a reply that is no sign's.

#include "filebytes.h"
#include "sessionfixture.h"
#include "textescape.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <sys/ioctl.h>

namespace {

// Until count bytes wait in the open port's device. The event loop does not
// turn meanwhile, so the program has not read them.
bool waitUnread(const ComPort& port, int count)
{
    QDeadlineTimer deadline(5000);
    int unread = 0;
    while (::ioctl(port.descriptor(), FIONREAD, &unread) == 0 && unread < count && !deadline.hasExpired())
        QThread::msleep(1);
    return unread >= count;
}

} // namespace

class TestSignSessionReplies : public QObject {
    Q_OBJECT
private slots:
    void fetchReadsAndStoresTheReply()
    {
        SessionFixture f;
        ConsoleSettings settings;
        settings.WindowsDirectory = f.config.baloDir();
        f.session.setSettings(&settings);
        QCOMPARE(f.startSavingFetch(), kHeader05 + "{US}{E}");
        // The reply in two pieces, and bytes after it, which are not part of it.
        const QByteArray answer = reply(kSignValues, kSignFormats);
        f.sign.write(answer.left(40));
        QVERIFY(!QTest::qWaitFor([&f] { return !f.outcomes.isEmpty(); }, 50));
        f.sign.write(answer.mid(40) + "trailing");
        const JobOutcome outcome = f.outcome();
        QVERIFY2(outcome.ok, qPrintable(outcome.error));
        QCOMPARE(outcome.systemData->values[1], QString("   1.299"));
        QCOMPARE(outcome.systemData->formats[1], QString("88.888  "));
        QCOMPARE(settings.Formats[1], QString("88.888  "));
        QFile ini(f.config.iniPath());
        QVERIFY(ini.open(QIODevice::ReadOnly));
        QVERIFY(ini.readAll().contains("88.888  "));
        QCOMPARE(f.auditEntries().last().outcome, QString("reply received"));
    }

    // Only a fetch that asks for it stores the sign's formats.
    void fetchWithoutSavingLeavesTheSettingsAlone()
    {
        SessionFixture f;
        const QByteArray ini = "[Screen]\r\nmask1=8.888\r\nmask2=88.88\r\n";
        QVERIFY(writeBytes(f.config.iniPath(), ini));
        ConsoleSettings settings;
        settings.WindowsDirectory = f.config.baloDir();
        LoadSettings(settings);
        const LineTexts formats = settings.Formats;
        f.session.setSettings(&settings);
        f.session.start(request(SignJob::sjUploadSystemData));
        QCOMPARE(f.pauseAndRead(28), kHeader05 + "{US}{E}");
        f.sign.write(reply(kSignValues, kSignFormats));
        const JobOutcome outcome = f.outcome();
        QVERIFY2(outcome.ok, qPrintable(outcome.error));
        QCOMPARE(outcome.systemData->formats[1], QString("88.888  "));
        QCOMPARE(settings.Formats, formats);
        QCOMPARE(readBytes(f.config.iniPath()), ini);
    }

    // 8 s, or the wire time of request and reply plus 2 s where that is longer:
    // 28 + 97 characters take 8334 ms at 150 bit/s.
    void replyWaitFollowsTheLineSpeed_data()
    {
        QTest::addColumn<qint32>("speed");
        QTest::addColumn<int>("waitMs");
        QTest::newRow("9600") << 9600 << 8000;
        QTest::newRow("300") << 300 << 8000;
        QTest::newRow("150") << 150 << 10334;
    }
    void replyWaitFollowsTheLineSpeed()
    {
        QFETCH(qint32, speed);
        QFETCH(int, waitMs);
        SessionFixture f;
        f.port.setBaud(speed);
        f.session.start(request(SignJob::sjUploadSystemData));
        QCOMPARE(f.pauseAndRead(28).size(), 28);
        f.sign.write(reply(kSignValues, kSignFormats).left(96));
        QVERIFY(f.waitReceived(96));
        f.clock.advance(waitMs - 1);
        QVERIFY(!QTest::qWaitFor([&f] { return !f.outcomes.isEmpty(); }, 50));
        f.clock.advance(1);
        const JobOutcome outcome = f.outcome();
        QVERIFY(!outcome.ok);
        QVERIFY(!outcome.refused);
        QVERIFY2(outcome.error.endsWith("(timed out)"), qPrintable(outcome.error));
        QVERIFY(!outcome.systemData);
        QCOMPARE(f.auditEntries().last().outcome, QString("timed out"));
    }

    // Nothing in a reply names the sign: sign 02 answering after its time-out
    // must not be read as the answer of sign 03, asked next.
    void aLateAnswerIsNeverTheNextSigns()
    {
        SessionFixture f;
        f.session.start(request(SignJob::sjUploadSystemData, 2));
        QCOMPARE(f.pauseAndRead(28), kHeader02 + "{US}{E}");
        f.clock.advance(SignSession::kReplyTimeoutMs);
        QVERIFY(!f.outcome().ok);

        f.session.start(request(SignJob::sjUploadSystemData, 3));
        f.clock.advance(700); // 9 s after the request: sign 02 answers now
        QVERIFY(f.sign.readFor(20).isEmpty());
        f.sign.write(reply(kSignValues, kSignFormats));
        QVERIFY(f.waitReceived(97));
        // Quiet for a reply's 102 ms at 9600 bit/s and 2 s, from its last byte.
        f.clock.advance(2101);
        QVERIFY(f.sign.readFor(20).isEmpty());
        f.clock.advance(1);
        QCOMPARE(f.sign.readExactly(28), kHeader03 + "{US}{E}");
        f.clock.advance(SignSession::kReplyTimeoutMs);
        const JobOutcome outcome = f.outcome();
        QVERIFY2(!outcome.ok && outcome.error.endsWith("(timed out)"), qPrintable(outcome.error));
        QVERIFY(!outcome.systemData);
    }

    // An answer later still, already in the port when sign 03's request goes
    // out, came before any sign could answer that request: only what follows counts.
    void bytesBeforeTheRequestLeftAreNotCounted()
    {
        SessionFixture f;
        f.port.setOpen(true);
        f.session.start(request(SignJob::sjUploadSystemData, 3));
        QStringList late = kSignValues;
        late[0] = "  66.6  ";
        f.sign.write(reply(late, kSignFormats));
        QVERIFY(waitUnread(f.port, 97));
        QCOMPARE(f.pauseAndRead(28), kHeader03 + "{US}{E}");
        f.sign.write(reply(kSignValues, kSignFormats));
        const JobOutcome outcome = f.outcome();
        QVERIFY2(outcome.ok, qPrintable(outcome.error));
        QCOMPARE(outcome.systemData->values[0], QString("  12.5  "));
    }

    // A 2-wire RS-485 adapter hands back the request: discarded where the line
    // is said to echo, refused elsewhere, and then nothing of it is stored.
    void anEchoOfTheRequest_data()
    {
        QTest::addColumn<bool>("lineEchoes");
        QTest::addColumn<QByteArray>("echo");
        QTest::addColumn<bool>("read");
        QTest::newRow("echoed, line echoes") << true << kHeader05 + "{US}{E}" << true;
        QTest::newRow("not echoed, line echoes") << true << QByteArray() << true;
        QTest::newRow("echoed, line not said to echo") << false << kHeader05 + "{US}{E}" << false;
    }
    void anEchoOfTheRequest()
    {
        QFETCH(bool, lineEchoes);
        QFETCH(QByteArray, echo);
        QFETCH(bool, read);
        SessionFixture f;
        const QByteArray ini = "[Screen]\r\nmask1=8.888\r\n";
        QVERIFY(writeBytes(f.config.iniPath(), ini));
        ConsoleSettings settings;
        settings.WindowsDirectory = f.config.baloDir();
        LoadSettings(settings);
        f.session.setSettings(&settings);
        f.session.setLineEchoes(lineEchoes);
        QCOMPARE(f.startSavingFetch(), kHeader05 + "{US}{E}");
        const QByteArray answer = echo + reply(kSignValues, kSignFormats);
        f.sign.write(answer.left(20)); // the echo comes in pieces, as an adapter hands it on
        f.sign.write(answer.mid(20));
        const JobOutcome outcome = f.outcome();
        QCOMPARE(outcome.ok, read);
        if (read) {
            QCOMPARE(outcome.systemData->formats[1], QString("88.888  "));
            return;
        }
        QVERIFY2(outcome.error.startsWith("sign 05: this is our own request, echoed: an RS-485 adapter in "
                                          "2-wire mode? try --rs485"),
                 qPrintable(outcome.error));
        QVERIFY(!outcome.systemData);
        QCOMPARE(settings.Formats[0], QString("8.888"));
        QCOMPARE(readBytes(f.config.iniPath()), ini);
        QVERIFY(f.auditEntries().last().outcome.startsWith("reply refused: this is our own request"));
    }

    // 97 characters whose formats hold anything but 8, 9, 1, "." and blanks are
    // no sign's system data: refused, what came named, nothing stored.
    void aReplyThatIsNoSignsIsRefused_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("line"); // the first format that is not one
        QByteArray noise(97, '\0');
        for (int i = 0; i < noise.size(); ++i)
            noise[i] = char((i * 37 + 11) % 256);
        QTest::newRow("noise") << noise << 1;
        QStringList formats = kSignFormats;
        formats[1] = "{N2,1.2}";
        QTest::newRow("a command in a format") << reply(kSignValues, formats) << 2;
        formats[1] = "8\x1b[2J";
        QTest::newRow("a control in a format") << reply(kSignValues, formats) << 2;
        formats[1] = "88.8";
        formats[5] = "8,8";
        QTest::newRow("a comma in line 6") << reply(kSignValues, formats) << 6;
    }
    void aReplyThatIsNoSignsIsRefused()
    {
        QFETCH(QByteArray, answer);
        QFETCH(int, line);
        const QString named = QStringLiteral("format of line %1 is \"%2\"")
                                  .arg(line)
                                  .arg(TextEscape::bytes(answer.mid(1 + (2 * line - 1) * 8, 8)));
        SessionFixture f;
        ConsoleSettings settings;
        settings.WindowsDirectory = f.config.baloDir();
        f.session.setSettings(&settings);
        QCOMPARE(f.startSavingFetch(), kHeader05 + "{US}{E}");
        f.sign.write(answer);
        const JobOutcome outcome = f.outcome();
        QVERIFY(!outcome.ok);
        QVERIFY(!outcome.systemData);
        QVERIFY2(outcome.error.startsWith("sign 05: not a sign's system data: the " + named),
                 qPrintable(outcome.error));
        QVERIFY2(outcome.error.endsWith(" (came: \"" + TextEscape::bytes(answer) + "\")"),
                 qPrintable(outcome.error));
        QVERIFY(!QFile::exists(f.config.iniPath()));
        QCOMPARE(settings.Formats, ConsoleSettings().Formats);
    }
};

QTEST_GUILESS_MAIN(TestSignSessionReplies)
#include "tst_signsession_replies.moc"

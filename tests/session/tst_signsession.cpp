// The sign session without a window: the real serial layer on a pseudo-terminal
// whose far end the test plays, and a clock the test moves by hand, so the 300 ms
// pause and the 8 s reply wait take no time.

#include "auditlog.h"
#include "comport.h"
#include "filebytes.h"
#include "linelock.h"
#include "manualclock.h"
#include "pty.h"
#include "signport.h"
#include "signsession.h"
#include "tempconfig.h"
#include "textescape.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QThread>
#include <QSignalSpy>
#include <QTest>

#include <sys/ioctl.h>
#include <unistd.h>

// QTest::addColumn and QFETCH carry a JobRequest inside a QVariant, which needs this declaration.
// It has to stand at global scope and ahead of its first use in a test.
Q_DECLARE_METATYPE(JobRequest)

namespace {

// Each header has 21 characters: ten @ and eleven for the braces and what they hold. With {US} or
// {QT} (4) and {E} (3) that makes the 28 characters which the tests read for a fetch or a
// self-test.
const QByteArray kHeader02 = "@@@@@@@@@@{D02,M=TVQ}";
const QByteArray kHeader03 = "@@@@@@@@@@{D03,M=TVQ}";
const QByteArray kHeader05 = "@@@@@@@@@@{D05,M=TVQ}";

// Until count bytes wait in the open port's device. The event loop does not
// turn meanwhile, so the program has not read them.
bool waitUnread(const ComPort& port, int count)
{
    QDeadlineTimer deadline(5000);
    int unread = 0;
    // FIONREAD asks the kernel how much waits without taking any of it. The loop sleeps instead of
    // calling qWait, which would turn the event loop and let the program read the bytes. Should
    // ioctl fail, the loop ends with unread short of count, and the result is false.
    while (::ioctl(port.descriptor(), FIONREAD, &unread) == 0 && unread < count && !deadline.hasExpired())
        QThread::msleep(1);
    return unread >= count;
}

// The sign's 97-character answer: one leading character, then value and format per line.
QByteArray reply(const QStringList& values, const QStringList& formats)
{
    // One character plus six lines of 8 + 8 makes 97. The true in leftJustified also cuts longer
    // texts to eight, so the length holds for any input; both lists need six entries, as they are
    // read by index.
    QByteArray bytes = "#";
    for (int n = 0; n < kLineCount; ++n)
        bytes += values[n].toLatin1().leftJustified(8, ' ', true)
                 + formats[n].toLatin1().leftJustified(8, ' ', true);
    return bytes;
}

const QStringList kSignValues = {"  12.5  ", "   1.299", "    .   ", "1       ", "        ", "  99    "};
const QStringList kSignFormats = {"8888.88 ", "88.888  ", "8888.88 ", "8       ", "        ", "8888    "};

// The order of the members matters: the audit log takes its path from config, the session refers
// to signPort, and signPort to port. They are built from top to bottom and destroyed in reverse,
// so the session goes before the port and the clock it uses.
struct SessionFixture {
    TempConfig config;
    PtyPeer sign;
    ManualClock clock;
    ComPort port;
    ComPortSignPort signPort{port, ComPortSignPort::Reading::ReadsLine};
    AuditLog audit{config.auditLogPath()};
    SignSession session{signPort, QStringLiteral("zarnctl")};
    QList<JobOutcome> outcomes;
    qsizetype received = 0;

    SessionFixture()
    {
        // COM1 in the configuration directory becomes a link to the pseudo-terminal. A test can
        // make the device vanish by replacing that link.
        sign.linkAs(config.baloDir() + "/COM1");
        session.setClock(clock);
        session.setAuditLog(&audit);
        QObject::connect(&session, &SignSession::finished, [this](const JobOutcome& o) { outcomes << o; });
        QObject::connect(&signPort, &SignPort::received,
                         [this](const QByteArray& b) { received += b.size(); });
    }

    // Until the session has been handed count bytes from the sign in all.
    bool waitReceived(qsizetype count)
    {
        return QTest::qWaitFor([this, count] { return received >= count; });
    }

    // Moves past the pause and returns the message the sign got.
    QByteArray pauseAndRead(int bytes)
    {
        // The clock moves by exactly the pause, so the pause must already have begun. Where a
        // message follows a reply from the sign, call waitReceived() first, otherwise the clock
        // may move before the session has taken the reply.
        clock.advance(SignSession::kSendPauseMs);
        return sign.readExactly(bytes);
    }

    JobOutcome outcome()
    {
        // When no outcome comes in time, a default one is returned, because takeFirst() must not
        // be called on an empty list. Outcomes are handed out in the order in which they were
        // reported.
        if (!QTest::qWaitFor([this] { return !outcomes.isEmpty(); }))
            return {};
        return outcomes.takeFirst();
    }

    // The file is read anew on each call, so the result holds what has been logged up to that
    // moment.
    QList<AuditEntry> auditEntries() const { return AuditLog::read(config.auditLogPath()); }
};

JobRequest request(SignJob job, int signId = 5)
{
    JobRequest r;
    r.job = job;
    r.signId = signId;
    return r;
}

} // namespace

// A test starts a job, moves the clock, plays the sign at the far end and then takes the outcome.
// The clock stands still between steps, so limits can be checked to the millisecond. Real time
// passes in short waits such as readFor(20), which show that nothing came.
class TestSignSession : public QObject {
    Q_OBJECT
private slots:
    void writesEachJobAfterThePause_data()
    {
        QTest::addColumn<JobRequest>("job");
        QTest::addColumn<QByteArray>("commands");

        JobRequest send = request(SignJob::sjSendValues);
        // Values are filled with blanks to eight characters but not cut: the seven of "  12.5 "
        // get one blank, while "12345678901" goes out with all eleven. An empty text is sent as
        // eight blanks.
        send.values = {"  12.5 ", "1", "", "12345678901", "    .  ", "x"};
        QTest::newRow("send")
            << send
            << QByteArray(
                   "{N1,  12.5  }{N2,1       }{N3,        }{N4,12345678901}{N5,    .   }{N6,x       }");
        JobRequest dimAuto = request(SignJob::sjSendDimming);
        // With false first, the command uses the two middle numbers (A,1,4) and leaves out the
        // last. With true, as in the next row, it uses only the last one (M,5).
        dimAuto.dimming = {false, 1, 4, 1};
        QTest::newRow("dim auto") << dimAuto << QByteArray("{S DM=A,1,4}");
        JobRequest dimFixed = request(SignJob::sjSendDimming);
        dimFixed.dimming = {true, 1, 1, 5};
        QTest::newRow("dim fixed") << dimFixed << QByteArray("{S DM=M,5}");
        JobRequest formats = request(SignJob::sjDownloadFormats);
        // Formats follow the same padding as values, and the nine characters of "888888888" go out
        // whole.
        formats.formats = {"8888.88", "88.88", "", "888888888", "9.1", "8"};
        QTest::newRow("formats")
            << formats
            << QByteArray("{F1,8888.88 }{F2,88.88   }{F3,        }{F4,888888888}{F5,9.1     }{F6,8       }");
        QTest::newRow("selftest") << request(SignJob::sjStartSelfTest) << QByteArray("{QT}");
    }
    void writesEachJobAfterThePause()
    {
        QFETCH(JobRequest, job);
        QFETCH(QByteArray, commands);
        SessionFixture f;
        const QByteArray expected = kHeader05 + commands + "{E}";
        f.session.start(job);
        // One millisecond short of the pause the line must be silent, and the single millisecond
        // after it must release the message. Together the two steps pin the length of the pause.
        f.clock.advance(SignSession::kSendPauseMs - 1);
        QVERIFY(f.sign.readFor(20).isEmpty()); // nothing before the pause is over
        f.clock.advance(1);
        QCOMPARE(f.sign.readExactly(expected.size()), expected);
        const JobOutcome outcome = f.outcome();
        QVERIFY2(outcome.ok, qPrintable(outcome.error));
        QCOMPARE(outcome.message, expected);
        QCOMPARE(outcome.id, 5);
        const QList<AuditEntry> log = f.auditEntries();
        // These jobs write one message and wait for no answer, so there is one entry, and it says
        // "written".
        QCOMPARE(log.size(), 1);
        QCOMPARE(log[0].message, expected);
        QCOMPARE(log[0].outcome, QString("written"));
        QCOMPARE(log[0].program, QString("zarnctl"));
        QCOMPARE(log[0].port, QString("COM1"));
        // The log names the device behind the COM1 link as well as the port name itself.
        QCOMPARE(log[0].device, f.sign.devicePath());
        QCOMPARE(log[0].job, jobName(job.job));
    }

    void fetchReadsAndStoresTheReply()
    {
        SessionFixture f;
        ConsoleSettings settings;
        // The session stores the formats in the ini file of this directory, so it has to point
        // into the temporary configuration before the job starts.
        settings.WindowsDirectory = f.config.baloDir();
        f.session.setSettings(&settings);
        JobRequest fetch = request(SignJob::sjUploadSystemData);
        fetch.saveFormats = true;
        f.session.start(fetch);
        QCOMPARE(f.pauseAndRead(28), kHeader05 + "{US}{E}");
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
        // Reading the file itself shows that the format reached the disk and not only the settings
        // in memory.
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
        // Request and reply take 1250 bits at ten per character, which is 4167 ms at 300 bit/s.
        // With 2 s added that is 6167 ms, still below 8 s, so the fixed wait applies.
        QTest::newRow("300") << 300 << 8000;
        // The 1250 bits take 8333.3 ms at this speed, rounded up to 8334. Adding 2000 gives 10334,
        // which is longer than 8 s.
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
        // One character short of a full reply. It must neither be taken as complete nor end the
        // wait early, and its content must not appear in the outcome.
        f.sign.write(reply(kSignValues, kSignFormats).left(96));
        QVERIFY(f.waitReceived(96));
        f.clock.advance(waitMs - 1);
        QVERIFY(!QTest::qWaitFor([&f] { return !f.outcomes.isEmpty(); }, 50));
        f.clock.advance(1);
        const JobOutcome outcome = f.outcome();
        QVERIFY(!outcome.ok);
        // The request did go out, so a time-out counts as failed but not as refused.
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
        // This ends the first job with no answer received, which is what makes the session wary of
        // the line before its next request.
        f.clock.advance(SignSession::kReplyTimeoutMs);
        QVERIFY(!f.outcome().ok);

        f.session.start(request(SignJob::sjUploadSystemData, 3));
        f.clock.advance(700); // 9 s after the request: sign 02 answers now
        // More than twice the usual 300 ms has passed since the start, and the request for sign 03
        // is still held back.
        QVERIFY(f.sign.readFor(20).isEmpty());
        f.sign.write(reply(kSignValues, kSignFormats));
        QVERIFY(f.waitReceived(97));
        // Quiet for a reply's 102 ms at 9600 bit/s and 2 s, from its last byte.
        f.clock.advance(2101);
        QVERIFY(f.sign.readFor(20).isEmpty());
        f.clock.advance(1);
        QCOMPARE(f.sign.readExactly(28), kHeader03 + "{US}{E}");
        // Sign 03 gives no answer here. That its job times out shows that the 97 characters which
        // came earlier were not kept for it.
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
        // The port is opened ahead of the job so that the late answer can pile up in the device
        // while the pause is still running.
        f.port.setOpen(true);
        f.session.start(request(SignJob::sjUploadSystemData, 3));
        QStringList late = kSignValues;
        late[0] = "  66.6  ";
        f.sign.write(reply(late, kSignFormats));
        // Waiting here without turning the event loop makes sure that all 97 bytes are in the
        // device, unread, before the request leaves.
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
        // lineEchoes is what the session is told, echo is what the line hands back, and read says
        // whether the reply behind it is accepted.
        QTest::addColumn<bool>("lineEchoes");
        QTest::addColumn<QByteArray>("echo");
        QTest::addColumn<bool>("read");
        QTest::newRow("echoed, line echoes") << true << kHeader05 + "{US}{E}" << true;
        // A line may be said to echo and not do it. The session must compare what came with its
        // request and not simply drop 28 characters, or it would lose the start of the reply.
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
        JobRequest fetch = request(SignJob::sjUploadSystemData);
        fetch.saveFormats = true;
        f.session.start(fetch);
        QCOMPARE(f.pauseAndRead(28), kHeader05 + "{US}{E}");
        const QByteArray answer = echo + reply(kSignValues, kSignFormats);
        // Twenty characters end inside the 28 of an echo, or inside the reply itself where there
        // is none. A part of an echo must therefore not be judged before the rest has come.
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
        // The command has exactly eight characters and fills the field, so the length of the reply
        // gives no hint that something is wrong.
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
        JobRequest fetch = request(SignJob::sjUploadSystemData);
        fetch.saveFormats = true;
        f.session.start(fetch);
        QCOMPARE(f.pauseAndRead(28), kHeader05 + "{US}{E}");
        f.sign.write(answer);
        const JobOutcome outcome = f.outcome();
        QVERIFY(!outcome.ok);
        QVERIFY(!outcome.systemData);
        QVERIFY2(outcome.error.startsWith("sign 05: not a sign's system data: the " + named),
                 qPrintable(outcome.error));
        QVERIFY2(outcome.error.endsWith(" (came: \"" + TextEscape::bytes(answer) + "\")"),
                 qPrintable(outcome.error));
        // The test wrote no ini file beforehand, so its mere existence would mean that the refused
        // formats were stored.
        QVERIFY(!QFile::exists(f.config.iniPath()));
        QCOMPARE(settings.Formats, ConsoleSettings().Formats);
    }

    // The job's own message went out and only the read-back failed: the error
    // says so, since the sign now shows what was written, whatever it answers.
    void aVerifyThatTimesOutSaysTheJobWasWritten_data()
    {
        QTest::addColumn<JobRequest>("job");
        QTest::addColumn<QString>("written");
        JobRequest send = request(SignJob::sjSendValues);
        // All six values are given, so the session needs no fetch first and the write is the first
        // message out.
        send.values = {"1", "2", "3", "4", "5", "6"};
        send.verify = true;
        QTest::newRow("send") << send << "the values were written";
        JobRequest formats = request(SignJob::sjDownloadFormats);
        formats.formats = {"8888.88", "88.88", "", "8", "9.1", "8"};
        formats.verify = true;
        QTest::newRow("formats") << formats << "the formats were written";
    }
    void aVerifyThatTimesOutSaysTheJobWasWritten()
    {
        QFETCH(JobRequest, job);
        QFETCH(QString, written);
        SessionFixture f;
        f.session.start(job);
        // The expected bytes come from the session's own static message(), since this test is
        // about the error. The format of the messages is checked by writesEachJobAfterThePause.
        const QByteArray message = SignSession::message(job);
        QCOMPARE(f.pauseAndRead(int(message.size())), message);
        // The read-back is a message of its own and waits for a pause of its own, so the clock has
        // to be moved a second time.
        QCOMPARE(f.pauseAndRead(28), kHeader05 + "{US}{E}");
        f.clock.advance(SignSession::kReplyTimeoutMs);
        const JobOutcome outcome = f.outcome();
        QVERIFY(!outcome.ok);
        QCOMPARE(outcome.error, written
                                    + ", but reading them back failed: no reply from sign 05 within 8 s "
                                      "(timed out)");
    }

    // A gateway's read-back after its write: what the sign shows is told, the
    // job stands once its message went out (a verify would fail it).
    void aReadBackReportsWithoutFailingTheJob()
    {
        SessionFixture f;
        JobRequest send = request(SignJob::sjSendValues);
        send.values = {"1.899", "", "", "", "", ""};
        send.fittedFormats[0] = QStringLiteral("8.888");
        send.readBack = true;
        f.session.start(send);
        // The message has 21 characters of header, six commands of 13 ("{N1,", eight characters
        // and "}") and 3 for {E}, 102 in all.
        f.pauseAndRead(kHeader05.size() + 6 * 13 + 3);
        QCOMPARE(f.pauseAndRead(28), kHeader05 + "{US}{E}");
        // The text 1.899 comes back as it was sent, but under the format 8888.88 instead of the
        // fitted 8.888. The line therefore counts as differing, and confirmed is false while ok
        // stays true.
        f.sign.write(reply({"1.899   ", "", "", "", "", ""}, {"8888.88 ", "", "", "", "", ""}));
        JobOutcome outcome = f.outcome();
        QVERIFY(outcome.ok);
        QCOMPARE(outcome.confirmed, std::optional<bool>(false));
        QVERIFY(!outcome.verified); // not asked for
        QCOMPARE(outcome.differingLines, QList<int>{1});
        QVERIFY(outcome.written);
        QCOMPARE((*outcome.written)[0].format, std::optional<QString>("8.888"));
        QCOMPARE(outcome.systemData->formats[0], QString("8888.88 "));

        // The same job again, this time without an answer. Here confirmed must be empty and not
        // false: the sign did not contradict the values, they are merely unknown. The reason goes
        // to readBackError, and ok still holds.
        f.session.start(send);
        f.pauseAndRead(kHeader05.size() + 6 * 13 + 3);
        QCOMPARE(f.pauseAndRead(28), kHeader05 + "{US}{E}");
        f.clock.advance(SignSession::kReplyTimeoutMs);
        outcome = f.outcome();
        QVERIFY(outcome.ok);
        QVERIFY(!outcome.confirmed);
        QVERIFY(outcome.written);
        QVERIFY2(outcome.readBackError.contains("timed out"), qPrintable(outcome.readBackError));
    }

    void keptLinesAreResentAsTheSignShowsThem()
    {
        SessionFixture f;
        JobRequest send = request(SignJob::sjSendValues);
        // An entry of std::nullopt keeps the line, unlike an empty text, which blanks it. Each
        // write carries all six lines, so the session must first ask the sign for the texts of the
        // kept ones.
        send.values = {"  13.0 ", std::nullopt, "    .  ", std::nullopt, std::nullopt, std::nullopt};
        send.verify = true;
        f.session.start(send);
        QCOMPARE(f.pauseAndRead(28), kHeader05 + "{US}{E}");
        f.sign.write(reply(kSignValues, kSignFormats));
        const QByteArray expected =
            kHeader05 + "{N1,  13.0  }{N2,   1.299}{N3,    .   }{N4,1       }{N5,        }{N6,  99    }{E}";
        QVERIFY(f.waitReceived(97));
        QCOMPARE(f.pauseAndRead(expected.size()), expected);
        // Verification: the sign now shows what was sent, except line 3.
        QCOMPARE(f.pauseAndRead(28), kHeader05 + "{US}{E}");
        QStringList shown = {"  13.0  ", "   1.299", "  77.   ", "1       ", "        ", "  99    "};
        f.sign.write(reply(shown, kSignFormats));
        JobOutcome outcome = f.outcome();
        QVERIFY(!outcome.ok);
        QCOMPARE(outcome.verified, std::optional<bool>(false));
        QCOMPARE(outcome.differingLines, QList<int>{3});
        QVERIFY2(outcome.error.contains("line 3"), qPrintable(outcome.error));
        QCOMPARE(outcome.message, expected);
        const QList<AuditEntry> log = f.auditEntries();
        // Each message has its own entry, in the order they went out: the reading of the kept
        // lines, the write, and the reading for the verify. The outcome's message is the write,
        // not the last one sent.
        QCOMPARE(log.size(), 3);
        QCOMPARE(log[0].job, QString("fetch"));
        QCOMPARE(log[1].job, QString("send"));
        QCOMPARE(log[2].job, QString("fetch"));
    }

    // A sign that reports noise or echoes a command must not have it written
    // back as commands: a kept line passes the check of a typed value.
    void keptLineThatFailsTheCheckEndsTheJob_data()
    {
        QTest::addColumn<QString>("shown");
        // These eight characters fill the field exactly. Put into {N2,...} they would close that
        // command, start a self-test and end the message.
        QTest::newRow("echoed commands") << "}{QT}{E}";
        QTest::newRow("control byte") << "1\x1b[2J";
        QTest::newRow("outside ASCII") << QStringLiteral("1.2\u00ff");
    }
    void keptLineThatFailsTheCheckEndsTheJob()
    {
        QFETCH(QString, shown);
        SessionFixture f;
        JobRequest send = request(SignJob::sjSendValues);
        send.values = {"   9.99", std::nullopt, "", "", "", ""};
        f.session.start(send);
        QCOMPARE(f.pauseAndRead(28), kHeader05 + "{US}{E}");
        QStringList values = kSignValues;
        values[1] = shown;
        f.sign.write(reply(values, kSignFormats));
        const JobOutcome outcome = f.outcome();
        QVERIFY(!outcome.ok);
        QVERIFY2(outcome.error.startsWith("Line 2, kept as sign 05 reported it"), qPrintable(outcome.error));
        QVERIFY2(outcome.error.endsWith("Nothing was sent."), qPrintable(outcome.error));
        f.clock.advance(SignSession::kSendPauseMs);
        QCOMPARE(f.sign.readFor(50), QByteArray());
        const QList<AuditEntry> log = f.auditEntries();
        // The fetch is the only entry, because the write was given up before it reached the line.
        QCOMPARE(log.size(), 1);
        QCOMPARE(log[0].job, QString("fetch"));
    }

    // A caller that did not fit its values again (PlannedRun does) still never
    // puts them under formats they were not fitted to.
    void valuesFittedToOtherFormatsThanTheSignHasStayUnwritten()
    {
        SessionFixture f;
        JobRequest send = request(SignJob::sjSendValues);
        send.values = {"1.5     ", std::nullopt, "", "", "", ""};
        send.fittedFormats[0] = "8.888";
        f.session.start(send);
        QCOMPARE(f.pauseAndRead(28), kHeader05 + "{US}{E}");
        f.sign.write(reply(kSignValues, kSignFormats)); // line 1 has 8888.88
        const JobOutcome outcome = f.outcome();
        QVERIFY(!outcome.ok);
        QCOMPARE(outcome.error,
                 QString("sign 05 has other formats than its values were fitted to (line 1 has "
                         "8888.88 now, not 8.888); nothing was written"));
        f.clock.advance(SignSession::kSendPauseMs);
        QCOMPARE(f.sign.readFor(50), QByteArray());
    }

    // A send the planner let past a price guard says so in the audit log.
    void aForcedSendIsLoggedAsForced()
    {
        SessionFixture f;
        JobRequest send = request(SignJob::sjSendValues);
        send.values = {"   9.99", "", "", "", "", ""};
        // The guard text travels with the request. The session does not judge the price again; it
        // sends the values and puts the text into the audit entry.
        send.forcedGuards =
            QStringList{"line 1: 9.99 is above the maximum 5 (guard line1.max in [*/5], g line 3)"};
        f.session.start(send);
        QCOMPARE(f.pauseAndRead(102).size(), 102);
        QVERIFY(f.outcome().ok);
        const QList<AuditEntry> log = f.auditEntries();
        QCOMPARE(log.size(), 1);
        QCOMPARE(log[0].outcome, "written (forced: " + send.forcedGuards.first() + ")");
    }

    void refusedInputsLeaveTheLineSilent_data()
    {
        QTest::addColumn<JobRequest>("job");
        JobRequest brace = request(SignJob::sjSendValues);
        // Inside a command, the {E} in this value would end the message early.
        brace.values = {"1", "2{E}", "3", "4", "5", "6"};
        QTest::newRow("brace in a value") << brace;
        JobRequest formatBrace = request(SignJob::sjDownloadFormats);
        formatBrace.formats = {"88}", "", "", "", "", ""};
        QTest::newRow("brace in a format") << formatBrace;
        JobRequest level = request(SignJob::sjSendDimming);
        // Level 6 is one above the 5 that the fixed dimming case further up sends.
        level.dimming = {true, 1, 1, 6};
        QTest::newRow("level 6") << level;
        QTest::newRow("Sign ID 100") << request(SignJob::sjStartSelfTest, 100);
    }
    void refusedInputsLeaveTheLineSilent()
    {
        QFETCH(JobRequest, job);
        SessionFixture f;
        f.session.start(job);
        // A caller may rely on start() returning before finished is emitted, even when the input
        // is refused at once.
        QVERIFY(f.outcomes.isEmpty()); // reported from the event loop, never inside start()
        const JobOutcome outcome = f.outcome();
        QVERIFY(!outcome.ok);
        QVERIFY(outcome.refused);
        QVERIFY(!outcome.error.isEmpty());
        f.clock.advance(SignSession::kSendPauseMs);
        QVERIFY(f.sign.readFor(20).isEmpty());
        // A refused job never reached the line and leaves no entry. A job that failed on the
        // device does leave one.
        QVERIFY(f.auditEntries().isEmpty());
    }

    void oneJobAtATime()
    {
        SessionFixture f;
        f.session.start(request(SignJob::sjStartSelfTest));
        f.session.start(request(SignJob::sjStartSelfTest, 6));
        // The clock has not moved, so the first job still waits in its pause and the refusal of
        // the second is reported before it. The refusal carries the Sign ID of the second job, and
        // the first one then goes out unharmed.
        const JobOutcome second = f.outcome();
        QVERIFY(second.refused);
        QCOMPARE(second.id, 6);
        QCOMPARE(f.pauseAndRead(28), kHeader05 + "{QT}{E}");
        QVERIFY(f.outcome().ok);
    }

    void aVanishedDeviceFailsEveryJobWithItsCause()
    {
        SessionFixture f;
        // The port is closed only after the link has been pointed at a device that does not exist,
        // so the next job has to open it again and fails there.
        f.port.setOpen(true);
        QFile::remove(f.config.baloDir() + "/COM1");
        QFile::link("/nonexistent/tty", f.config.baloDir() + "/COM1");
        f.port.setOpen(false);
        // Two jobs in a row show that the first failure leaves the session free for the next,
        // which must report the same cause and not some busy state.
        for (int id : {1, 2}) {
            f.session.start(request(SignJob::sjStartSelfTest, id));
            f.clock.advance(SignSession::kSendPauseMs);
            const JobOutcome outcome = f.outcome();
            QVERIFY(!outcome.ok);
            QVERIFY2(outcome.error.contains("no such device"), qPrintable(outcome.error));
        }
        const QList<AuditEntry> log = f.auditEntries();
        QCOMPARE(log.size(), 2);
        QVERIFY(log[1].outcome.startsWith("failed: "));
    }

    void anotherWriterMakesTheLineBusy()
    {
        SessionFixture f;
        LineLock other;
        // The lock is taken on the path of the device, not on the name COM1, so that a writer who
        // uses another name for it is noticed too. It must be held until the last check of the
        // test.
        QVERIFY(other.tryAcquire(f.sign.devicePath()));
        f.session.start(request(SignJob::sjStartSelfTest));
        f.clock.advance(SignSession::kSendPauseMs);
        const JobOutcome outcome = f.outcome();
        QVERIFY(!outcome.ok);
        // The holder is named: this very process, through another lock.
        QVERIFY2(outcome.error.endsWith(QStringLiteral(" pid %1 holds the line)").arg(::getpid())),
                 qPrintable(outcome.error));
        QVERIFY(f.sign.readFor(20).isEmpty());
    }

    void runBlocksUntilTheOutcome()
    {
        SessionFixture f;
        // run() does not return before the outcome, so nobody could move the manual clock
        // meanwhile. The session gets the real clock and no pause before the call.
        f.session.setClock(systemClock());
        f.session.setSendPause(0);
        const JobOutcome outcome = f.session.run(request(SignJob::sjStartSelfTest));
        QVERIFY(outcome.ok);
        QCOMPARE(f.sign.readExactly(28), kHeader05 + "{QT}{E}");
    }

    void outcomeAsJson()
    {
        JobOutcome outcome;
        outcome.id = 5;
        outcome.job = SignJob::sjSendValues;
        outcome.ok = false;
        outcome.message = kHeader05 + "{E}";
        outcome.verified = false;
        outcome.differingLines = {2, 5};
        outcome.error = "verification failed";
        const QJsonObject json = toJson(outcome);
        QCOMPARE(json.value("id").toInt(), 5);
        QCOMPARE(json.value("job").toString(), QString("send"));
        // The default of true makes the check fail when the key is missing, which a plain toBool()
        // would report as false.
        QCOMPARE(json.value("ok").toBool(true), false);
        QCOMPARE(json.value("message").toString(), QString::fromLatin1(kHeader05 + "{E}"));
        QCOMPARE(json.value("verified").toBool(true), false);
        QCOMPARE(json.value("differing").toArray().size(), 2);
        QCOMPARE(json.value("error").toString(), QString("verification failed"));
    }
};

// Qt's core application is enough for the event loop, the timers and the signals used here, so the
// tests run without a display.
QTEST_GUILESS_MAIN(TestSignSession)
#include "tst_signsession.moc"

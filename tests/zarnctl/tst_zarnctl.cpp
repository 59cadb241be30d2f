// zarnctl end to end: the program started as a process with a settings folder of
// its own, against a pseudo-terminal whose far end the test plays (to see every
// byte), or against the virtual sign (to see what a sign makes of them).

#include "auditlog.h"
#include "comport.h"
#include "filebytes.h"
#include "pty.h"
#include "signport.h"
#include "tempconfig.h"
#include "zarnctlprocess.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <cctype>

#include <sys/stat.h>

namespace {

// Ten @ and the address block of Sign ID 00, which zarnctl uses here when no --id is given. It is
// 21 bytes long; with a four-byte command such as {US} or {QT} and the closing {E} a message comes
// to 28 bytes, the count that several tests below pass to readExactly.
const QByteArray kHeader00 = "@@@@@@@@@@{D00,M=TVQ}";

// The path comes from the environment variable BALO_BIN_DIR, so whoever runs the test has to set
// it. Unset, it gives an empty string and the result is "/" plus the name, at the root of the file
// system.
QString binary(const QString& name)
{
    return qEnvironmentVariable("BALO_BIN_DIR") + '/' + name;
}

// Builds what a sign answers to {US}: a "#", then for each of six lines its value and its format,
// 8 bytes each, so 1 + 6 * 16 = 97 bytes. A short list is enough, because value(n) past its end
// gives an empty array, which becomes 8 blanks.
QByteArray reply(const QList<QByteArray>& values, const QList<QByteArray>& formats)
{
    QByteArray bytes = "#";
    // The third argument of leftJustified cuts as well as pads, so an entry longer than 8 bytes
    // cannot shift the fields after it. The value "ABC" becomes "ABC     " and the format
    // "8888.88" becomes "8888.88 ".
    for (int n = 0; n < 6; ++n)
        bytes += values.value(n).leftJustified(8, ' ', true) + formats.value(n).leftJustified(8, ' ', true);
    return bytes;
}

const QList<QByteArray> kFormats = {"8888.88", "8888.88", "8888.88", "8888.88", "8888.88", "8888.88"};

// zarnctl running; the test plays the sign meanwhile.
class Zarnctl : public ZarnctlProcess {
public:
    // errorDevice: standard error goes there (a terminal) instead of a pipe.
    explicit Zarnctl(const QStringList& arguments, const QStringList& environment = {},
                     const QString& errorDevice = {})
        : ZarnctlProcess(arguments, {}, environment, errorDevice)
    { }
};

// ZARN.INI with six formats and the COM1 link to the test's sign.
struct CtlFixture {
    // Declared before the sign, so the folder exists when the constructor places the link in it,
    // and still exists when the sign's end is destroyed.
    TempConfig config;
    PtyPeer sign;

    explicit CtlFixture(const QStringList& formats = {"8888.88", "88.888", "8888.88", "", "8888", "9.88"})
    {
        sign.linkAs(config.baloDir() + "/COM1");
        QFile ini(config.iniPath());
        if (!ini.open(QIODevice::WriteOnly))
            return;
        // PORT counts from 0, so 0 is COM1, the name linked above. SPEED=6 stands for 9600 bit/s,
        // as the "ports" command prints it.
        QByteArray text = "[Send]\r\nPORT=0\r\nSPEED=6\r\n[Screen]\r\n";
        for (int n = 1; n <= 6; ++n)
            text += "mask" + QByteArray::number(n) + '=' + formats.value(n - 1).toLatin1() + "\r\n";
        // The file is closed when ini goes out of scope at the end of the constructor, so the text
        // is on disk before a test can start the program.
        ini.write(text);
    }

    // Reads the file anew on each call, so a test can poll it while zarnctl is still running, as
    // the test of the late answer does.
    QList<AuditEntry> audit() const { return AuditLog::read(config.auditLogPath()); }
};

// zarnctl's sign memory and guards, where a TempConfig puts them.
QString signMemoryPath(const TempConfig& config)
{
    // The sign memory lies in the folder of the audit log, not in the folder that holds the COM
    // links and guards.conf. That folder may not exist before the program has written there, so a
    // test that plants a file first has to make it.
    return QFileInfo(config.auditLogPath()).path() + "/signs.json";
}

QString guardsPath(const TempConfig& config)
{
    return config.baloDir() + "/guards.conf";
}

// Replaces the whole file. QVERIFY returns from this helper, not from the test that called it: a
// failed open is recorded as a failure, but the test goes on with its next line. The same holds
// for writeIni.
void writeFile(const QString& path, const QByteArray& text)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
}

// For tests that use a TempConfig alone because the virtual sign makes the COM1 link; CtlFixture
// writes its own ZARN.INI and does not need it.
void writeIni(const TempConfig& config, const QByteArray& text)
{
    QFile ini(config.iniPath());
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write(text);
}

// The virtual sign as a child process, ended with the object. Starting it does not wait until it
// is ready: a test has to wait for the COM1 link, which the sign makes itself, before it starts
// zarnctl. Make the TempConfig first, so that the link goes to the test's folder and the folder
// outlives the sign.
class SignProcess {
public:
    explicit SignProcess(const QStringList& arguments)
    {
        // The sign's errors go straight to the test's own standard error, while standard output
        // stays a pipe, which logs() needs in order to read it.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.setProcessEnvironment([] {
            auto env = QProcessEnvironment::systemEnvironment();
            // The sign is a program with a window; Qt's offscreen platform lets it run where there
            // is no display.
            env.insert("QT_QPA_PLATFORM", "offscreen");
            return env;
        }());
        m_process.start(binary("VirtualSign"), arguments);
    }
    ~SignProcess()
    {
        // Asks first, so that the sign can take its link away and close the line itself; the kill
        // is for a sign that has not ended after 10 seconds.
        m_process.terminate();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
    }
    // The sign's log (its standard output is no terminal) until it holds text.
    bool logs(const QByteArray& text, int timeoutMs = 10000)
    {
        return QTest::qWaitFor(
            [&] {
                // Reading empties the pipe, so the pieces are collected in m_log and the search
                // runs over all of it. A text that is split between two reads is still found, and
                // a text logged before this call counts too, so a test that waits for a new event
                // needs words that did not occur earlier.
                m_log += m_process.readAllStandardOutput();
                return m_log.contains(text);
            },
            timeoutMs);
    }
    // What logs() has collected so far, meant for the message of a failed check; it reads nothing
    // new from the process.
    QByteArray log() const { return m_log; }

private:
    QProcess m_process;
    QByteArray m_log;
};

} // namespace

// Slots that use a line follow one pattern: the folder and the sign first, then zarnctl, then the
// bytes on the line, then exitCode, out and err. On a pseudo-terminal the test has to write each
// reply itself while zarnctl waits for it; with SignProcess the virtual sign answers. A slot whose
// name ends in _data supplies the rows for the slot of the same name. The exit status is 0 for
// done, 1 for a job that failed and 2 for input that was refused.
class TestZarnctl : public QObject {
    Q_OBJECT
private slots:
    // Each row gives the arguments and the whole message expected, blanks included, since every
    // value and format fills 8 bytes. Under 8888.88 the point is the fifth character, so 12.5
    // becomes "  12.5  " and 0.05 becomes "   0.05 ". Under 9.88 the 9 is part of the mask and
    // stays, so .3 becomes "9.3     ".
    void writesExactBytesPerJob_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("message");

        // Fitting to the formats of ZARN.INI: 8888.88, 88.888, 8888.88, none, 8888, 9.88.
        QTest::newRow("send fitted")
            << QStringList{"send", "12.5", "1.2", "0.05", "ABC", "7", ".3"}
            << kHeader00
                   + "{N1,  12.5  }{N2, 1.2    }{N3,   0.05 }{N4,ABC     }{N5,   7    }{N6,9.3     }{E}";
        // With --raw the value is only padded to 8 bytes: "1" stands at the left, not where the
        // mask would put it.
        QTest::newRow("send raw")
            << QStringList{"send", "--raw", "1", "2", "3", "4", "5", "6"}
            << kHeader00
                   + "{N1,1       }{N2,2       }{N3,3       }{N4,4       }{N5,5       }{N6,6       }{E}";
        // An empty value is not a kept line: it blanks the line, and what the mask has of its own
        // remains. The point stays where the mask has it, the 9 of 9.88 stays too, and the masks
        // without a point give 8 blanks. No fetch is needed, so one message is the whole job.
        QTest::newRow("send empty blanks")
            << QStringList{"send", "", "", "", "", "", ""}
            << kHeader00
                   + "{N1,    .   }{N2,  .     }{N3,    .   }{N4,        }{N5,        }{N6,9.      }{E}";
        QTest::newRow("dim auto") << QStringList{"dim", "auto", "1", "4"} << kHeader00 + "{S DM=A,1,4}{E}";
        QTest::newRow("dim fixed") << QStringList{"dim", "5"} << kHeader00 + "{S DM=M,5}{E}";
        // "-" for every line: the formats in use, here ZARN.INI's as the sign's are not known.
        QTest::newRow("formats of ZARN.INI")
            << QStringList{"formats", "-"}
            << kHeader00
                   + "{F1,8888.88 }{F2,88.888  }{F3,8888.88 }{F4,        }{F5,8888    }{F6,9.88    }{E}";
        QTest::newRow("formats given")
            << QStringList{"formats", "88.88", "-", "8 8"}
            << kHeader00
                   + "{F1,88.88   }{F2,88.888  }{F3,88      }{F4,        }{F5,8888    }{F6,9.88    }{E}";
        QTest::newRow("selftest, Sign ID 42")
            << QStringList{"selftest", "--id", "42"} << QByteArray("@@@@@@@@@@{D42,M=TVQ}{QT}{E}");
    }
    // The bytes are read before the exit status is asked for, then the line must stay empty, so
    // that a second or longer message fails as well. One job has to leave one audit entry with the
    // same bytes.
    void writesExactBytesPerJob()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, message);
        CtlFixture f;
        Zarnctl ctl(arguments);
        QCOMPARE(f.sign.readExactly(message.size(), 10000), message);
        QCOMPARE(ctl.exitCode(), 0);
        // Written is all that is known without verification.
        QVERIFY2(ctl.out().endsWith(": written\n"), ctl.out().constData());
        QVERIFY(f.sign.readAvailable().isEmpty());
        const QList<AuditEntry> log = f.audit();
        QCOMPARE(log.size(), 1);
        QCOMPARE(log[0].message, message);
        QCOMPARE(log[0].outcome, QString("written"));
        QCOMPARE(log[0].program, QString("zarnctl"));
        QCOMPARE(log[0].port, QString("COM1"));
        // The port is the name the user knows, the device is what the COM1 link leads to, so the
        // log still tells the terminal used if the link is changed later.
        QCOMPARE(log[0].device, f.sign.devicePath());
    }

    void refusesBadInputWithTheLineSilent_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("says");
        // The mask 8888.88 has four places before the point, so five digits are one too many;
        // 1.2345 further down fails on the other side, with four decimals for two places.
        QTest::newRow("too many digits") << QStringList{"send", "12345"} << "line 1: \"12345\"";
        QTest::newRow("letter") << QStringList{"send", "1", "1a"} << "\"88.888\"";
        QTest::newRow("lone point") << QStringList{"send", "."} << "line 1";
        QTest::newRow("too many decimals") << QStringList{"send", "1.2345"} << "decimals";
        QTest::newRow("bad value after a good one, several IDs")
            << QStringList{"send", "1", "x", "--id", "1-3"} << "line 2";
        QTest::newRow("seven values") << QStringList{"send", "1", "2", "3", "4", "5", "6", "7"} << "1 to 6";
        QTest::newRow("raw brace") << QStringList{"send", "--raw", "1}"} << "Line 1 holds";
        QTest::newRow("backwards range") << QStringList{"selftest", "--id", "7-3"} << "7-3";
        QTest::newRow("ID 100") << QStringList{"selftest", "--id", "100"} << "100";
        QTest::newRow("level 6") << QStringList{"dim", "6"} << "6";
        // A level for "dim auto" starts at 1, so 0 is out of range at the lower end, as 6 is at
        // the upper end in the row before.
        QTest::newRow("auto level 0") << QStringList{"dim", "auto", "0", "3"} << "1 to 5";
        QTest::newRow("bad format") << QStringList{"formats", "8x8"} << "8x8";
        QTest::newRow("unknown command") << QStringList{"blink"} << "blink";
        QTest::newRow("unknown option") << QStringList{"selftest", "--loud"} << "--loud";
        QTest::newRow("no command") << QStringList{} << "command";
        QTest::newRow("verify on dim") << QStringList{"dim", "3", "--verify"} << "--verify";
        QTest::newRow("bad speed") << QStringList{"selftest", "--speed", "1234"} << "1234";
    }
    void refusesBadInputWithTheLineSilent()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, says);
        CtlFixture f;
        Zarnctl ctl(arguments);
        QCOMPARE(ctl.exitCode(), 2);
        // split gives one empty piece for empty output, so the count alone would also pass when
        // nothing was printed; the check for the text after it fails in that case.
        const QList<QByteArray> lines = ctl.err().trimmed().split('\n');
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].contains(says.toUtf8()), lines[0].constData());
        // Checked after the program has ended, so nothing can still be on its way. An empty audit
        // log shows that the refusal came before any attempt to write.
        QVERIFY(f.sign.readAvailable().isEmpty());
        QVERIFY(f.audit().isEmpty());
    }

    // The IDs are served in the order given, with a range opened in its place: "3,1-2" is 3, 1, 2
    // and is not sorted. The sign's bytes, the JSON lines and the audit log must all agree on
    // that.
    void goesToSeveralSignsInOrder()
    {
        CtlFixture f;
        Zarnctl ctl({"selftest", "--id", "3,1-2", "--json"});
        QByteArray all;
        for (int id : {3, 1, 2})
            all += QStringLiteral("@@@@@@@@@@{D%1,M=TVQ}{QT}{E}").arg(id, 2, 10, QLatin1Char('0')).toLatin1();
        QCOMPARE(f.sign.readExactly(all.size(), 10000), all);
        QCOMPARE(ctl.exitCode(), 0);
        const QList<QByteArray> lines = ctl.out().trimmed().split('\n');
        QCOMPARE(lines.size(), 3);
        QList<int> ids;
        for (const QByteArray& line : lines) {
            const QJsonObject object = QJsonDocument::fromJson(line).object();
            QVERIFY(object.value("ok").toBool());
            // Compared as a JSON value and not through toBool(), because toBool() also gives false
            // for a missing key; this way the key has to be there.
            QCOMPARE(object.value("verified"), QJsonValue(false));
            QCOMPARE(object.value("job").toString(), QString("selftest"));
            ids << object.value("id").toInt();
        }
        QCOMPARE(ids, (QList<int>{3, 1, 2}));
        QCOMPARE(f.audit().size(), 3);
        Zarnctl log({"log", "--id", "1,3"});
        QCOMPARE(log.exitCode(), 0);
        const QList<QByteArray> logged = log.out().trimmed().split('\n');
        QCOMPARE(logged.size(), 2);
        // The filter picks lines but keeps the log's own order: sign 3 was written first, so it
        // comes before sign 1 although --id names 1 first.
        QVERIFY(logged[0].contains("\t03\tselftest\t") && logged[1].contains("\t01\tselftest\t"));
    }

    // The log's chain as an inspector checks it: intact as zarnctl wrote it,
    // broken by one changed byte, and matched against a head kept elsewhere.
    void logCheckFindsAChangedByte()
    {
        CtlFixture f;
        Zarnctl ctl({"selftest", "--id", "1-3", "--quiet"});
        QCOMPARE(ctl.exitCode(), 0);
        const QList<AuditEntry> written = f.audit();
        // Later steps count on this: entry 0 is sign 1, entry 1 is sign 2 and entry 2 is sign 3,
        // each on the file line one higher than its index.
        QCOMPARE(written.size(), 3);

        Zarnctl intact({"log", "--check"});
        QCOMPARE(intact.exitCode(), 0);
        QVERIFY2(intact.out().startsWith("audit log intact: 3 lines, "
                                         + written[0].time.toString(Qt::ISODateWithMs).toUtf8() + " .. "),
                 intact.out().constData());
        QVERIFY(intact.out().contains("head: " + written[2].chain.toLatin1()));
        Zarnctl kept({"log", "--check", "--head", written[1].chain.toUpper()});
        QCOMPARE(kept.exitCode(), 0);
        QVERIFY2(kept.out().contains("zarn.log line 2, 1 line after it"), kept.out().constData());

        QByteArray bytes = readBytes(f.config.auditLogPath());
        // Three places after the brace is the last digit of the ID, so {D02 becomes {D07. The
        // length and the tabs stay as they were, so the line still reads as a proper entry and
        // only the chain can tell that it was changed.
        bytes[bytes.indexOf("{D02") + 3] = '7';
        QVERIFY(writeBytes(f.config.auditLogPath(), bytes));
        Zarnctl broken({"log", "--check"});
        QCOMPARE(broken.exitCode(), 1);
        QVERIFY2(broken.err().startsWith("zarnctl: audit log broken at " + f.config.auditLogPath().toUtf8()
                                         + " line 2: "),
                 broken.err().constData());

        // Both run on the log as changed above. A head of 64 characters gets status 1, the failure
        // of the check; one of three characters is a usage error and gets 2.
        Zarnctl elsewhere({"log", "--check", "--head", QString(64, 'a')});
        QCOMPARE(elsewhere.exitCode(), 1);
        Zarnctl wrongHead({"log", "--check", "--head", "abc"});
        QCOMPARE(wrongHead.exitCode(), 2);
    }

    void keptLinesAndVerifyMismatch()
    {
        CtlFixture f;
        Zarnctl ctl({"send", "-", "2.5", "--verify", "--device", f.sign.devicePath(), "--json"});
        const QByteArray request = kHeader00 + "{US}{E}";
        QCOMPARE(f.sign.readExactly(request.size(), 10000), request);
        f.sign.write(reply({"  12.5  ", "11.111  ", "    .   ", "ABC", "", "9.1"}, kFormats));
        // Fitted to the sign's 8888.88, not to ZARN.INI's 88.888.
        const QByteArray send =
            kHeader00 + "{N1,  12.5  }{N2,   2.5  }{N3,    .   }{N4,ABC     }{N5,        }{N6,9.1     }{E}";
        QCOMPARE(f.sign.readExactly(send.size(), 10000), send);
        QCOMPARE(f.sign.readExactly(request.size(), 10000), request);
        // The sign shows line 2 as something else.
        f.sign.write(reply({"  12.5  ", " 2.4    ", "    .   ", "ABC", "", "9.1"}, kFormats));
        QCOMPARE(ctl.exitCode(), 1);
        const QJsonObject object = QJsonDocument::fromJson(ctl.out().trimmed()).object();
        // toBool(true) gives true for a missing key, so the comparison with false fails unless the
        // key is really there. The same is done for "verified".
        QCOMPARE(object.value("ok").toBool(true), false);
        QCOMPARE(object.value("verified").toBool(true), false);
        QCOMPARE(object.value("message").toString(), QString::fromLatin1(send));
        QVERIFY(object.value("error").toString().contains("line 2"));
        const QList<AuditEntry> log = f.audit();
        // A fetch, the send and the fetch of the verification, in that order. The send counts as
        // written even though the verification failed, because its bytes did go out.
        QCOMPARE(log.size(), 3);
        QCOMPARE(log[0].outcome, QString("reply received"));
        QCOMPARE(log[1].outcome, QString("written"));
        // With --device there is no COM name, so the device path stands in the port field.
        QCOMPARE(log[0].port, f.sign.devicePath());
    }

    // The fetch for a kept line finds other formats than the value was fitted
    // to: a value they cannot hold is not written at all, one they can is
    // fitted to them, and the sign memory has them for the next send.
    void aSendFollowsTheFormatsTheFetchFinds()
    {
        CtlFixture f; // ZARN.INI: 8888.88 on line 1, and nothing known of the sign
        const QByteArray request = kHeader00 + "{US}{E}";
        const QList<QByteArray> values = {"  12.5  ", " 1.5    ", "", "", "", ""};
        QList<QByteArray> signFormats = {"8.888", "88.888", "8888.88", "", "8888", "9.88"};

        // Planned with ZARN.INI's 8888.88, 12.5 fits, so the program goes as far as the fetch. The
        // sign then reports 8.888, with one place before the point, which cannot hold 12. The
        // result is 2, as for other values that do not fit, although the line was already used.
        Zarnctl unfit({"send", "12.5", "-", "--device", f.sign.devicePath()});
        QCOMPARE(f.sign.readExactly(request.size(), 10000), request);
        f.sign.write(reply(values, signFormats));
        QCOMPARE(unfit.exitCode(), 2);
        QVERIFY2(unfit.err().startsWith("zarnctl: sign 00 send: line 1: \"12.5\" does not fit the format "
                                        "\"8.888   \"")
                     && unfit.err().contains("line 1 has 8.888 now, not 8888.88")
                     && unfit.err().contains("nothing was written"),
                 unfit.err().constData());
        // Listens for 300 ms after the program has ended; the fetch must have been the last thing
        // written.
        QCOMPARE(f.sign.readFor(300), QByteArray());

        // Planned for 8.888 now; the sign is back at 8888.88 by the time of the send.
        signFormats[0] = "8888.88";
        // The fetch of the refused send left 8.888 in the sign memory, so this one plans 1.5 as
        // "1.5     ". The reply says 8888.88, and the value is fitted again to "   1.5  ".
        Zarnctl refit({"send", "1.5", "-", "--device", f.sign.devicePath()});
        QCOMPARE(f.sign.readExactly(request.size(), 10000), request);
        f.sign.write(reply(values, signFormats));
        const QByteArray send =
            kHeader00 + "{N1,   1.5  }{N2, 1.5    }{N3,        }{N4,        }{N5,        }{N6,        }{E}";
        QCOMPARE(f.sign.readExactly(send.size(), 10000), send);
        QCOMPARE(refit.exitCode(), 0);
        QVERIFY2(refit.err().contains("line 1 has 8888.88 now, not 8.888"), refit.err().constData());
        const QList<AuditEntry> log = f.audit();
        QCOMPARE(log.size(), 3); // the two fetches and the one send
        QCOMPARE(log[2].message, send);
    }

    // What the sign, a log file or a device path brings may hold terminal
    // controls: none of it reaches the terminal raw, and no line is forged.
    void outsideTextIsPrintedEscaped()
    {
        CtlFixture f;
        // Exactly 8 bytes, so it fills a line's field without padding: an escape sequence that
        // would clear a screen, the single-byte control 0x9b, and a line feed. The literal is
        // split after \x9b because the "1" that follows would otherwise be read as part of the hex
        // number.
        const QByteArray value = "\x1b[2J\x9b"
                                 "1m\n";
        // The variable hides the function of the same name from here on, which is why the calls
        // need "::".
        const QByteArray reply = ::reply({value, "\r\n8.8"}, {"8.8", "8888.88"});
        // Looks for the escape byte, the carriage return and 0x9b as UTF-8 encodes it (c2 9b).
        // Line feeds are left out because the output has its own; those are counted instead, so
        // that one smuggled in shows as a line too many.
        const auto clean = [](const QByteArray& text) {
            return !text.contains('\x1b') && !text.contains('\r') && !text.contains("\xc2\x9b");
        };

        Zarnctl table({"fetch"});
        QCOMPARE(f.sign.readExactly(28, 10000), kHeader00 + "{US}{E}");
        f.sign.write(reply);
        QCOMPARE(table.exitCode(), 0);
        QVERIFY2(clean(table.out()), table.out().toHex(' ').constData());
        QCOMPARE(table.out().count('\n'), 8); // the sign, the heading, six lines
        QVERIFY2(table.out().contains("\"\\x1b[2J\\x9b1m\\n\"  \"8.8"), table.out().constData());
        QVERIFY2(table.out().contains("\"\\x0d\\n8.8"), table.out().constData());

        Zarnctl json({"fetch", "--json"});
        QCOMPARE(f.sign.readExactly(28, 10000), kHeader00 + "{US}{E}");
        f.sign.write(reply);
        QCOMPARE(json.exitCode(), 0);
        QVERIFY2(clean(json.out()) && !json.out().contains('\x7f'), json.out().constData());
        const QJsonObject object = QJsonDocument::fromJson(json.out().trimmed()).object();
        // The JSON output escapes for the terminal, but loses nothing: parsed again, the string
        // has each byte as the Latin-1 character of the same number, with 0x9b as U+009B.
        QCOMPARE(object.value("values").toArray().at(0).toString(),
                 QString::fromLatin1(value.leftJustified(8)));

        // A reply that is no sign's is refused, and what came is named escaped.
        Zarnctl refused({"fetch"});
        QCOMPARE(f.sign.readExactly(28, 10000), kHeader00 + "{US}{E}");
        f.sign.write(::reply({value}, {"\r\n8.8"}));
        QCOMPARE(refused.exitCode(), 1);
        QVERIFY2(clean(refused.err()) && refused.err().contains("the format of line 1 is")
                     && refused.err().contains("x0d") && refused.err().contains("8.8   "),
                 refused.err().constData());
        QCOMPARE(refused.err().count('\n'), 1);

        QFile log(f.config.auditLogPath());
        QVERIFY(log.open(QIODevice::Append));
        // A line added by another program, with an escape sequence in the field of the program's
        // name. It has no chain value, but plain "log" prints it and returns 0; the chain is
        // judged by --check.
        log.write(
            "2026-12-16T06:00:00.000+00:00\tevil\x1b]0;owned\x07\tCOM1\t/dev/x\t00\tfetch\twritten\tx\n");
        log.close();
        Zarnctl printed({"log"});
        QCOMPARE(printed.exitCode(), 0);
        QVERIFY2(clean(printed.out()) && !printed.out().contains('\x07'), printed.out().constData());
        QVERIFY2(printed.out().contains("evil\\x1b]0;owned\\x07"), printed.out().constData());

        // Here the control comes from the command line: the path does not exist, so it is repeated
        // in the error message, where it has to be escaped like the rest.
        Zarnctl cause({"selftest", "--device", "/nowhere/\x1b[31mred"});
        QCOMPARE(cause.exitCode(), 1);
        QVERIFY2(clean(cause.err()) && cause.err().contains("\\x1b[31mred"), cause.err().constData());
        QCOMPARE(cause.err().count('\n'), 1);
    }

    // Sign 02 answers after zarnctl gave up on it: the zarnctl that asks sign
    // 03 next gets the line only once it has been quiet, and never 02's values.
    void aLateAnswerIsNotLentToTheNextProgram()
    {
        CtlFixture f;
        Zarnctl first({"fetch", "--id", "2", "--timeout", "0.3"});
        QCOMPARE(f.sign.readExactly(28, 10000), QByteArray("@@@@@@@@@@{D02,M=TVQ}{US}{E}"));
        // Waits for the log entry instead of the end of the program, so the late answer is written
        // as soon as the timeout is recorded, while the first zarnctl may still be holding the
        // line. Its exit status is asked for at the end.
        QVERIFY(QTest::qWaitFor([&f] { return !f.audit().isEmpty(); }, 10000));
        QCOMPARE(f.audit().last().outcome, QString("timed out"));
        f.sign.write(reply({"  66.6"}, kFormats));
        QElapsedTimer sinceLate;
        sinceLate.start();
        // Started right after the late bytes. Its own timeout of 0.3 s counts for the answer of
        // sign 03, while --wait gives it up to 20 s to get the line at all.
        Zarnctl next({"fetch", "--id", "3", "--timeout", "0.3", "--wait", "20", "--json"});
        QCOMPARE(f.sign.readExactly(28, 10000), QByteArray("@@@@@@@@@@{D03,M=TVQ}{US}{E}"));
        // The clock started when the late answer was written, so the request for sign 03 must come
        // at least 2.1 s after it. A program that wrote as soon as it had the line would fail
        // here.
        QVERIFY2(sinceLate.elapsed() >= 2100, qPrintable(QString::number(sinceLate.elapsed())));
        QCOMPARE(first.exitCode(), 1);
        // No one answers for sign 03, so a timeout is the right end. If 66.6 appeared here, sign
        // 02's answer would have been taken for sign 03's.
        QCOMPARE(next.exitCode(), 1);
        QVERIFY2(next.out().contains("timed out") && !next.out().contains("66.6"), next.out().constData());
    }

    // A 2-wire RS-485 adapter hands our request back before the sign answers.
    // With --rs485 the echo is passed over (and a pseudo-terminal's missing
    // RS-485 mode is said); without, the fetch is refused and nothing stored.
    void anEchoedRequest_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("said");
        QTest::newRow("--rs485") << QStringList{"--rs485"} << 0
                                 << QByteArray("the driver has no RS-485 mode");
        QTest::newRow("without")
            << QStringList() << 1
            << QByteArray("this is our own request, echoed: an RS-485 adapter in 2-wire mode? try --rs485");
    }
    void anEchoedRequest()
    {
        QFETCH(QStringList, options);
        QFETCH(int, status);
        QFETCH(QByteArray, said);
        CtlFixture f;
        // Kept from before the start, so that the refused case can compare the whole file and not
        // just one mask.
        const QByteArray ini = readBytes(f.config.iniPath());
        Zarnctl ctl(QStringList{"fetch", "--save"} + options);
        const QByteArray request = f.sign.readExactly(28, 10000);
        QCOMPARE(request, kHeader00 + "{US}{E}");
        // The echo and the answer go out in one piece, so the program cannot tell them apart by
        // time and has to recognise its own 28 bytes at the front.
        f.sign.write(request + reply({"  12.5"}, {"88.88", "8", "8", "8", "8", "8"}));
        QCOMPARE(ctl.exitCode(), status);
        QVERIFY2(ctl.err().contains(said), ctl.err().constData());
        if (status == 0) {
            // The mask is saved with its padding, all 8 characters as the sign sent them.
            QVERIFY(readBytes(f.config.iniPath()).contains("mask1=88.88   "));
            return;
        }
        QCOMPARE(readBytes(f.config.iniPath()), ini);
        const QByteArray memory = readBytes(signMemoryPath(f.config));
        // "TVQ" is in the request, so finding it would mean that the echo was cut into values and
        // formats and stored; 12.5 would mean that the reply behind it was used after all.
        QVERIFY2(!memory.contains("TVQ") && !memory.contains("12.5"), memory.constData());
    }

    void sendsToTheVirtualSignAndVerifies()
    {
        TempConfig config;
        SignProcess sign({"--values", "1.239,,3", "--formats", "8.888,8888.88,8888.88"});
        // The link is the sign's doing and appears once its terminal is open. Starting zarnctl
        // before that would fail for want of a port.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(config.baloDir() + "/COM1").isSymLink(), 20000);
        Zarnctl send({"send", "-", "12.5", "--verify"});
        QCOMPARE(send.exitCode(), 0);
        QVERIFY2(send.out().contains("verified"), send.out().constData());
        // No settings file: the defaults in memory, and nothing written without --save.
        QVERIFY2(send.err().contains("no settings file"), send.err().constData());
        Zarnctl look({"fetch"});
        QCOMPARE(look.exitCode(), 0);
        QVERIFY(!QFileInfo::exists(config.iniPath()));
        Zarnctl fetch({"fetch", "--json", "--save"});
        QCOMPARE(fetch.exitCode(), 0);
        const QJsonObject object = QJsonDocument::fromJson(fetch.out().trimmed()).object();
        QCOMPARE(object.value("values").toArray().at(0).toString(), QString("1.239   "));
        QCOMPARE(object.value("values").toArray().at(1).toString(), QString("  12.5  "));
        QFile ini(config.iniPath());
        QVERIFY(ini.open(QIODevice::ReadOnly));
        QVERIFY(ini.readAll().contains("mask1=8.888"));
        Zarnctl log({"log", "--id", "0"});
        QCOMPARE(log.exitCode(), 0);
        QCOMPARE(log.out().count('\n'), 5); // fetch, send, fetch for verify, fetch, fetch
    }

    // A sign that restarted with its factory formats keeps what it is sent, but
    // shows it under other formats: the verify fails and says what it shows.
    // (Every line given, so that no fetch comes first to tell the formats.)
    void verifyFailsOnASignThatLostItsFormats()
    {
        TempConfig config;
        // In an optional so that the sign can be ended and started again with other formats inside
        // one test, while the folder and the sign memory stay.
        std::optional<SignProcess> sign(std::in_place, QStringList{"--formats", "8.888"});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(config.baloDir() + "/COM1").isSymLink(), 20000);
        QCOMPARE(Zarnctl({"fetch", "--quiet"}).exitCode(), 0); // the sign's own formats remembered
        sign.reset();
        // Waits until the old link is gone, since otherwise the next wait could be satisfied by
        // it. That wait uses exists, which follows the link, so it holds once the link leads to a
        // terminal that is there.
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo(config.baloDir() + "/COM1").isSymLink(), 20000);
        sign.emplace(QStringList{"--formats", "8888.88"});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(config.baloDir() + "/COM1"), 20000);

        // The sign memory says 8.888, so 1.899 fits and is sent without a fetch. The restarted
        // sign has 8888.88, which only the fetch of the verification brings to light.
        Zarnctl send({"send", "1.899", "", "", "", "", "", "--verify"});
        QCOMPARE(send.exitCode(), 1);
        QVERIFY2(
            send.err().contains("line 1: the sign shows \"1 89.  \" under 8888.88; sent \"1.899\" for 8.888"),
            send.err().constData());
    }

    // The README's cron line on signs whose formats are not ZARN.INI's: refused
    // while only ZARN.INI's masks are known, and sent once a fetch has shown
    // the signs' own formats, which "formats" without formats then prints.
    void theCronLineFitsTheSignsOwnFormats()
    {
        TempConfig config;
        SignProcess sign({"--id", "1-3", "--formats", "8.888,8.888,8.888"});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(config.baloDir() + "/COM1").isSymLink(), 20000);
        const QStringList cron = {"send", "1.239", "1.299", "1.459",    "-",      "-",
                                  "-",    "--id",  "1-3",   "--verify", "--quiet"};

        // With only ZARN.INI's default of 8888.88 known, 1.239 has a decimal too many. The cause
        // names sign 01 alone, in one line, because the job stops at the first refusal.
        Zarnctl unknown(cron);
        QCOMPARE(unknown.exitCode(), 2);
        QCOMPARE(unknown.err().count('\n'), 1);
        QVERIFY2(unknown.err().startsWith("zarnctl: sign 01 send: line 1: ")
                     && unknown.err().contains("(format from ZARN.INI; the sign's own is not known)"),
                 unknown.err().constData());
        // Without formats after it, "formats" prints and writes nothing; the empty audit log below
        // covers this call as well as the refused send.
        Zarnctl iniFormats({"formats", "--id", "1"});
        QCOMPARE(iniFormats.exitCode(), 0);
        QVERIFY2(iniFormats.out().startsWith("Sign 01 on COM1\nLine  Format      From\n"
                                             "1     \"8888.88\"   ZARN.INI (the sign's own is not known)\n"),
                 iniFormats.out().constData());
        QVERIFY(AuditLog::read(config.auditLogPath()).isEmpty());

        // This fetch is what changes the outcome: it stores the formats of signs 1 to 3, and the
        // same cron line passes afterwards.
        Zarnctl fetch({"fetch", "--id", "1-3", "--quiet"});
        QCOMPARE(fetch.exitCode(), 0);
        QVERIFY(QFileInfo::exists(signMemoryPath(config)));
        Zarnctl known({"formats", "--id", "1,3", "--json"});
        QCOMPARE(known.exitCode(), 0);
        const QList<QByteArray> signs = known.out().trimmed().split('\n');
        QCOMPARE(signs.size(), 2);
        for (int i = 0; i < 2; ++i) {
            const QJsonObject object = QJsonDocument::fromJson(signs[i]).object();
            // "1,3" leaves sign 2 out, so the second object has to be sign 3 and not the second
            // sign in the memory.
            QCOMPARE(object.value("id").toInt(), i == 0 ? 1 : 3);
            QCOMPARE(object.value("port").toString(), QString("COM1"));
            QCOMPARE(object.value("formats").toArray().at(0).toString(), QString("8.888   "));
            QCOMPARE(object.value("sources").toArray().at(0).toString(), QString("fetch"));
            QVERIFY(QDateTime::fromString(object.value("times").toArray().at(0).toString(), Qt::ISODate)
                        .isValid());
        }
        Zarnctl plain({"formats", "--id", "2"});
        QCOMPARE(plain.exitCode(), 0);
        QVERIFY2(plain.out().contains("1     \"8.888   \"  the sign's own, from a fetch at "),
                 plain.out().constData());

        Zarnctl morning(cron);
        // Allows 40 seconds because three signs are served one after the other, each with a fetch
        // for the kept lines, the send and a fetch to verify.
        QCOMPARE(morning.exitCode(40000), 0);
        QCOMPARE(morning.out() + morning.err(), QByteArray());
        Zarnctl look({"fetch", "--id", "3", "--json"});
        QCOMPARE(look.exitCode(), 0);
        const QJsonArray values =
            QJsonDocument::fromJson(look.out().trimmed()).object().value("values").toArray();
        QCOMPARE(values.at(2).toString(), QString("1.459   "));

        // The sign's own format refuses what does not fit it, and names it.
        Zarnctl tooLarge({"send", "12.5", "--id", "2", "--quiet"});
        QCOMPARE(tooLarge.exitCode(), 2);
        QVERIFY2(
            tooLarge.err().startsWith("zarnctl: sign 02 send: line 1: ")
                && tooLarge.err().contains("\"8.888   \"") && !tooLarge.err().contains("ZARN.INI")
                && tooLarge.err().contains("; send a value that fits, or give line 1 a format that holds "
                                           "it: zarnctl formats --id 2 FORMAT")
                && tooLarge.err().count('\n') == 1,
            tooLarge.err().constData());
    }

    // A sign memory that is not one is named, left as it is, and ZARN.INI's
    // masks apply meanwhile.
    void aForeignSignMemoryIsLeftAlone()
    {
        CtlFixture f;
        const QByteArray foreign = "{\"lines\": [";
        // The program has not run yet in this test, so the folder may not be there and writing the
        // file would fail.
        QVERIFY(QDir().mkpath(QFileInfo(signMemoryPath(f.config)).path()));
        writeFile(signMemoryPath(f.config), foreign);
        Zarnctl fetch({"fetch", "--quiet"});
        QCOMPARE(f.sign.readExactly(28, 10000), kHeader00 + "{US}{E}");
        // This fetch brings a new format, 8.888, which would normally be remembered. The unchanged
        // file at the end shows that it was not, while the fetch itself still succeeds with one
        // warning.
        f.sign.write(reply({"1"}, {"8.888"}));
        QCOMPARE(fetch.exitCode(), 0);
        QVERIFY2(
            fetch.err().startsWith(("zarnctl: " + signMemoryPath(f.config) + ": not valid JSON").toUtf8())
                && fetch.err().trimmed().endsWith("; ignored") && fetch.err().count('\n') == 1,
            fetch.err().constData());
        QCOMPARE(readBytes(signMemoryPath(f.config)), foreign);
    }

    // A value outside a guard of guards.conf: nothing goes to any sign, and the
    // message names the line, the value and the guard. --force sends it and
    // says so, also with --quiet, and the audit log records the message as forced.
    void guardsRefuseAndForceOverrides()
    {
        CtlFixture f;
        writeFile(guardsPath(f.config), "[*/2]\nline1.max = 5\n[*/3]\nline1.maxchange = 10\n");
        const QByteArray guard = "(guard line1.max in [*/2], " + guardsPath(f.config).toUtf8() + " line 2)";

        const QStringList values = {"send", "12.5", "1.2", "0.05", "ABC", "7", ".3"};
        const QByteArray body =
            "{N1,  12.5  }{N2, 1.2    }{N3,   0.05 }{N4,ABC     }{N5,   7    }{N6,9.3     }{E}";
        const QByteArray breach = "line 1: 12.5 is above the maximum 5 (guard line1.max in [*/2], "
                                  + guardsPath(f.config).toUtf8() + " line 2)";

        // Sign 1 alone would pass: the refusal of sign 2 stops both.
        Zarnctl refused(values + QStringList{"--id", "1,2"});
        QCOMPARE(refused.exitCode(), 2);
        QCOMPARE(refused.err(), "zarnctl: sign 02 send: " + breach + "\n");
        QVERIFY(f.sign.readFor(300).isEmpty());
        QVERIFY(f.audit().isEmpty());

        Zarnctl forced(values + QStringList{"--id", "1,2", "--force", "--quiet"});
        const QByteArray both = "@@@@@@@@@@{D01,M=TVQ}" + body + "@@@@@@@@@@{D02,M=TVQ}" + body;
        QCOMPARE(f.sign.readExactly(both.size(), 10000), both);
        QCOMPARE(forced.exitCode(), 0);
        QCOMPARE(forced.out(), QByteArray());
        QCOMPARE(forced.err(), "zarnctl: sign 02 send: forced: " + breach + "\n");
        const QList<AuditEntry> log = f.audit();
        QCOMPARE(log.size(), 2);
        QCOMPARE(log[0].outcome, QString("written"));
        // Sign 1 breaks no guard, so its entry is plain; the mark of a forced send, with the
        // breach it went past, is on sign 2's entry alone.
        QCOMPARE(log[1].outcome, "written (forced: " + QString(breach) + ")");

        // The largest change counts from what the sign last showed, as a fetch found it.
        Zarnctl fetch({"fetch", "--id", "3"});
        QCOMPARE(f.sign.readExactly(28, 10000), "@@@@@@@@@@{D03,M=TVQ}{US}{E}");
        // The formats are those of ZARN.INI, so the same values fit sign 3 as before and the guard
        // is the only thing that can refuse them.
        f.sign.write(reply({"  10.0  "}, {"8888.88", "88.888", "8888.88", "", "8888", "9.88"}));
        QCOMPARE(fetch.exitCode(), 0);
        Zarnctl jump(values + QStringList{"--id", "3"});
        QCOMPARE(jump.exitCode(), 2);
        // From 10.0 to 12.5 is 2.5, a quarter of the old value, so 25.0 percent against the 10
        // allowed.
        QVERIFY2(
            jump.err().contains("line 1: 12.5 changes 25.0 % from 10.0, which the sign last showed (fetch, ")
                && jump.err().contains("(guard line1.maxchange in [*/3], "),
            jump.err().constData());
        QVERIFY(f.sign.readFor(300).isEmpty());

        // Forced past it all the same, the jump is undone without forcing again.
        Zarnctl forcedJump(values + QStringList{"--id", "3", "--force", "--quiet"});
        QCOMPARE(forcedJump.exitCode(), 0);
        QVERIFY(f.sign.readFor(300).contains("{N1,  12.5  }"));
        QStringList back = values;
        back[1] = "10";
        Zarnctl undo(back + QStringList{"--id", "3"});
        QCOMPARE(undo.exitCode(), 0);
        QVERIFY2(
            undo.err().contains("sign 03 send: line 1: 10. puts back what the sign showed before the forced "
                                "12.5, so the change guard lets it pass"),
            undo.err().constData());
        QVERIFY(f.sign.readFor(300).contains("{N1,  10.   }"));
    }

    // The bytes of every message each sign would get, after fitting and every
    // check; the line stays untouched (it is even held by another program).
    void dryRunPrintsTheBytesAndWritesNothing()
    {
        CtlFixture f;
        ComPort consolePort;
        ComPortSignPort consoleLine(consolePort, ComPortSignPort::Reading::LeavesReading);
        // The test holds the line itself, so a dry run that tried to open it would fail as busy
        // instead of returning 0.
        consolePort.setOpen(true);

        Zarnctl text({"send", "12.5", "-", "1.2", "--id", "3,4", "--verify", "--dry-run"});
        QCOMPARE(text.exitCode(), 0);
        QByteArray expected;
        for (const char* id : {"03", "04"}) {
            const QByteArray header = QByteArray("@@@@@@@@@@{D") + id + ",M=TVQ}";
            const QByteArray start = QByteArray("sign ") + id + " send: would write ";
            expected += start + header + "{US}{E}\n";
            expected +=
                start + header
                + "{N1,  12.5  }{N2,<line 2>}{N3,   1.2  }{N4,<line 4>}{N5,<line 5>}{N6,<line 6>}{E}\n";
            expected += start + header + "{US}{E}\n";
        }
        QCOMPARE(text.out(), expected);
        QVERIFY2(text.err().contains("<line N> stands for"), text.err().constData());

        Zarnctl json({"dim", "2", "--dry-run", "--json"});
        QCOMPARE(json.exitCode(), 0);
        const QJsonObject object = QJsonDocument::fromJson(json.out().trimmed()).object();
        QCOMPARE(object.value("dry_run"), QJsonValue(true));
        QCOMPARE(object.value("messages").toArray().at(0).toString(), QString(kHeader00 + "{S DM=M,2}{E}"));

        // A dry run checks values just as a real one does: five digits are refused with 2, and no
        // bytes are printed for a message that would not be sent.
        Zarnctl refused({"send", "12345", "--dry-run"});
        QCOMPARE(refused.exitCode(), 2);
        QVERIFY(refused.out().isEmpty());

        QVERIFY(f.sign.readFor(300).isEmpty());
        QVERIFY(f.audit().isEmpty());
    }

    // Quiet: nothing when all went well; each failure still one line on stderr.
    void quietPrintsOnlyFailures()
    {
        CtlFixture f;
        Zarnctl fine({"selftest", "--quiet"});
        QCOMPARE(f.sign.readExactly(28, 10000), kHeader00 + "{QT}{E}");
        QCOMPARE(fine.exitCode(), 0);
        QCOMPARE(fine.out() + fine.err(), QByteArray());

        // The second round adds --json: with --quiet no JSON appears on standard output even for a
        // failure. The first round gives --quiet twice, which must do no harm.
        for (const QString& format : {QString("--quiet"), QString("--json")}) {
            Zarnctl failed(
                {"selftest", "--quiet", format, "--id", "1,2", "--device", f.config.baloDir() + "/none"});
            QCOMPARE(failed.exitCode(), 1);
            QCOMPARE(failed.out(), QByteArray());
            const QList<QByteArray> lines = failed.err().trimmed().split('\n');
            // Two lines for two signs: the failure of sign 1 does not keep the program from trying
            // sign 2.
            QCOMPARE(lines.size(), 2);
            QVERIFY2(lines[0].startsWith("zarnctl: sign 01 selftest: ")
                         && lines[0].contains("no such device"),
                     lines[0].constData());
            QVERIFY(lines[1].startsWith("zarnctl: sign 02 selftest: "));
        }
        Zarnctl refused({"send", "x", "--quiet"});
        QCOMPARE(refused.exitCode(), 2);
        QCOMPARE(refused.err().count('\n'), 1);
    }

    // A site that wants proof sets verification once, in the environment or in ZARN.INI.
    void verifyByDefaultWhereTheSiteSaysSo_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("says");
        const QByteArray on = "[zarnctl]\r\nVERIFY=1\r\n";
        QTest::newRow("nothing set") << QByteArray() << QStringList() << QStringList() << 0
                                     << QByteArray("send: written");
        QTest::newRow("environment") << QByteArray() << QStringList{"ZARNCTL_VERIFY=1"} << QStringList() << 0
                                     << QByteArray("send: done, verified");
        QTest::newRow("settings") << on << QStringList() << QStringList() << 0
                                  << QByteArray("send: done, verified");
        QTest::newRow("--no-verify over the settings")
            << on << QStringList() << QStringList{"--no-verify"} << 0 << QByteArray("send: written");
        QTest::newRow("environment over the settings")
            << on << QStringList{"ZARNCTL_VERIFY=0"} << QStringList() << 0 << QByteArray("send: written");
        QTest::newRow("neither 0 nor 1") << QByteArray() << QStringList{"ZARNCTL_VERIFY=yes"} << QStringList()
                                         << 2 << QByteArray("ZARNCTL_VERIFY: \"yes\" is not 0 or 1");
    }
    void verifyByDefaultWhereTheSiteSaysSo()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QStringList, environment);
        QFETCH(QStringList, options);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, says);
        TempConfig config;
        // A row without settings leaves the file out altogether, so the program runs on its
        // defaults.
        if (!ini.isEmpty())
            writeIni(config, ini);
        SignProcess sign({});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(config.baloDir() + "/COM1").isSymLink(), 20000);
        // All six values are given, so no fetch is needed for kept lines, and whether the sign is
        // asked at all depends on the verification setting.
        Zarnctl ctl(QStringList{"send", "1", "2", "3", "4", "5", "6"} + options, environment);
        QCOMPARE(ctl.exitCode(), exitCode);
        QVERIFY2((ctl.out() + ctl.err()).contains(says), (ctl.out() + ctl.err()).constData());
    }

    void aLineHeldByTheConsoleIsBusy()
    {
        CtlFixture f;
        // The console's port as its main window holds it once opened.
        ComPort consolePort;
        ComPortSignPort consoleLine(consolePort, ComPortSignPort::Reading::LeavesReading);
        consolePort.setOpen(true);
        // Makes sure the test really has the line before it expects zarnctl to find it busy;
        // without this the next check could not tell a failed lock from a missing one.
        QVERIFY(consoleLine.holdsLine());
        Zarnctl ctl({"selftest"});
        QCOMPARE(ctl.exitCode(), 1);
        QVERIFY2(ctl.err().contains("busy"), ctl.err().constData());
        QVERIFY(f.sign.readAvailable().isEmpty());
        Zarnctl ports({"ports"});
        QCOMPARE(ports.exitCode(), 0);
        QVERIFY2(ports.out().contains(" yes     yes     yes"), ports.out().constData());
        QVERIFY2(ports.out().contains("SPEED=6  9600 bit/s (SPEED counts from 0 in 150, 300,"),
                 ports.out().constData());

        // And the other way round: while zarnctl waits for a reply, the console cannot write.
        consolePort.setOpen(false);
        Zarnctl fetch({"fetch"});
        // Once the request has arrived, zarnctl has the line and waits for the reply, which the
        // test holds back until the console has been tried.
        QCOMPARE(f.sign.readExactly(28, 10000), kHeader00 + "{US}{E}");
        try {
            consolePort.setOpen(true); // root passes the exclusive open; the lock still holds
        } catch (const std::exception&) { }
        QVERIFY(!consoleLine.holdsLine());
        // The exception alone does not show that the byte stayed off the line; the empty line at
        // the end of the test does.
        QVERIFY_THROWS_EXCEPTION(std::exception, consoleLine.write("x"));
        // Sent now so that the fetch can finish; without it the program would end in a timeout
        // with status 1.
        f.sign.write(reply({"1"}, kFormats));
        QCOMPARE(fetch.exitCode(), 0);
        QVERIFY(f.sign.readAvailable().isEmpty());
    }

    // --wait: a line that another process holds is waited for, and taken once free.
    void waitsForTheLineWithWait()
    {
        CtlFixture f;
        ComPort consolePort;
        ComPortSignPort consoleLine(consolePort, ComPortSignPort::Reading::LeavesReading);
        consolePort.setOpen(true);

        Zarnctl tooShort({"selftest", "--wait", "0.5"});
        QCOMPARE(tooShort.exitCode(), 1);
        QVERIFY2(tooShort.err().contains("busy") && tooShort.err().contains("still after waiting 0.5 s"),
                 tooShort.err().constData());

        // The timer needs the event loop, so the port is let go while the test waits in the calls
        // below. After one second the program is still within its 20, and the message must then
        // arrive.
        QTimer::singleShot(1000, &consolePort, [&consolePort] { consolePort.setOpen(false); });
        Zarnctl waits({"selftest", "--wait", "20"});
        QCOMPARE(f.sign.readExactly(28, 20000), kHeader00 + "{QT}{E}");
        QCOMPARE(waits.exitCode(), 0);
        QVERIFY(!consolePort.isOpen());
    }

    void dialsThroughTheModemAndHangsUp()
    {
        TempConfig config;
        const QByteArray ini = "[SYSTEM]\r\nPHONE_NUMBER=5550000\r\n";
        writeIni(config, ini);
        SignProcess sign({"--modem", "--modem-script", "CONNECT 9600", "--values", "4.5"});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(config.baloDir() + "/COM1").isSymLink(), 20000);
        PtyPeer terminal; // standard error on a terminal: the dial's steps show there
        // The option stands before the command here and takes the number after it. Standard error
        // goes to the terminal and standard output stays a pipe, so the JSON can be parsed without
        // the dial's steps in it.
        Zarnctl ctl({"--dial", "5551234", "fetch", "--json"}, {}, terminal.devicePath());
        QCOMPARE(ctl.exitCode(30000), 0);
        const QJsonObject object = QJsonDocument::fromJson(ctl.out().trimmed()).object();
        QCOMPARE(object.value("values").toArray().at(0).toString(), QString("4.5     "));
        // The sign's own log is the proof of the hang-up; the program's word for it is checked
        // separately on the terminal.
        QVERIFY(sign.logs("modem: hung up"));
        const QByteArray steps = terminal.readFor(200);
        for (const char* step : {"zarnctl: dialling 5551234", "zarnctl: modem: CONNECT",
                                 "zarnctl: connected at", "zarnctl: hung up"})
            QVERIFY2(steps.contains(step), steps.constData());
        // The number dialled is not stored: ZARN.INI is written only by fetch --save.
        QCOMPARE(readBytes(config.iniPath()), ini);
        // Hung up, so the stored number is dialled afresh.
        Zarnctl fetchAgain({"fetch", "--dial"}); // the stored number
        QCOMPARE(fetchAgain.exitCode(30000), 0);
        QVERIFY2(sign.logs("modem: dialling 5550000"), sign.log().constData());
    }

    // The dial sequence ends on the modem's own answer; zarnctl must not wait for ever.
    void aFailedDialEndsWithItsCause()
    {
        TempConfig config;
        SignProcess sign({"--modem", "--modem-script", "NO DIALTONE"});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(config.baloDir() + "/COM1").isSymLink(), 20000);
        Zarnctl ctl({"--dial", "5551234", "fetch"});
        // The 30 seconds are a limit for the test: a program that kept waiting after the modem's
        // NO DIALTONE would fail here instead of hanging.
        QCOMPARE(ctl.exitCode(30000), 1);
        QVERIFY2(ctl.err().contains("no dial tone"), ctl.err().constData());
    }

    // "--dial" right before the command word takes no number: the stored one is dialled.
    void dialBeforeTheCommandDialsTheStoredNumber()
    {
        TempConfig config;
        writeIni(config, "[SYSTEM]\r\nPHONE_NUMBER=5559876\r\n");
        SignProcess sign({"--modem", "--values", "4.5"});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(config.baloDir() + "/COM1").isSymLink(), 20000);
        // The word after --dial is a command, so it must not be taken for a number; the sign's log
        // below shows which number was really dialled.
        Zarnctl ctl({"--dial", "fetch", "--json"});
        QCOMPARE(ctl.exitCode(30000), 0);
        const QJsonObject object = QJsonDocument::fromJson(ctl.out().trimmed()).object();
        QCOMPARE(object.value("values").toArray().at(0).toString(), QString("4.5     "));
        QVERIFY2(sign.logs("modem: dialling 5559876"), sign.log().constData());
    }

    // A save that fails inside the job ends that job with its cause; the call is
    // still hung up and the file stays as it was.
    void aFailedSaveEndsTheJobAndTheCall()
    {
        TempConfig config;
        const QByteArray ini = "[Send]\r\nPORT=0\r\n";
        writeIni(config, ini);
        // Read-only, so that the fetch itself succeeds and the save after it is what fails, while
        // the call is still up.
        QCOMPARE(::chmod(QFile::encodeName(config.iniPath()).constData(), 0444), 0);
        SignProcess sign({"--modem", "--values", "4.5"});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(config.baloDir() + "/COM1").isSymLink(), 20000);
        Zarnctl ctl({"--dial", "5551234", "fetch", "--save"});
        QCOMPARE(ctl.exitCode(30000), 1);
        QVERIFY2(ctl.err().contains(("Cannot save " + config.iniPath()).toUtf8()), ctl.err().constData());
        // The failure comes in the middle of a call, so this checks that the way out through an
        // error also hangs up; otherwise the line would stay engaged.
        QVERIFY2(sign.logs("modem: hung up"), sign.log().constData());
        QCOMPARE(readBytes(config.iniPath()), ini);
    }

    // Without a settings file and without --port or --device, the default port
    // is named with the rule that found it, and used only when it is a serial port.
    void withoutSettingsTheDefaultPortIsExplained()
    {
        // No CtlFixture here, because that would write a ZARN.INI and the default port would not
        // be used.
        TempConfig config;
        PtyPeer sign;
        const QString link = config.baloDir() + "/COM1";
        QVERIFY(sign.linkAs(link));
        Zarnctl ctl({"selftest"});
        QCOMPARE(sign.readExactly(28, 10000), QByteArray("@@@@@@@@@@{D00,M=TVQ}{QT}{E}"));
        QCOMPARE(ctl.exitCode(), 0);
        QVERIFY2(ctl.err().contains("COM1, the default port; COM1 is the link COM1 in "
                                    + config.baloDir().toUtf8()),
                 ctl.err().constData());
        QVERIFY(!QFileInfo::exists(config.iniPath()));

        QVERIFY(QFile::remove(link));
        // /dev/null exists and can be opened, so the refusal has to come from finding out that it
        // is no serial port. The old link is removed first, since QFile::link does not replace
        // one.
        QVERIFY(QFile::link("/dev/null", link));
        Zarnctl notSerial({"selftest"});
        QCOMPARE(notSerial.exitCode(), 1);
        QVERIFY2(notSerial.err().contains("COM1 (" + link.toUtf8() + "): not a serial port"),
                 notSerial.err().constData());
        QVERIFY(!QFileInfo::exists(config.iniPath()));
    }

    // A cron job over several signs: a later success must not hide an earlier failure.
    void theFirstFailureDecidesTheExitStatus()
    {
        TempConfig config;
        // The sign answers to ID 2 alone. Sign 1 is asked first and runs into the timeout; sign 2
        // must still be asked and succeed, and the exit status must stay 1.
        SignProcess sign({"--id", "2"});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(config.baloDir() + "/COM1").isSymLink(), 20000);
        Zarnctl ctl({"fetch", "--id", "1,2", "--json"});
        QCOMPARE(ctl.exitCode(40000), 1);
        const QList<QByteArray> lines = ctl.out().trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        const QJsonObject first = QJsonDocument::fromJson(lines[0]).object();
        const QJsonObject second = QJsonDocument::fromJson(lines[1]).object();
        QCOMPARE(first.value("id").toInt(), 1);
        QCOMPARE(first.value("ok").toBool(true), false);
        QVERIFY(first.value("error").toString().contains("timed out"));
        QCOMPARE(second.value("id").toInt(), 2);
        QCOMPARE(second.value("ok").toBool(), true);
    }

    // A sign line of several Sign IDs: the scan names those that answer.
    void scanFindsTheSignsThatAnswer()
    {
        TempConfig config;
        SignProcess sign({"--id", "3,7"});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(config.baloDir() + "/COM1").isSymLink(), 20000);
        // Eight of the ten IDs are silent and each costs its full timeout, so 0.3 s instead of the
        // default 1 s brings the waiting down from about 8 s to 2.4 s.
        Zarnctl scan({"scan", "--id", "0-9", "--timeout", "0.3"});
        QCOMPARE(scan.exitCode(40000), 0);
        QCOMPARE(scan.out(), QByteArray("sign 03 answers\nsign 07 answers\n"));
        // The range starts at 0, so ID 09 is the tenth. Progress goes to standard error and the
        // answers to standard output, so a script can read them unmixed.
        QVERIFY2(scan.err().contains("scan: Sign ID 09 (10 of 10), 2 answered so far"),
                 scan.err().constData());
        QVERIFY2(scan.err().contains("scan: 2 of 10 Sign IDs answer"), scan.err().constData());

        Zarnctl none({"scan", "--id", "4-5", "--timeout", "0.2", "--quiet"});
        QCOMPARE(none.exitCode(), 1);
        QCOMPARE(none.err(), QByteArray("zarnctl: scan: no sign answered among 2 Sign IDs\n"));

        Zarnctl noLine({"scan", "--device", config.baloDir() + "/none"});
        QCOMPARE(noLine.exitCode(), 1);
        // A missing device is a fault of the line and not a silent sign: two lines on standard
        // error and an end, not one timeout for each of the 100 IDs.
        QVERIFY2(noLine.err().endsWith("no such device\n") && noLine.err().count('\n') == 2,
                 noLine.err().constData());
    }

    // Each command's help lists only what applies to it: its options, their
    // defaults for that command, and its own exit statuses.
    void helpListsOnlyTheCommandsOptions_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QStringList>("notListed");
        QTest::newRow("log")
            << "log"
            << QStringList{"--since",
                           "--id",
                           "--json",
                           "--check",
                           "--head",
                           "(default every sign)",
                           "Exit status: 0 printed (also when nothing matched), or the chain intact",
                           "1 a line breaks the chain"}
            << QStringList{"--dial", "--verify", "--port", "--quiet", "--wait", "scan: "};
        QTest::newRow("scan") << "scan"
                              << QStringList{"--timeout",
                                             "--id",
                                             "--dial",
                                             "--wait",
                                             "(default 0-99)",
                                             "(default 1)",
                                             "Exit status: 0 at least one sign answered, 1 none"}
                              << QStringList{"--raw", "--verify", "--dry-run", "--since", "(default 8)"};
        QTest::newRow("send") << "send"
                              << QStringList{"--verify",
                                             "--no-verify",
                                             "--raw",
                                             "--force",
                                             "--dry-run",
                                             "(default 0)",
                                             "2 a usage error, a value that does not fit"}
                              << QStringList{"--save", "--since", "--any-date"};
        QTest::newRow("priceset") << "priceset" << QStringList{"--any-date", "a set whose date has passed"}
                                  << QStringList{"--raw", "--save"};
        QTest::newRow("dim") << "dim"
                             << QStringList{"--dry-run", "--wait", "2 a usage error or a level outside"}
                             << QStringList{"--verify", "--timeout", "--raw", "--force"};
    }
    void helpListsOnlyTheCommandsOptions()
    {
        QFETCH(QString, command);
        QFETCH(QStringList, listed);
        QFETCH(QStringList, notListed);
        Zarnctl help({command, "--help"});
        QCOMPARE(help.exitCode(), 0);
        for (const QString& option : listed)
            QVERIFY2(help.out().contains(option.startsWith("--") ? "  " + option.toUtf8() : option.toUtf8()),
                     qPrintable(option));
        for (const QString& option : notListed)
            QVERIFY2(!help.out().contains(option.toUtf8()), qPrintable(option));
        Zarnctl refused({command, notListed.first()});
        QCOMPARE(refused.exitCode(), 2);
        // The message tells an option that exists for other commands from one that is unknown,
        // which is why it has to say what the option is for.
        QVERIFY2(refused.err().contains(notListed.first().toUtf8() + " is for "), refused.err().constData());
    }

    // The bash completion offers what each command's help lists, and the man
    // page describes every option.
    void completionAndManPageKnowEveryOption()
    {
        // Set by the build as a macro, so the completion script and the man page are read from the
        // source folder and need not be installed.
        const QString source = ZARNCTL_SOURCE_DIR;
        const QByteArray manPage = readBytes(source + "/zarnctl.1");
        // The empty entry stands for the program without a command: its help is "--help" alone,
        // and the completion is asked with an empty word.
        for (const QString& command : {"send", "fetch", "dim", "formats", "selftest", "priceset", "scan",
                                       "ports", "link", "log", ""}) {
            Zarnctl help(command.isEmpty() ? QStringList{"--help"} : QStringList{command, "--help"});
            QCOMPARE(help.exitCode(), 0);
            QStringList listed;
            // With the multiline option "^" matches at the start of every line, so each help entry
            // gives one option and its description is passed over.
            static const QRegularExpression option("^  (--[a-z0-9-]+)", QRegularExpression::MultilineOption);
            for (auto match = option.globalMatch(help.out()); match.hasNext();)
                listed << match.next().captured(1);
            QProcess bash;
            // After -c, bash takes the next argument as $0 and the one after it as $1, so $0 is
            // the script to load and $1 the command. Passed this way, a path with blanks or quotes
            // needs no escaping.
            bash.start("bash", {"-c", "source \"$0\" && _zarnctl_options \"$1\"",
                                source + "/zarnctl.bash-completion", command});
            QVERIFY(bash.waitForFinished(10000));
            QStringList completed = QString(bash.readAllStandardOutput()).split(' ', Qt::SkipEmptyParts);
            completed.replaceInStrings("\n", "");
            // Both are sorted because the order does not matter, but an option missing on either
            // side, or named twice on one, still fails the comparison.
            listed.sort();
            completed.sort();
            QCOMPARE(completed, listed);
            // Taken by value because replace changes the string in place. The man page writes each
            // hyphen as "\-", so --id has to be looked up as \-\-id.
            for (QString name : listed)
                QVERIFY2(manPage.contains(name.replace("-", "\\-").toUtf8()), qPrintable(name));
        }
    }

    void linksAPort()
    {
        CtlFixture f;
        PtyPeer other;
        Zarnctl ctl({"link", "COM2", other.devicePath()});
        QCOMPARE(ctl.exitCode(), 0);
        QCOMPARE(QFileInfo(f.config.baloDir() + "/COM2").symLinkTarget(), other.devicePath());

        // A long link keeps the table's columns in line.
        const QString far = f.config.baloDir() + "/" + QString(60, 'x');
        Zarnctl longLink({"link", "COM3", "/dev/null"});
        QCOMPARE(longLink.exitCode(), 0);
        QVERIFY(QFile::remove(f.config.baloDir() + "/COM3")
                && QFile::link(far, f.config.baloDir() + "/COM3"));
        Zarnctl ports({"ports"});
        QCOMPARE(ports.exitCode(), 0);
        QList<QByteArray> rows;
        for (const QByteArray& row : ports.out().split('\n')) {
            if (row.startsWith("Port") || (row.startsWith("COM") && std::isdigit(row.at(3))))
                rows << row;
        }
        // The heading and four rows for COM ports; other lines that "ports" prints, such as the
        // one about SPEED, are passed over by the filter.
        QCOMPARE(rows.size(), 5);
        const qsizetype column = rows[0].indexOf("Exists");
        // The word yes or no must begin right under the E of "Exists" with two blanks before it. A
        // long link that pushed its row to the right would put other characters there.
        for (const QByteArray& row : rows.mid(1))
            QVERIFY2(row.mid(column - 2, 3) == "  y" || row.mid(column - 2, 3) == "  n",
                     ports.out().constData());
        Zarnctl bad({"link", "COM5", other.devicePath()});
        QCOMPARE(bad.exitCode(), 2);
    }
};

// Runs the slots under a QCoreApplication without a display; its event loop is what the waits, the
// timer and the child processes need.
QTEST_GUILESS_MAIN(TestZarnctl)
#include "tst_zarnctl.moc"

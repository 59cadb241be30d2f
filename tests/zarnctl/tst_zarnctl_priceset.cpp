// zarnctl priceset and log --at end to end: the program as a process with a
// settings folder of its own, against a pseudo-terminal whose far end the test
// holds (to see that nothing at all is written) or against the virtual sign.

#include "auditlog.h"
#include "pty.h"
#include "tempconfig.h"
#include "virtualsignprocess.h"
#include "zarnctlprocess.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <pwd.h>
#include <unistd.h>

namespace {

// JSON written with single quotes, for legibility (moc reads no raw strings).
QByteArray j(const char* text)
{
    // Every single quote is turned into a double quote, so a text passed here cannot hold an
    // apostrophe of its own: it would end the JSON string early.
    return QByteArray(text).replace('\'', '"');
}

// ZARN.INI on COM1 with 8.888 on lines 1 and 2; a guard on sign 2's line 1.
struct SetFixture {
    TempConfig config;

    SetFixture()
    {
        write(config.iniPath(), "[Send]\r\nPORT=0\r\nSPEED=6\r\n[Screen]\r\nmask1=8.888\r\nmask2=8.888\r\n");
        write(config.baloDir() + "/guards.conf", "[*/2]\nline1.max = 2\n");
    }
    // A file that cannot be opened or is written short ends the whole test program through qFatal;
    // a QVERIFY would only return from this helper and let the test go on with half a fixture. The
    // QFile closes on return, so a process started afterwards reads the full content.
    static void write(const QString& path, const QByteArray& bytes)
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write %s", qPrintable(path));
    }
    // Each call writes the same set.json, so a second call replaces the set of the first. A test
    // that needs two different sets at once has to pass one by standard input.
    QString setFile(const QByteArray& json) const
    {
        const QString path = config.baloDir() + "/set.json";
        write(path, json);
        return path;
    }
    // The log is read again at each call, so the result holds what the processes have appended up
    // to then. A test that wants the state between two runs must keep its own copy.
    QList<AuditEntry> audit() const { return AuditLog::read(config.auditLogPath()); }
};

const QByteArray kMorning = j("{'name':'2026-12-17 morning','verify':true,"
                              "'signs':{'3':['1.249'],'1':['1.239','1.299'],'2':['1.9',null]}}");

QByteArray sent(int signId, const QByteArray& line1, const QByteArray& line2)
{
    return QStringLiteral("@@@@@@@@@@{D%1,M=TVQ}").arg(signId, 2, 10, QLatin1Char('0')).toLatin1() + "{N1,"
           + line1.leftJustified(8) + "}{N2," + line2.leftJustified(8) + "}{N3,        }{N4,        }"
           + "{N5,        }{N6,        }{E}";
}

} // namespace

class TestZarnctlPriceSet : public QObject {
    Q_OBJECT
private slots:
    // A file zarnctl cannot take, or a set with a refused sign: exit 2, every
    // refused sign named, and not one byte on the line, not one log line.
    void aRefusedSetWritesNothing_data()
    {
        // Each entry of "refusals" is a fragment that must occur somewhere in the error output, so
        // paths and other changing parts can be left out.
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QStringList>("refusals");
        QTest::newRow("two refused signs")
            << j("{'name':'m','signs':{'1':['1.239'],'2':['2.5'],'3':[null,'12.5']}}")
            << QStringList{"zarnctl: sign 02: line 1: 2.5 is above the maximum 2 (guard line1.max in [*/2], ",
                           "zarnctl: sign 03: line 2: \"12.5\" does not fit the format \"8.888\"",
                           "zarnctl: price set \"m\": 2 of 3 signs refused, nothing written"};
        // JSON reads the unquoted 1.10 as the number 1.1. The final zero is lost by then, which is
        // why the message can only quote 1.1.
        QTest::newRow("a number") << j("{'name':'m','signs':{'1':[1.10]}}")
                                  << QStringList{
                                         "set.json: \"signs\": \"1\", line 1: 1.1 is a number; values "
                                         "are strings such as \"1.10\""};
        QTest::newRow("not JSON") << QByteArray("{") << QStringList{"set.json: the price set is not JSON"};
        // Worked out at run time, so the row stays in the past on whatever day it runs. Today's
        // date in the message is skipped by splitting the text into two fragments around it.
        const QByteArray yesterday = QDate::currentDate().addDays(-1).toString(Qt::ISODate).toLatin1();
        QTest::newRow("yesterday's set")
            << j("{'name':'m','date':'") + yesterday + j("','signs':{'1':['1.2']}}")
            << QStringList{"zarnctl: price set \"m\": its date " + yesterday + " has passed (today is ",
                           "), nothing written; --any-date sends it all the same"};
        // One byte above the limit of 1024 * 1024, the smallest size that must be refused.
        QTest::newRow("too large") << QByteArray(1024 * 1024 + 1, ' ')
                                   << QStringList{"set.json is larger than 1 MiB"};
    }
    void aRefusedSetWritesNothing()
    {
        QFETCH(QByteArray, json);
        QFETCH(QStringList, refusals);
        SetFixture f;
        PtyPeer sign;
        // The link gives zarnctl a COM1 it could write to. Without it, a silent line would prove
        // nothing about the refusal.
        sign.linkAs(f.config.baloDir() + "/COM1");
        ZarnctlProcess ctl({"priceset", f.setFile(json)});
        QCOMPARE(ctl.exitCode(), 2);
        for (const QString& refusal : refusals)
            QVERIFY2(ctl.err().contains(refusal.toUtf8()), ctl.err().constData());
        QVERIFY(ctl.out().isEmpty());
        // Read after the exit code is known, when zarnctl can no longer send anything.
        QCOMPARE(sign.readAvailable(), QByteArray());
        QVERIFY(f.audit().isEmpty());
    }

    void theResultOfARefusedSetAsJson()
    {
        SetFixture f;
        // "-" takes the set from standard input, here the second argument. The fixture links no
        // COM1, so the refusal has to come without a line.
        ZarnctlProcess ctl({"priceset", "-", "--json"}, j("{'name':'m','signs':{'1':['1.2'],'2':['2.5']}}"));
        QCOMPARE(ctl.exitCode(), 2);
        const QJsonObject result = QJsonDocument::fromJson(ctl.out()).object();
        QCOMPARE(result["refused"].toBool(), true);
        // The default true makes an absent "ok" fail the test; a plain toBool() would read it as
        // false and pass.
        QCOMPARE(result["ok"].toBool(true), false);
        // Sign 1 has a good value, yet its entry carries an error, so a reader of the JSON does
        // not take it for written.
        QCOMPARE(result["signs"][0]["error"].toString(),
                 QString("not written: another sign of the set was refused"));
        QCOMPARE(result["signs"][1]["refused"].toBool(), true);
        QVERIFY(ctl.err().isEmpty());
        ZarnctlProcess unreadable({"priceset", f.config.baloDir() + "/none.json"});
        QCOMPARE(unreadable.exitCode(), 2);
        QVERIFY2(unreadable.err().contains("none.json cannot be read: "), unreadable.err().constData());
    }

    // The set names its signs, so --id is refused; one FILE, no more.
    void takesOneFileAndNoIds_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("refusal");
        QTest::newRow("--id") << QStringList{"priceset", "set.json", "--id", "1"}
                              << QByteArray("--id is for send,");
        QTest::newRow("no file") << QStringList{"priceset"}
                                 << QByteArray("priceset takes one FILE (\"-\" for standard input)");
        QTest::newRow("two files") << QStringList{"priceset", "a", "b"}
                                   << QByteArray("priceset takes one FILE (\"-\" for standard input)");
        QTest::newRow("--at and --since")
            << QStringList{"log", "--at", "2026-12-17 07:00", "--since", "2026-12-17"}
            << QByteArray("--at and --since exclude each other");
        QTest::newRow("--at not a time")
            << QStringList{"log", "--at", "25:00"} << QByteArray("--at: \"25:00\" is not a time");
    }
    void takesOneFileAndNoIds()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, refusal);
        // An empty settings folder: none of the files named in the rows is created, so the refusal
        // expected must come from the arguments before a file is opened.
        TempConfig config;
        ZarnctlProcess ctl(arguments);
        QCOMPARE(ctl.exitCode(), 2);
        QVERIFY2(ctl.err().contains(refusal), ctl.err().constData());
    }

    // Every sign written in order and verified, each message logged with the
    // set's name; then which values were shown at a time between two sets.
    void writesEverySignInOrderAndTheLogKnowsTheSet()
    {
        SetFixture f;
        VirtualSignProcess signs({"--id", "1-3", "--formats", "8.888,8.888", "--values", "1.199,1.259"});
        // The sign process makes the COM1 link itself; zarnctl started earlier could find no port.
        QVERIFY(VirtualSignProcess::waitForLink(f.config.baloDir() + "/COM1"));

        ZarnctlProcess dry({"priceset", f.setFile(kMorning), "--dry-run"});
        QCOMPARE(dry.exitCode(), 0);
        QVERIFY2(dry.out().startsWith("sign 01 send: would write @@@@@@@@@@{D01,M=TVQ}{US}{E}\n"),
                 dry.out().constData());
        // Still empty after the dry run, so the entries read below all belong to the real run.
        QVERIFY(f.audit().isEmpty());

        ZarnctlProcess morning({"priceset", f.setFile(kMorning)});
        QCOMPARE(morning.exitCode(), 0);
        QCOMPARE(morning.out(), QByteArray("sign 01 send: done, verified\n"
                                           "sign 02 send: done, verified\n"
                                           "sign 03 send: done, verified\n"
                                           "price set \"2026-12-17 morning\": 3 signs written\n"));
        const QList<AuditEntry> log = f.audit();
        QList<QByteArray> sends;
        // Fetches are logged too and must carry the set's name like the sends; only the sends are
        // collected for the comparison of bytes.
        for (const AuditEntry& entry : log) {
            QCOMPARE(entry.setName, QString("2026-12-17 morning"));
            if (entry.job == "send")
                sends << entry.message;
        }
        QCOMPARE(sends, (QList<QByteArray>{sent(1, "1.239", "1.299"), sent(2, "1.9", "1.259"),
                                           sent(3, "1.249", "1.259")}));
        // The moment between the two sets, taken from the log before the second one adds to it. It
        // is passed on with milliseconds, as whole seconds could fall before the last entries.
        const QDateTime morningDone = log.last().time;

        // A set for a day gone by goes out only when asked to.
        const QByteArray yesterday = QDate::currentDate().addDays(-1).toString(Qt::ISODate).toLatin1();
        // Both options are needed: --force for 2.1 above the maximum 2, --any-date for yesterday's
        // date.
        ZarnctlProcess noon({"priceset", "-", "--force", "--any-date", "--json"},
                            j("{'name':'noon','date':'") + yesterday + j("','signs':{'2':['2.1']}}"));
        QCOMPARE(noon.exitCode(), 0);
        const QJsonObject result = QJsonDocument::fromJson(noon.out()).object();
        QCOMPARE(result["ok"].toBool(), true);
        QVERIFY(result["signs"][0]["forced"][0].toString().startsWith("line 1: 2.1 is above the maximum 2"));
        // 17 is the length of "written (forced: ". The noon set does not ask for verification, so
        // its last entry is the send itself.
        QCOMPARE(f.audit().last().outcome.left(17), QString("written (forced: "));

        // By now sign 2 shows 2.1, but at morningDone the answer must still be 1.9.
        ZarnctlProcess shown({"log", "--at", morningDone.toString(Qt::ISODateWithMs), "--id", "2"});
        QCOMPARE(shown.exitCode(), 0);
        const QList<QByteArray> lines = shown.out().split('\n');
        // Who asked: the user zarnctl runs as.
        const QByteArray user = ::getpwuid(::geteuid())->pw_name;
        QVERIFY2(
            lines[0].startsWith("COM1 sign 02 line 1: \"1.9  \" under 8.888 (the sign's own format as known "
                                "now), written ")
                && lines[0].endsWith(" by zarnctl (" + user + "), price set \"2026-12-17 morning\""),
            shown.out().constData());
        QCOMPARE(f.audit().last().by, QString::fromLocal8Bit(user));
        ZarnctlProcess two({"log", "--at", morningDone.toString(Qt::ISODateWithMs), "--id", "1,2"});
        QCOMPARE(two.exitCode(), 0);
        QVERIFY2(two.out().startsWith("COM1 sign 01 line 1: \"1.239\" under 8.888")
                     && two.out().contains("\nCOM1 sign 02 line 1: \"1.9  \" under 8.888")
                     && !two.out().contains("sign 03"),
                 two.out().constData());
        ZarnctlProcess now(
            {"log", "--at", QDateTime::currentDateTime().toString(Qt::ISODateWithMs), "--json"});
        QCOMPARE(now.exitCode(), 0);
        const QList<QByteArray> objects = now.out().trimmed().split('\n');
        QCOMPARE(objects.size(), 3);
        const QJsonObject sign2 = QJsonDocument::fromJson(objects[1]).object();
        QCOMPARE(sign2["id"].toInt(), 2);
        // "value" is the text as sent, 8 characters wide; "shown" is cut to the 5 characters of
        // the format 8.888.
        QCOMPARE(sign2["lines"][0]["value"].toString(), QString("2.1     "));
        QCOMPARE(sign2["lines"][0]["shown"].toString(), QString("2.1  "));
        QVERIFY(sign2["lines"][0]["forced"].toString().startsWith("line 1: 2.1 is above the maximum 2"));
        QCOMPARE(sign2["lines"][0]["set"].toString(), QString("noon"));
        QCOMPARE(sign2["lines"][0]["program"].toString(), QString("zarnctl"));
    }
};

QTEST_GUILESS_MAIN(TestZarnctlPriceSet)
#include "tst_zarnctl_priceset.moc"

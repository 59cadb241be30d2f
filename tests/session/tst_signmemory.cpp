// What the signs reported or were given: taken from job outcomes, and kept in a
// file that is written in one step and refused, never trusted, when it is not ours.

#include "filebytes.h"
#include "signmemory.h"
#include "signsession.h"
#include "systemdata.h"
#include "syncwatch.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

namespace {

const QString kLine = QStringLiteral("COM1");
// The fixed offset of one hour keeps the expected times the same on a machine in any time zone.
// The sample entry of the refusal rows below holds the same instant in ISO form.
const QDateTime kNow(QDate(2026, 12, 16), QTime(6, 0), QTimeZone(3600));

Protocol::SystemData reply(const QString& firstValue, const QString& firstFormat)
{
    return lineOneShown(firstValue, firstFormat, QStringLiteral("8888.88 "));
}

// Entries of values that a test does not set stay unset, which makes those lines kept ones.
JobRequest request(SignJob job, int signId = 5)
{
    JobRequest r;
    r.job = job;
    r.signId = signId;
    return r;
}

// Without further arguments this is a job that read nothing back: no system data and no verdict of
// a verify.
JobOutcome outcome(bool ok, std::optional<Protocol::SystemData> data = std::nullopt,
                   std::optional<bool> verified = std::nullopt)
{
    JobOutcome o;
    o.ok = ok;
    o.systemData = data;
    o.verified = verified;
    return o;
}

} // namespace

// No port and no session take part: the tests build requests and outcomes by hand and pass the
// time in. Within a test the jobs lie a minute apart, so the time of a remembered entry tells
// which job it came from.
class TestSignMemory : public QObject {
    Q_OBJECT
private slots:
    void remembersWhatEachJobShowed()
    {
        SignMemory memory;
        // A fetch: the reply's values and formats.
        memory.remember(kLine, request(SignJob::sjUploadSystemData),
                        outcome(true, reply("1.299   ", "8.888   ")), kNow);
        QCOMPARE(memory.format(kLine, 5, 1)->text, QString("8.888   "));
        QCOMPARE(memory.value(kLine, 5, 1)->source, SignMemory::Source::Fetch);
        QCOMPARE(memory.value(kLine, 5, 1)->time, kNow);

        // A send without verify: the values given; kept lines stay as fetched.
        JobRequest send = request(SignJob::sjSendValues);
        send.values[0] = QStringLiteral("1.319");
        memory.remember(kLine, send, outcome(true, reply("1.299   ", "8.888   ")), kNow.addSecs(60));
        QCOMPARE(memory.value(kLine, 5, 1),
                 (SignMemory::Remembered{"1.319", SignMemory::Source::Send, kNow.addSecs(60)}));
        QCOMPARE(memory.value(kLine, 5, 2)->source, SignMemory::Source::Fetch);

        // A verify: what the sign showed afterwards, even when it differed.
        send.verify = true;
        // The job failed, yet a reading was made. The memory must take 1.3 from that reading and
        // not the 1.319 that was sent, so a false ok alone is no reason to skip an outcome.
        memory.remember(kLine, send, outcome(false, reply("1.3     ", "8.888   "), false), kNow.addSecs(120));
        QCOMPARE(memory.value(kLine, 5, 1),
                 (SignMemory::Remembered{"1.3     ", SignMemory::Source::Verify, kNow.addSecs(120)}));

        // A formats job without verify: the formats given.
        JobRequest formats = request(SignJob::sjDownloadFormats);
        formats.formats = {"88.88", "8", "", "", "", ""};
        // This outcome has no system data, so the remembered format can only come from the
        // request. It is expected as given, without padding.
        memory.remember(kLine, formats, outcome(true), kNow.addSecs(180));
        QCOMPARE(memory.format(kLine, 5, 1)->text, QString("88.88"));
        QCOMPARE(memory.format(kLine, 5, 1)->source, SignMemory::Source::Formats);

        // A failed job teaches nothing it did not read.
        JobRequest lost = request(SignJob::sjSendValues);
        lost.values[0] = QStringLiteral("9.999");
        // With neither success nor a reading there is no proof that 9.999 reached the sign, so the
        // text of the verify before it has to stay.
        memory.remember(kLine, lost, outcome(false), kNow.addSecs(240));
        QCOMPARE(memory.value(kLine, 5, 1)->text, QString("1.3     "));

        // Another line, another sign: nothing known.
        QVERIFY(!memory.format(QStringLiteral("COM2"), 5, 1));
        QVERIFY(!memory.format(kLine, 6, 1));
        // Lines count from 1 to 6. A number beyond that gives an empty result like an unknown sign
        // does.
        QVERIFY(!memory.format(kLine, 5, 7));
    }

    // A line a forced send went past its guard on keeps what it showed before,
    // also over a read-back that finds the forced value, and into the file;
    // the next change of the line ends it.
    void aForcedLineKeepsWhatItShowedBefore()
    {
        SignMemory memory;
        memory.remember(kLine, request(SignJob::sjUploadSystemData),
                        outcome(true, reply("1.899   ", "88.888  ")), kNow);
        JobRequest typo = request(SignJob::sjSendValues);
        typo.values[0] = QStringLiteral("18.99 ");
        typo.values[1] = QStringLiteral("8.888   ");
        typo.forcedGuards = {"line 1: 18.99 changes 900.0 % from 1.899, ... more than 10 % (guard ...)"};
        memory.remember(kLine, typo, outcome(true), kNow.addSecs(60));
        QCOMPARE(memory.value(kLine, 5, 1)->beforeForced, std::optional<QString>("1.899   "));
        QCOMPARE(memory.value(kLine, 5, 2)->beforeForced, std::nullopt); // sent, not forced

        // The sign pads the value to "18.99   " where the job gave "18.99 ". The two differ as
        // texts but count as the same value, so this reading does not end the forced state.
        memory.remember(kLine, request(SignJob::sjUploadSystemData),
                        outcome(true, reply("18.99   ", "88.888  ")), kNow.addSecs(120));
        QCOMPARE(memory.value(kLine, 5, 1)->beforeForced, std::optional<QString>("1.899   "));
        QString error;
        QCOMPARE(SignMemory::fromJson(memory.toJson(), &error)->value(kLine, 5, 1),
                 memory.value(kLine, 5, 1));

        // Now the line shows something other than the forced value, and beforeForced goes. That it
        // is the old price again makes no difference.
        memory.remember(kLine, request(SignJob::sjUploadSystemData),
                        outcome(true, reply("1.899   ", "88.888  ")), kNow.addSecs(180));
        QCOMPARE(memory.value(kLine, 5, 1)->beforeForced, std::nullopt);
    }

    void savesInOneStepAndLoadsBack()
    {
        QTemporaryDir dir;
        // Neither state nor balo exists in the fresh temporary directory, so save() has to create
        // both.
        const QString path = dir.filePath("state/balo/signs.json");
        SignMemory memory;
        memory.rememberReply(kLine, 5, reply("1.299   ", "8.888   "), SignMemory::Source::Verify, kNow);
        memory.rememberText(QStringLiteral("/dev/ttyUSB0"), 99, true, 6, "88.8", SignMemory::Source::Formats,
                            kNow);
        QString error;
        // The watch has to exist before save() runs, since it is asked afterwards about the rename
        // made in between.
        const SyncWatch watch;
        QVERIFY2(memory.save(path, &error), qPrintable(error));
        QVERIFY2(watch.unsyncedRename().isEmpty(), qPrintable(watch.unsyncedRename()));
        // An empty result of the mask means that neither the group nor others may read the file.
        QCOMPARE(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
        QCOMPARE(QDir(QFileInfo(path).path()).entryList(QDir::Files),
                 QStringList{"signs.json"}); // no temporary left

        const SignMemory::Loaded loaded = SignMemory::load(path);
        QVERIFY2(loaded.warning.isEmpty(), qPrintable(loaded.warning));
        QCOMPARE(loaded.memory.toJson(), memory.toJson());
        QCOMPARE(*loaded.memory.sign(kLine, 5), *memory.sign(kLine, 5));
        QCOMPARE(loaded.memory.format(QStringLiteral("/dev/ttyUSB0"), 99, 6)->text, QString("88.8"));

        // Saving again replaces the file whole.
        memory.rememberText(kLine, 5, false, 1, "1.319", SignMemory::Source::Send, kNow);
        // Unlike the first save, this one finds a file already in place and must get past it.
        QVERIFY(memory.save(path, &error));
        QCOMPARE(SignMemory::load(path).memory.value(kLine, 5, 1)->text, QString("1.319"));
    }

    void aMissingFileIsAnEmptyMemory()
    {
        // A file that does not exist gives no warning, in contrast to one that exists and is
        // refused.
        const SignMemory::Loaded loaded = SignMemory::load("/nonexistent/signs.json");
        QVERIFY(loaded.memory.isEmpty());
        QVERIFY(loaded.warning.isEmpty());
        QString error;
        // /dev/null is not a directory, so nothing can be created below it, whatever rights the
        // test runs with. The error must lead with the full path.
        QVERIFY(!SignMemory().save("/dev/null/balo/signs.json", &error));
        QVERIFY2(error.startsWith("/dev/null/balo/signs.json: "), qPrintable(error));
    }

    void aFileThatIsNotOursIsRefusedAndLeftAlone_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("why");
        // The "text too long" row cuts this entry at fixed offsets, so a change to its beginning
        // must be carried over there.
        const QByteArray entry =
            R"({"text":"8.888","source":"fetch","time":"2026-12-16T06:00:00.000+01:00"})";
        // The formats are six valid nulls, so the values handed in are the only possible reason
        // for a refusal.
        auto signWith = [&entry](const QByteArray& values) {
            return R"({"balo_sign_memory":1,"lines":{"COM1":{"5":{"values":)" + values
                   + R"(,"formats":[null,null,null,null,null,null]}}}})";
        };
        QTest::newRow("not JSON") << QByteArray("{\"balo_sign") << "not valid JSON";
        QTest::newRow("an array") << QByteArray("[1,2]") << "not a sign memory file (not a JSON object)";
        QTest::newRow("another program's file")
            << QByteArray(R"({"window":{"x":1}})") << "not a sign memory file (no \"balo_sign_memory\": 1)";
        QTest::newRow("a later version")
            << QByteArray(R"({"balo_sign_memory":2,"lines":{}})") << "not a sign memory file";
        QTest::newRow("lines not an object")
            << QByteArray(R"({"balo_sign_memory":1,"lines":[]})") << "\"lines\" must be an object";
        QTest::newRow("Sign ID 100") << QByteArray(R"({"balo_sign_memory":1,"lines":{"COM1":{"100":{}}}})")
                                     << "lines.COM1.100: a Sign ID 0 to 99 with an object";
        QTest::newRow("five lines") << signWith("[null,null,null,null,null]")
                                    << "lines.COM1.5.values must be an array of six entries";
        QTest::newRow("unknown source") << signWith(
            R"([{"text":"1","source":"guess","time":"2026-12-16T06:00:00Z"},null,null,null,null,null])")
                                        << "lines.COM1.5.values[0]: \"source\" must be fetch, verify, send "
                                           "or formats";
        QTest::newRow("no time") << signWith(R"([null,{"text":"1","source":"fetch"},null,null,null,null])")
                                 << "lines.COM1.5.values[1]: \"time\" must be an ISO 8601 time";
        // The first 9 characters of the entry end with the quote that opens the text, and 8.888
        // takes 5 more, so mid(14) goes on at the closing quote. The result is a well-formed entry
        // with 70 eights, over the limit of 64.
        QTest::newRow("text too long")
            << signWith("[null,null," + entry.left(9) + QByteArray(70, '8') + entry.mid(14)
                        + ",null,null,null]")
            << "lines.COM1.5.values[2]: \"text\" must be a text of at most 64 characters";
        // One byte over 4 * 1024 * 1024. Blanks alone are not valid JSON either, so the warning
        // about the size also shows that the size is checked before the parsing.
        QTest::newRow("too large") << QByteArray(SignMemory::kMaxFileBytes + 1, ' ')
                                   << "larger than 4194304 bytes";
    }
    void aFileThatIsNotOursIsRefusedAndLeftAlone()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, why);
        QTemporaryDir dir;
        const QString path = dir.filePath("signs.json");
        QVERIFY(writeBytes(path, bytes));
        const SignMemory::Loaded loaded = SignMemory::load(path);
        QVERIFY(loaded.memory.isEmpty());
        // Only the beginning and the end are compared, which leaves room for details between the
        // reason and "; ignored".
        QVERIFY2(loaded.warning.startsWith(path + ": " + why), qPrintable(loaded.warning));
        QVERIFY(loaded.warning.endsWith("; ignored"));
        QCOMPARE(readBytes(path), bytes);
    }
};

QTEST_GUILESS_MAIN(TestSignMemory)
#include "tst_signmemory.moc"

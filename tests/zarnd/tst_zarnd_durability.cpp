// What the gateway's answers promise when its journal fails it: on a full disk
// (a small tmpfs of the test's own, filled to the last block) no result is
// published before it is recorded and none runs again after a restart; a
// cancel that cannot be recorded is not done; a damaged journal does not run
// again what may have been answered.

#include "filebytes.h"
#include "gatewayfixture.h"
#include "smalldisk.h"

#include <QTemporaryDir>

namespace {

QStringList idsOf(const QList<QJsonObject>& results, bool recorded)
{
    QStringList ids;
    for (const QJsonObject& result : results)
        if (result["recorded"].toBool(true) == recorded)
            ids.append(result["request_id"].toString());
    return ids;
}

// Takes far-off commands for sign 9 until the journal refuses one: by then the
// disk cannot take even what is left of the journal's own last block.
bool fillTheJournal(GatewayFixture& f, SmallDisk& disk)
{
    if (!disk.fill())
        return false;
    for (int i = 0; i < 100; ++i) {
        f.command(
            9, GatewayFixture::dim(1, QString("filler%1").arg(i), QString(",\"at\":\"%1\"").arg(f.in(3600))));
        if (f.results(9).last()["error"].toString().contains("cannot be kept on disk"))
            return true;
    }
    return false;
}

} // namespace

class TestZarndDurability : public QObject {
    Q_OBJECT
private slots:
    void onAFullDiskNoResultIsPublishedThatRunsAgainAfterARestart()
    {
        SmallDisk disk;
        if (!disk.isMounted())
            QSKIP("mounting a small tmpfs needs root");
        const QString state = disk.path() + "/state";
        QString error;
        QList<QJsonObject> firstRun;
        QStringList log;
        {
            GatewayFixture f;
            QVERIFY2(f.gateway.openJournal(state, &error), qPrintable(error));
            f.command(5, GatewayFixture::dim(1, "before"));
            QVERIFY(f.waitIdle());
            for (int i = 0; i < 20; ++i)
                f.command(5, GatewayFixture::dim(i % 5 + 1, QString("r%1").arg(i)));
            QVERIFY(disk.fill());
            QVERIFY(QTest::qWaitFor([&] { return f.results(5).size() == 21; }, 10000));
            QVERIFY(f.waitIdle());
            QCOMPARE(f.line.messages.size(), 21);
            firstRun = f.results(5);
            // A repeat meanwhile is told what it was told, and does not run.
            const QJsonObject last = firstRun.last();
            QCOMPARE(last["request_id"].toString(), QString("r19"));
            f.command(5, GatewayFixture::dim(19 % 5 + 1, "r19"));
            QCOMPARE(f.results(5).last(), last);
            QVERIFY(f.waitIdle());
            QCOMPARE(f.line.messages.size(), 21);
            log = f.log;
        } // gone, as after a kill -9: nothing more is written

        disk.free();
        GatewayFixture f;
        QVERIFY2(f.gateway.openJournal(state, &error), qPrintable(error));
        QVERIFY(QTest::qWaitFor([&] { return !f.results(5).isEmpty(); }, 10000));
        QVERIFY(f.waitIdle());
        QStringList ranAgain = idsOf(f.results(5), true);
        QCOMPARE(f.line.messages.size(), ranAgain.size());
        for (const QJsonObject& result : firstRun)
            QVERIFY2(!result["ok"].toBool() || !ranAgain.contains(result["request_id"].toString()),
                     qPrintable("published, and run again: " + result["request_id"].toString()));
        // What ran again was each told that its result is held; nothing else was.
        QCOMPARE(idsOf(firstRun, false), ranAgain);
        const QJsonObject notice = firstRun.last();
        QCOMPARE(notice["ok"].toBool(true), false);
        QVERIFY2(notice["error"].toString().startsWith("the result cannot be recorded (cannot write ")
                     && notice["error"].toString().contains("No space left on device"),
                 qPrintable(notice["error"].toString()));
        QVERIFY(log.join('\n').contains("the result is held, not published"));
    }

    // Once the disk has room, the held results go out in their order, ahead of
    // the next command's.
    void heldResultsArePublishedOnceTheDiskHasRoom()
    {
        SmallDisk disk;
        if (!disk.isMounted())
            QSKIP("mounting a small tmpfs needs root");
        GatewayFixture f;
        QString error;
        QVERIFY2(f.gateway.openJournal(disk.path() + "/state", &error), qPrintable(error));
        for (int i = 0; i < 20; ++i)
            f.command(5, GatewayFixture::dim(i % 5 + 1, QString("r%1").arg(i)));
        QVERIFY(disk.fill());
        QVERIFY(f.waitIdle());
        const QStringList held = idsOf(f.results(5), false);
        QVERIFY(!held.isEmpty());

        disk.free();
        f.command(5, GatewayFixture::dim(1, "after"));
        QVERIFY(f.waitIdle());
        const QList<QJsonObject> all = f.results(5);
        QCOMPARE(idsOf(all.mid(20), true), held + QStringList{"after"});
        for (const QJsonObject& result : all.mid(20))
            QVERIFY(result["ok"].toBool());
    }

    void aCancelThatCannotBeRecordedIsRefusedAndTheCommandRunsAtItsTime()
    {
        SmallDisk disk;
        if (!disk.isMounted())
            QSKIP("mounting a small tmpfs needs root");
        GatewayFixture f;
        QString error;
        QVERIFY2(f.gateway.openJournal(disk.path() + "/state", &error), qPrintable(error));
        f.command(5, GatewayFixture::dim(2, "r1", QString(",\"at\":\"%1\"").arg(f.in(30))));
        const QByteArray listed = f.lastSchedule(5);
        QVERIFY(listed.contains("\"r1\""));
        QVERIFY(fillTheJournal(f, disk));

        f.command(5, "{\"op\":\"cancel\",\"request_id\":\"r1\"}");
        const QJsonObject refused = f.results(5).last();
        QCOMPARE(refused["ok"].toBool(true), false);
        QVERIFY2(
            refused["error"].toString().startsWith("the cancel cannot be recorded, so r1 stays scheduled: "),
            qPrintable(refused["error"].toString()));
        QCOMPARE(f.lastSchedule(5), listed);

        disk.free();
        f.now = f.now.addSecs(30);
        QVERIFY(QTest::qWaitFor([&] { return f.results(5).size() == 3; }, 5000));
        QVERIFY(f.results(5).last()["ok"].toBool());
        QCOMPARE(f.dimLevels(), QList<int>{2});
    }

    // An id used again with other contents (two offices' date-based ids) is
    // refused and writes nothing; the same command written another way is a
    // repeat. The digests are kept over a restart.
    void aRequestIdUsedAgainForAnotherCommandIsRefused()
    {
        QTemporaryDir dir;
        QString error;
        const QByteArray first = "{\"op\":\"dim\",\"level\":2,\"request_id\":\"2027-01-04-morning\"}";
        const QByteArray sameRewritten =
            "{ \"request_id\": \"2027-01-04-morning\", \"level\": 2, \"op\": \"dim\" }";
        const QByteArray other = "{\"op\":\"dim\",\"level\":4,\"request_id\":\"2027-01-04-morning\"}";
        QJsonObject firstResult;
        for (bool restarted : {false, true}) {
            GatewayFixture f;
            QVERIFY2(f.gateway.openJournal(dir.path(), &error), qPrintable(error));
            if (!restarted) {
                f.command(5, first);
                QVERIFY(f.waitIdle());
            }
            f.command(5, other);
            f.command(5, sameRewritten);
            f.command(6, other); // another sign: another command
            QVERIFY(f.waitIdle());
            const QList<QJsonObject> results = f.results(5);
            const QJsonObject refused = results[restarted ? 0 : 1];
            QCOMPARE(refused["ok"].toBool(true), false);
            QCOMPARE(refused["error"].toString(),
                     QString("request_id 2027-01-04-morning was already used for another command"));
            if (!restarted)
                firstResult = results.first();
            QVERIFY(firstResult["ok"].toBool());
            QCOMPARE(results.last(), firstResult); // the repeat, answered again
            // Sign 6's ran once, the first time; after the restart it is a repeat.
            QCOMPARE(f.dimLevels(), restarted ? QList<int>{} : (QList<int>{2, 4}));
        }
    }

    // A damaged record before the last may have been a command's end: those
    // taken before it are answered and not run; those after it run.
    void aCommandTakenBeforeDamageInTheJournalIsAnsweredNotRun()
    {
        GatewayFixture f;
        QTemporaryDir dir;
        QString error;
        QString path;
        {
            CommandJournal journal;
            QVERIFY(journal.open(dir.path(), &error));
            for (int level : {1, 2, 3})
                QVERIFY(journal.take(5, QString("r%1").arg(level), f.now,
                                     GatewayFixture::dim(level, QString("r%1").arg(level)), {}, &error));
            path = journal.path();
        }
        QByteArray bytes = readBytes(path);
        bytes[bytes.indexOf("\"request_id\":\"r2\"") + 15] = 'X';
        QVERIFY(writeBytes(path, bytes));

        QVERIFY2(f.gateway.openJournal(dir.path(), &error), qPrintable(error));
        QVERIFY(QTest::qWaitFor([&] { return f.results(5).size() == 2; }, 5000));
        QVERIFY(f.waitIdle());
        QCOMPARE(f.results(5)[0]["request_id"].toString(), QString("r1"));
        QCOMPARE(f.results(5)[0]["ok"].toBool(true), false);
        QVERIFY2(f.results(5)[0]["error"].toString().startsWith(
                     "not run: the journal was damaged after it was taken (record 3 is damaged"),
                 qPrintable(f.results(5)[0]["error"].toString()));
        QCOMPARE(f.results(5)[1]["request_id"].toString(), QString("r3"));
        QCOMPARE(f.dimLevels(), QList<int>{3});
        QVERIFY(f.log.join('\n').contains("record 3 is damaged"));
    }
};

QTEST_GUILESS_MAIN(TestZarndDurability)
#include "tst_zarnd_durability.moc"

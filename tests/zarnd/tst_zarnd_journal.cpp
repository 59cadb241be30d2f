// The gateway's journal on a real disk: what survives a restart, what a torn
// or damaged record does to the rest, and that no two gateways share one.

#include "commandjournal.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

} // namespace

class TestZarndJournal : public QObject {
    Q_OBJECT
private slots:
    void answersSurviveAReopen()
    {
        QTemporaryDir dir;
        QString error;
        {
            CommandJournal journal;
            QVERIFY2(journal.open(dir.filePath("state"), &error), qPrintable(error));
            QVERIFY(journal.recordAnswer(5, "r1", "{\"ok\":true}", &error));
            QVERIFY(journal.recordAnswer(6, "r1", "{\"ok\":false}", &error));
        }
        CommandJournal journal;
        QVERIFY2(journal.open(dir.filePath("state"), &error), qPrintable(error));
        QVERIFY(journal.warnings().isEmpty());
        QCOMPARE(journal.memory().recall(5, "r1")->answer, QByteArray("{\"ok\":true}"));
        QCOMPARE(journal.memory().recall(6, "r1")->answer, QByteArray("{\"ok\":false}"));
        QVERIFY(journal.memory().recall(5, "r1")->finished);
        QCOMPARE(QFile(dir.filePath("state")).permissions() & (QFile::ReadOther | QFile::ReadGroup),
                 QFile::Permissions());
    }

    void aTornOrDamagedRecordIsSkippedWithAWarning_data()
    {
        QTest::addColumn<bool>("torn"); // the last record cut off, else the middle one damaged
        QTest::newRow("torn last record") << true;
        QTest::newRow("damaged record between good ones") << false;
    }
    void aTornOrDamagedRecordIsSkippedWithAWarning()
    {
        QFETCH(bool, torn);
        QTemporaryDir dir;
        QString error;
        QString path;
        {
            CommandJournal journal;
            QVERIFY(journal.open(dir.path(), &error));
            for (const char* id : {"a", "b", "c"})
                QVERIFY(journal.recordAnswer(5, id, QByteArray(id).toUpper(), &error));
            path = journal.path();
        }
        QByteArray bytes = fileBytes(path);
        if (torn)
            bytes.chop(10); // a power cut in the middle of writing "c"
        else
            bytes[bytes.indexOf("\"B\"") + 1] = 'X'; // a flipped bit: the checksum no longer fits
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        file.close();

        {
            CommandJournal journal;
            QVERIFY2(journal.open(dir.path(), &error), qPrintable(error));
            QCOMPARE(journal.warnings().size(), 1);
            QVERIFY2(journal.warnings().first().contains(torn ? "cut off" : "record 2 is damaged"),
                     qPrintable(journal.warnings().first()));
            QCOMPARE(journal.memory().recall(5, "a")->answer, QByteArray("A"));
            QCOMPARE(journal.memory().recall(5, "b").has_value(), torn);
            QCOMPARE(journal.memory().recall(5, "c").has_value(), !torn);
            QVERIFY(journal.recordAnswer(5, "d", "D", &error));
        }
        // Written afresh on opening: the record appended since is not glued to the bad one.
        CommandJournal reopened;
        QVERIFY(reopened.open(dir.path(), &error));
        QVERIFY(reopened.warnings().isEmpty());
        QCOMPARE(reopened.memory().recall(5, "d")->answer, QByteArray("D"));
    }

    void noTwoGatewaysShareAJournal()
    {
        QTemporaryDir dir;
        QString error;
        CommandJournal first;
        QVERIFY(first.open(dir.path(), &error));
        CommandJournal second;
        QVERIFY(!second.open(dir.path(), &error));
        QVERIFY2(error.contains("another zarnd"), qPrintable(error));
        CommandJournal elsewhere;
        QVERIFY(elsewhere.open(dir.path() + "/other", &error));
    }

    void aJournalWrittenAfreshAsItGrowsKeepsEveryAnswer()
    {
        QTemporaryDir dir;
        QString error;
        constexpr int kRewriteAfter = 20;
        constexpr int kAnswers = 3 * kRewriteAfter + 5;
        {
            CommandJournal journal(kRewriteAfter);
            QVERIFY(journal.open(dir.path(), &error));
            for (int i = 0; i < kAnswers; ++i)
                QVERIFY(journal.recordAnswer(1, QString("r%1").arg(i), QByteArray::number(i), &error));
        }
        CommandJournal journal;
        QVERIFY(journal.open(dir.path(), &error));
        QCOMPARE(journal.memory().finishedCount(), kAnswers);
        QCOMPARE(journal.memory().finishedAnswers().back().answer, QByteArray::number(kAnswers - 1));
    }
};

QTEST_GUILESS_MAIN(TestZarndJournal)
#include "tst_zarnd_journal.moc"

// The gateway's journal on a real disk: what survives a restart, what a torn
// or damaged record does to the rest, and that no two gateways share one.

#include "commandjournal.h"
#include "syncwatch.h"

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

const QDateTime kReceived = QDateTime::fromString("2026-12-16T05:59:59.250Z", Qt::ISODateWithMs);

} // namespace

class TestZarndJournal : public QObject {
    Q_OBJECT
private slots:
    void commandsTakenWaitAcrossAReopenAndFinishedOnesLeave()
    {
        QTemporaryDir dir;
        QString error;
        qint64 last = 0;
        {
            CommandJournal journal;
            QVERIFY2(journal.open(dir.filePath("state"), &error), qPrintable(error));
            const qint64 a =
                journal.take(5, QString("a"), kReceived, "{\"op\":\"fetch\"}", {}, &error).value();
            QVERIFY(journal.take(6, std::nullopt, kReceived, "{\"op\":\"selftest\"}", {}, &error));
            last = journal.take(5, QString("c"), kReceived, "{\"op\":\"dim\"}", "scheduled", &error).value();
            QVERIFY(journal.finish(a, "{\"ok\":true}", &error));
        }
        CommandJournal journal;
        QVERIFY2(journal.open(dir.filePath("state"), &error), qPrintable(error));
        QVERIFY(journal.warnings().isEmpty());
        QCOMPARE(journal.waiting().size(), size_t(2));
        const CommandJournal::Entry& b = journal.waiting().begin()->second;
        const CommandJournal::Entry& c = journal.waiting().rbegin()->second;
        QCOMPARE(b.signId, 6);
        QCOMPARE(b.requestId, std::nullopt);
        QCOMPARE(b.payload, QByteArray("{\"op\":\"selftest\"}"));
        QCOMPARE(b.received, kReceived);
        QCOMPARE(c.seq, last);
        QCOMPARE(c.answer, QByteArray("scheduled"));
        QCOMPARE(journal.memory().recall(5, "a")->answer, QByteArray("{\"ok\":true}"));
        QVERIFY(journal.memory().recall(5, "a")->finished);
        QCOMPARE(journal.memory().recall(5, "c")->finished, false);
        QCOMPARE(journal.memory().recall(5, "c")->answer, QByteArray("scheduled"));
        QVERIFY(journal.take(5, QString("d"), kReceived, "{}", {}, &error).value() > last);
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
                QVERIFY(journal.take(5, QString(id), kReceived, QByteArray(id).toUpper(), {}, &error));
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
            QVERIFY2(journal.warnings().first().contains(torn ? "cut off" : "record 3 is damaged"),
                     qPrintable(journal.warnings().first()));
            QList<QByteArray> payloads;
            for (const auto& [seq, entry] : journal.waiting())
                payloads.append(entry.payload);
            QCOMPARE(payloads, (torn ? QList<QByteArray>{"A", "B"} : QList<QByteArray>{"A", "C"}));
            QVERIFY(journal.take(5, QString("d"), kReceived, "D", {}, &error));
        }
        // Written afresh on opening: the record appended since is not glued to the bad one.
        CommandJournal reopened;
        QVERIFY(reopened.open(dir.path(), &error));
        QVERIFY(reopened.warnings().isEmpty());
        QCOMPARE(reopened.waiting().rbegin()->second.payload, QByteArray("D"));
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

    void theFileIsWrittenAfreshAsItGrowsAndKeepsWhatCounts()
    {
        QTemporaryDir dir;
        QString error;
        constexpr int kRewriteAfter = 20;
        constexpr int kCommands = 3 * kRewriteAfter + 5;
        int answers = 0;
        {
            const SyncWatch watch; // each fresh file takes the old one's place durably
            CommandJournal journal(kRewriteAfter);
            QVERIFY(journal.open(dir.path(), &error));
            for (int i = 0; i < kCommands; ++i) {
                const std::optional<QString> id = i % 2 ? std::optional(QString("r%1").arg(i)) : std::nullopt;
                const qint64 seq = journal.take(1, id, kReceived, "{}", {}, &error).value();
                QVERIFY(journal.finish(seq, QByteArray::number(i), &error));
                answers += id.has_value();
                // The "next" line, the answers remembered, and what came since the last rewrite.
                QVERIFY(fileBytes(journal.path()).count('\n') <= 1 + answers + kRewriteAfter);
            }
            QVERIFY2(watch.unsyncedRename().isEmpty(), qPrintable(watch.unsyncedRename()));
        }
        CommandJournal journal;
        QVERIFY(journal.open(dir.path(), &error));
        QVERIFY(journal.waiting().empty());
        QCOMPARE(journal.memory().finishedCount(), answers);
        QCOMPARE(journal.memory().recall(1, QString("r%1").arg(kCommands - 2))->answer,
                 QByteArray::number(kCommands - 2));
    }
};

QTEST_GUILESS_MAIN(TestZarndJournal)
#include "tst_zarnd_journal.moc"

// The gateway's journal on a real disk: what survives a restart, what a torn
// or damaged record does to the rest, and that no two gateways share one.

#include "commandjournal.h"
#include "filebytes.h"
#include "smalldisk.h"
#include "syncwatch.h"

#include <QFile>
#include <QJsonDocument>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <limits>

namespace {

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

// The quarter second is there on purpose: comparing an entry's received time with this value after
// a reopen shows that milliseconds survive the trip through the file.
const QDateTime kReceived = QDateTime::fromString("2026-12-16T05:59:59.250Z", Qt::ISODateWithMs);

// Lists the payloads in the order waiting() yields them, by sequence number, so one comparison
// checks both which commands wait and in what order.
QList<QByteArray> payloads(const CommandJournal& journal)
{
    QList<QByteArray> list;
    for (const auto& [seq, entry] : journal.waiting())
        list.append(entry.payload);
    return list;
}

// The waiting commands that damage read after them may have finished.
QStringList markedPayloads(const CommandJournal& journal)
{
    QStringList list;
    for (const auto& [seq, entry] : journal.waiting())
        if (!entry.damage.isEmpty())
            list.append(QString::fromUtf8(entry.payload));
    return list;
}

} // namespace

// Each test drives a CommandJournal over a temporary directory: open() loads the journal file,
// take() records a command and gives its number, finish() records its answer. What was kept is
// then read from waiting(), which holds the unfinished commands, and from memory(), which recalls
// answers by sign and request id. To imitate a restart, a test lets one journal go out of scope
// and opens another on the same directory; the inner blocks matter, because a directory still held
// by a live journal cannot be opened again. Damage is made by editing the file's bytes between the
// two.
class TestZarndJournal : public QObject {
    Q_OBJECT
private slots:
    void commandsTakenWaitAcrossAReopenAndFinishedOnesLeave()
    {
        QTemporaryDir dir;
        QString error;
        // Carries the highest number out of the first journal's scope, to be compared with what
        // the reopened one hands out.
        qint64 last = 0;
        {
            CommandJournal journal;
            QVERIFY2(journal.open(dir.filePath("state"), &error), qPrintable(error));
            const qint64 a =
                journal.take(5, QString("a"), kReceived, "{\"op\":\"fetch\"}", {}, &error).value();
            QVERIFY(journal.take(6, std::nullopt, kReceived, "{\"op\":\"selftest\"}", {}, &error));
            // The fifth argument is an answer the command has already been given while it still
            // waits. After the reopen it must show both in the entry and in the memory, with
            // finished still false.
            last = journal.take(5, QString("c"), kReceived, "{\"op\":\"dim\"}", "scheduled", &error).value();
            QVERIFY(journal.finish(a, "{\"ok\":true}", &error));
        }
        CommandJournal journal;
        QVERIFY2(journal.open(dir.filePath("state"), &error), qPrintable(error));
        QVERIFY(journal.warnings().isEmpty());
        QCOMPARE(journal.waiting().size(), size_t(2));
        // The lowest number comes first, so with "a" finished the first entry is the selftest for
        // sign 6 and the last is "c".
        const CommandJournal::Entry& b = journal.waiting().begin()->second;
        const CommandJournal::Entry& c = journal.waiting().rbegin()->second;
        QCOMPARE(b.signId, 6);
        QCOMPARE(b.requestId, std::nullopt);
        QCOMPARE(b.payload, QByteArray("{\"op\":\"selftest\"}"));
        QCOMPARE(b.received, kReceived);
        QCOMPARE(c.seq, last);
        QCOMPARE(c.answer, QByteArray("scheduled"));
        // Finishing takes a command out of waiting() but not out of the memory: its final answer
        // can still be recalled by sign and request id after a restart.
        QCOMPARE(journal.memory().recall(5, "a")->answer, QByteArray("{\"ok\":true}"));
        QVERIFY(journal.memory().recall(5, "a")->finished);
        QCOMPARE(journal.memory().recall(5, "c")->finished, false);
        QCOMPARE(journal.memory().recall(5, "c")->answer, QByteArray("scheduled"));
        // Numbering goes on above the last number given before the restart, so an old number never
        // comes to mean a new command.
        QVERIFY(journal.take(5, QString("d"), kReceived, "{}", {}, &error).value() > last);
        // The mask keeps just the group and other read bits; an empty result means that neither is
        // set on the state directory open() created.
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
            // Upper-casing the id makes the payload differ from the request id, so the quoted "B"
            // looked up below is found in the payload and not in the id.
            for (const char* id : {"a", "b", "c"})
                QVERIFY(journal.take(5, QString(id), kReceived, QByteArray(id).toUpper(), {}, &error));
            path = journal.path();
        }
        // Read after the block above has ended, so the journal is closed and nothing writes to the
        // file while it is altered.
        QByteArray bytes = fileBytes(path);
        if (torn)
            bytes.chop(10); // a power cut in the middle of writing "c"
        else
            bytes[bytes.indexOf("\"B\"") + 1] = 'X'; // a flipped bit: the checksum no longer fits
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        file.close();

        // A cut-off last record was never acted on. A damaged one before the last
        // may have been the end of "A": A is marked, not to be run again.
        const QStringList marked = torn ? QStringList{} : QStringList{"A"};
        {
            CommandJournal journal;
            QVERIFY2(journal.open(dir.path(), &error), qPrintable(error));
            // The file begins with its "next" record, so A is record 2, B record 3 and C record 4.
            // That is why damage to B is reported as record 3. The torn case gives a single
            // warning, the damaged one gives two.
            QCOMPARE(journal.warnings().size(), torn ? 1 : 2);
            QVERIFY2(journal.warnings().first().contains(torn ? "cut off" : "record 3 is damaged"),
                     qPrintable(journal.warnings().first()));
            // Each case loses just the record that was hit: C when the end is torn, B when the
            // middle is damaged. C is read in spite of the bad record before it, and it is not
            // marked, since it was taken after the damage.
            QCOMPARE(payloads(journal), (torn ? QList<QByteArray>{"A", "B"} : QList<QByteArray>{"A", "C"}));
            QCOMPARE(markedPayloads(journal), marked);
            // This append is what the reopen below looks at: it must land on a line of its own
            // after a load that found a bad record.
            QVERIFY(journal.take(5, QString("d"), kReceived, "D", {}, &error));
        }
        // Written afresh on opening: the record appended since is not glued to
        // the bad one, and the mark stays until the command is answered.
        CommandJournal reopened;
        QVERIFY(reopened.open(dir.path(), &error));
        QVERIFY(reopened.warnings().isEmpty());
        QCOMPARE(reopened.waiting().rbegin()->second.payload, QByteArray("D"));
        QCOMPARE(markedPayloads(reopened), marked);
    }

    // A block of zeros in the middle takes several records at once: each one is
    // reported, and every command taken before it is marked, the finished ones
    // whose end it took among them.
    void aZeroedBlockReportsEveryRecordItTook()
    {
        QTemporaryDir dir;
        QString error;
        QString path;
        constexpr int kCommands = 40;
        {
            CommandJournal journal;
            QVERIFY(journal.open(dir.path(), &error));
            for (int i = 0; i < kCommands; ++i) {
                // The 200 spaces make the records large enough for the file to span several
                // 4096-byte blocks. The number at the front, closed by a space, lets the payload
                // be told apart later.
                const qint64 seq = journal
                                       .take(5, QString("r%1").arg(i), kReceived,
                                             QByteArray::number(i) + QByteArray(200, ' '), {}, &error)
                                       .value();
                // Odd commands are finished at once, so takes and ends alternate through the file
                // and the block can swallow an end whose take lies before it.
                if (i % 2)
                    QVERIFY(journal.finish(seq, "{\"ok\":true}", &error));
            }
            path = journal.path();
        }
        QByteArray bytes = fileBytes(path);
        // The block to be zeroed is the second of 4096 bytes, so more than three blocks of content
        // guarantee intact records behind it.
        QVERIFY(bytes.size() > 3 * 4096);
        constexpr qsizetype kFirst = 4096;
        constexpr qsizetype kLast = 2 * 4096 - 1;
        // The records whose bytes (their line end too) the block overlaps, by
        // their number in the file; and the first command after them.
        QList<int> hit;
        int firstAfter = -1;
        qsizetype start = 0;
        for (int number = 1; start < bytes.size(); ++number) {
            const qsizetype end = bytes.indexOf('\n', start);
            // A record that starts exactly at byte 8192 counts as hit although its own bytes are
            // whole: the line end before it, at 8191, is zeroed, so it runs on from the damaged
            // line. At the other edge, a record whose line end sits at byte 4096 loses just that
            // byte and is hit too.
            if (start <= kLast + 1 && end >= kFirst)
                hit.append(number);
            else if (start > kLast + 1 && firstAfter < 0)
                firstAfter = QJsonDocument::fromJson(bytes.mid(start + 9, end - start - 9))
                                 .object()["request_id"]
                                 .toString()
                                 .mid(1)
                                 .toInt();
            start = end + 1;
        }
        // The replacement has the same length, so later records keep their offsets. The line ends
        // inside the block are gone, and the remains read as one long line.
        bytes.replace(kFirst, kLast - kFirst + 1, QByteArray(kLast - kFirst + 1, '\0'));
        QVERIFY(writeBytes(path, bytes));

        CommandJournal journal;
        QVERIFY2(journal.open(dir.path(), &error), qPrintable(error));
        // The hit records now form a single line, yet the warning has to name the first and last
        // record number. The byte range is that whole line: from just after the last line end
        // before the block to just before the first one behind it.
        QCOMPARE(journal.warnings().first(),
                 QStringLiteral("%1: records %2 to %3 are damaged (bytes %4 to %5); "
                                "skipped")
                     .arg(path)
                     .arg(hit.first())
                     .arg(hit.last())
                     .arg(bytes.lastIndexOf('\n', kFirst) + 1)
                     .arg(bytes.indexOf('\n', kLast) - 1));
        // Every command not known to be finished before the block is marked:
        // those that waited, and the finished ones whose end it took.
        for (int i = 0; i < kCommands; ++i) {
            const std::optional<RequestMemory::Recall> known =
                journal.memory().recall(5, QString("r%1").arg(i));
            // A command still known as finished has its end outside the block, and it must be an
            // odd one, as no even command was ever finished.
            if (known && known->finished) {
                QVERIFY(i % 2);
                continue;
            }
            // The space after the number keeps command 1 from matching the payload of command 10.
            const auto entry =
                std::find_if(journal.waiting().begin(), journal.waiting().end(), [i](const auto& e) {
                    return e.second.payload.startsWith(QByteArray::number(i) + ' ');
                });
            if (entry == journal.waiting().end())
                continue; // its take was in the block: reported, gone
            // The mark depends on where the take stands: commands numbered below the first one
            // behind the block carry it, later ones do not. An odd command whose end was zeroed is
            // waiting again and marked like the rest.
            QCOMPARE(entry->second.damage.isEmpty(), i >= firstAfter);
            if (i < firstAfter)
                QVERIFY2(
                    entry->second.damage.startsWith("the journal was damaged after it was taken (records "),
                    qPrintable(entry->second.damage));
        }
    }

    void aJournalThatCannotBeTakenAsItIsIsWarnedAbout_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("warning");
        QTest::newRow("empty") << QByteArray() << "is empty: the commands that waited in it";
        // No number follows 9223372036854775807 in a qint64, so a record holding it would leave
        // nothing to give the next command. Both the "next" and the "take" form must be skipped.
        const qint64 last = std::numeric_limits<qint64>::max();
        QTest::newRow("next at the last number")
            << CommandJournal::recordLine({{"next", last}, {"n", 1}})
            << "record 1 holds the sequence number 9223372036854775807, which cannot advance; skipped";
        QTest::newRow("a take at the last number")
            << CommandJournal::recordLine({{"next", 1}, {"n", 1}})
                   + CommandJournal::recordLine({{"take", last},
                                                 {"sign", 5},
                                                 {"received", "2026-12-16T05:59:59.250Z"},
                                                 {"payload", "{}"},
                                                 {"n", 2}})
            << "record 2 holds the sequence number 9223372036854775807, which cannot advance; skipped";
    }
    void aJournalThatCannotBeTakenAsItIsIsWarnedAbout()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, warning);
        QTemporaryDir dir;
        // Puts the prepared content where open() looks for it, so the journal meets it as if left
        // by an earlier run.
        QVERIFY(writeBytes(dir.filePath("journal"), content));
        QString error;
        {
            CommandJournal journal;
            QVERIFY2(journal.open(dir.path(), &error), qPrintable(error));
            QCOMPARE(journal.warnings().size(), 1);
            QVERIFY2(journal.warnings().first().contains(warning), qPrintable(journal.warnings().first()));
            QVERIFY(journal.waiting().empty());
            // Three scheduled commands, three numbers of their own, all kept.
            QSet<qint64> seqs;
            // The set drops duplicates, so three members prove three different numbers.
            for (const char* id : {"a", "b", "c"})
                seqs.insert(journal.take(5, QString(id), kReceived, "{}", "scheduled", &error).value());
            QCOMPARE(seqs.size(), 3);
        }
        // The second opening finds no trace of the bad content, so the warning is given once. All
        // three commands are still there, which they would not be had two shared a number.
        CommandJournal journal;
        QVERIFY(journal.open(dir.path(), &error));
        QVERIFY(journal.warnings().isEmpty());
        QCOMPARE(journal.waiting().size(), size_t(3));
    }

    // A journal from before records had numbers and answers had digests still loads.
    void anEarlierJournalLoads()
    {
        QTemporaryDir dir;
        const QByteArray answer = "{\"request_id\":\"r1\",\"ok\":true}";
        // None of these records has an "n" field, and the "done" record has no digest; both must
        // be accepted without a warning.
        QVERIFY(writeBytes(
            dir.filePath("journal"),
            CommandJournal::recordLine({{"next", 3}})
                + CommandJournal::recordLine(
                    {{"done", 0}, {"sign", 5}, {"request_id", "r1"}, {"answer", QString::fromUtf8(answer)}})
                + CommandJournal::recordLine({{"take", 2},
                                              {"sign", 6},
                                              {"request_id", "r2"},
                                              {"received", "2026-12-16T05:59:59.250Z"},
                                              {"payload", "{\"op\":\"fetch\",\"request_id\":\"r2\"}"}})));
        QString error;
        CommandJournal journal;
        QVERIFY2(journal.open(dir.path(), &error), qPrintable(error));
        QCOMPARE(journal.warnings(), QStringList());
        QCOMPARE(journal.memory().recall(5, "r1")->answer, answer);
        QVERIFY(journal.memory().recall(5, "r1")->digest.isEmpty()); // not known: taken as a repeat
        // The digest of a waiting command is worked out from its payload. The expected text has
        // its two keys in the other order, so this also shows that key order does not change a
        // digest.
        QCOMPARE(journal.memory().recall(6, "r2")->digest,
                 RequestMemory::digestOf("{\"request_id\":\"r2\",\"op\":\"fetch\"}"));
        QCOMPARE(journal.waiting().begin()->first, qint64(2));
        // The highest take in the file is 2 and its "next" record says 3, so the first new command
        // gets 3.
        QCOMPARE(journal.take(5, std::nullopt, kReceived, "{}", {}, &error), std::optional<qint64>(3));
    }

    // On a full disk a command's end is held, and the command stays as it was;
    // once there is room the held ends are written first, in their order.
    void anEndTheDiskRefusesIsHeldAndWrittenFirstOnceThereIsRoom()
    {
        SmallDisk disk;
        if (!disk.isMounted())
            QSKIP("mounting a small tmpfs needs root");
        QString error;
        const QString state = disk.path() + "/state";
        // The numbers in the order taken; the ends that are held must later be reported in this
        // same order.
        QList<qint64> seqs;
        int firstHeld = -1;
        {
            CommandJournal journal;
            QVERIFY2(journal.open(state, &error), qPrintable(error));
            for (int i = 0; i < 20; ++i)
                seqs.append(journal.take(5, QString("r%1").arg(i), kReceived, "{}", {}, &error).value());
            QVERIFY(disk.fill());
            for (int i = 0; i < seqs.size(); ++i) {
                // A full disk may still have a little room in the file's last block, so the first
                // few ends can succeed. Answers of 300 bytes use that up quickly, and firstHeld
                // notes where refusal begins.
                const bool written = journal.finish(seqs[i], QByteArray(300, 'a' + i % 26), &error);
                if (!written && firstHeld < 0)
                    firstHeld = i;
                QCOMPARE(written, firstHeld < 0); // none after a held one gets ahead of it
            }
            QVERIFY2(firstHeld >= 0, "the disk took every record");
            QVERIFY2(error.contains("No space left on device"), qPrintable(error));
            // Held ends do not count as done: if the fifth is the first refused, firstHeld is 4
            // and 16 of the 20 commands still wait.
            QCOMPARE(journal.waiting().size(), size_t(seqs.size() - firstHeld));
            QCOMPARE(journal.memory().recall(5, QString("r%1").arg(firstHeld))->finished, false);
            // A new command is refused outright while the disk is full, so none is accepted
            // without a record of it.
            QVERIFY(!journal.take(6, std::nullopt, kReceived, "{}", {}, &error));

            disk.free();
            // finish() is not called again for the held commands: this take alone gets their ends
            // written, and takeRecorded() then lists them in order.
            QVERIFY2(journal.take(6, QString("after"), kReceived, "{}", {}, &error), qPrintable(error));
            QList<qint64> recorded;
            for (const CommandJournal::Recorded& r : journal.takeRecorded())
                recorded.append(r.seq);
            QCOMPARE(recorded, seqs.mid(firstHeld));
        }
        CommandJournal journal;
        QVERIFY2(journal.open(state, &error), qPrintable(error));
        // Just the command taken after the disk was freed still waits. The answer of r19, the last
        // end held, is 300 times the letter t.
        QCOMPARE(journal.waiting().size(), size_t(1));
        QCOMPARE(journal.memory().recall(5, "r19")->answer, QByteArray(300, 'a' + 19 % 26));
    }

    // The first journal stays in scope, and so open, while the others try. The claim covers one
    // directory and not what lies below it, so a journal in a subdirectory opens normally.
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

    // With a limit of 20 and 65 commands of two records each, the file has to be rewritten several
    // times. What must outlast the rewrites is the answers that can be recalled by request id.
    void theFileIsWrittenAfreshAsItGrowsAndKeepsWhatCounts()
    {
        QTemporaryDir dir;
        QString error;
        constexpr int kRewriteAfter = 20;
        constexpr int kCommands = 3 * kRewriteAfter + 5;
        int answers = 0;
        {
            // Declared before the journal so that it is already watching when the journal first
            // opens and writes.
            const SyncWatch watch; // each fresh file takes the old one's place durably
            CommandJournal journal(kRewriteAfter);
            QVERIFY(journal.open(dir.path(), &error));
            for (int i = 0; i < kCommands; ++i) {
                // Odd commands have a request id and leave an answer to remember; even ones have
                // none and need no line once finished.
                const std::optional<QString> id = i % 2 ? std::optional(QString("r%1").arg(i)) : std::nullopt;
                const qint64 seq = journal.take(1, id, kReceived, "{}", {}, &error).value();
                QVERIFY(journal.finish(seq, QByteArray::number(i), &error));
                // The bound is checked after each command. After the last one 32 answers are
                // remembered, so at most 1 + 32 + 20 = 53 lines may stand, where appending alone
                // would have left 130 records.
                answers += id.has_value();
                // The "next" line, the answers remembered, and what came since the last rewrite.
                QVERIFY(fileBytes(journal.path()).count('\n') <= 1 + answers + kRewriteAfter);
            }
            QVERIFY2(watch.unsyncedRename().isEmpty(), qPrintable(watch.unsyncedRename()));
        }
        CommandJournal journal;
        QVERIFY(journal.open(dir.path(), &error));
        QVERIFY(journal.waiting().empty());
        // Exactly the 32 answers with a request id come back from the rewritten file.
        QCOMPARE(journal.memory().finishedCount(), answers);
        // The last command, number 64, is even and has no id, so the newest answer that can be
        // recalled is that of r63.
        QCOMPARE(journal.memory().recall(1, QString("r%1").arg(kCommands - 2))->answer,
                 QByteArray::number(kCommands - 2));
    }
};

// These tests need no GUI. The test class is defined in a source file, so its moc output is
// included right after.
QTEST_GUILESS_MAIN(TestZarndJournal)
#include "tst_zarnd_journal.moc"

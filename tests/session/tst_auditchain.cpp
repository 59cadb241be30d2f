// The audit log's hash chain: written by AuditLog, walked by AuditChain::check.
// Each case writes a log through AuditLog, spoils it the way a careless or a
// dishonest hand would, and checks what the walk finds.

#include "auditchain.h"
#include "auditlog.h"
#include "filebytes.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include <functional>

namespace {

AuditEntry entry(int n)
{
    AuditEntry e;
    e.time = QDateTime(QDate(2026, 12, 17), QTime(6, 0), QTimeZone(3600)).addSecs(n);
    e.program = QStringLiteral("zarnd");
    e.port = QStringLiteral("COM1");
    e.device = QStringLiteral("/dev/ttyUSB0");
    e.signId = n % 4;
    e.job = QStringLiteral("send");
    e.message = "@@@@@@@@@@{D01,M=TVQ}{N1," + QByteArray::number(n).leftJustified(8) + "}{E}";
    e.outcome = QStringLiteral("written");
    e.by = n % 2 ? QStringLiteral("alice") : QString();
    return e;
}

struct Log {
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("balo/zarn.log"));
    AuditLog log{path};

    void write(int from, int count)
    {
        for (int n = from; n < from + count; ++n)
            QVERIFY(log.append(entry(n)));
    }
    QList<QByteArray> lines(const QString& file) const { return readBytes(file).split('\n'); }
    void setLines(const QString& file, const QList<QByteArray>& lines) const
    {
        QVERIFY(writeBytes(file, lines.join('\n')));
    }
    // Line n (1-based) of the log.
    void changeLine(int n, const std::function<void(QByteArray&)>& change) const
    {
        QList<QByteArray> all = lines(path);
        change(all[n - 1]);
        setLines(path, all);
    }
};

// Lines as an older program wrote them: eight fields, no chain.
QByteArray oldLine(int n)
{
    AuditEntry e = entry(n);
    e.by.clear();
    return AuditLog::formatLine(e).toUtf8();
}

} // namespace

using Spoil = std::function<void(Log&)>;
Q_DECLARE_METATYPE(Spoil)

class TestAuditChain : public QObject {
    Q_OBJECT
private slots:
    void findsWhatWasChanged_data()
    {
        QTest::addColumn<Spoil>("spoil");
        QTest::addColumn<qint64>("brokenAt"); // 0: intact
        QTest::addColumn<qint64>("chained");  // lines that passed
        QTest::addColumn<qint64>("beforeChain");

        QTest::newRow("untouched") << Spoil([](Log& log) { log.write(0, 10); }) << qint64(0) << qint64(10)
                                   << qint64(0);
        QTest::newRow("one changed byte in a middle line") << Spoil([](Log& log) {
            log.write(0, 10);
            log.changeLine(5, [](QByteArray& line) { line[line.indexOf("{N1,") + 4] = '9'; });
        }) << qint64(5) << qint64(4) << qint64(0);
        QTest::newRow("who asked, changed") << Spoil([](Log& log) {
            log.write(0, 10);
            log.changeLine(4, [](QByteArray& line) { line.replace("alice", "alicf"); });
        }) << qint64(4) << qint64(3) << qint64(0);
        QTest::newRow("a deleted line") << Spoil([](Log& log) {
            log.write(0, 10);
            QList<QByteArray> lines = log.lines(log.path);
            lines.removeAt(6);
            log.setLines(log.path, lines);
        }) << qint64(7) << qint64(6) << qint64(0);
        QTest::newRow("two lines swapped") << Spoil([](Log& log) {
            log.write(0, 10);
            QList<QByteArray> lines = log.lines(log.path);
            lines.swapItemsAt(2, 3);
            log.setLines(log.path, lines);
        }) << qint64(3) << qint64(2) << qint64(0);
        QTest::newRow("a line without a chain put in") << Spoil([](Log& log) {
            log.write(0, 10);
            QList<QByteArray> lines = log.lines(log.path);
            lines.insert(8, oldLine(99));
            log.setLines(log.path, lines);
        }) << qint64(9) << qint64(8) << qint64(0);
        QTest::newRow("a log from before the chain") << Spoil([](Log& log) {
            QList<QByteArray> lines{oldLine(-3), oldLine(-2), oldLine(-1)};
            QVERIFY(QDir().mkpath(QFileInfo(log.path).absolutePath()));
            log.setLines(log.path, lines + QList<QByteArray>{""});
            log.write(0, 10); // a newer program goes on with it
        }) << qint64(0) << qint64(10) << qint64(3);
        QTest::newRow("an old line changed before the chain began") << Spoil([](Log& log) {
            QVERIFY(QDir().mkpath(QFileInfo(log.path).absolutePath()));
            log.setLines(log.path, {oldLine(-1), ""});
            log.write(0, 10);
            log.changeLine(1, [](QByteArray& line) { line.replace("zarnd", "zarnX"); });
        }) << qint64(0) << qint64(10) << qint64(1); // not covered: older lines have no chain
    }
    void findsWhatWasChanged()
    {
        QFETCH(Spoil, spoil);
        QFETCH(qint64, brokenAt);
        QFETCH(qint64, chained);
        QFETCH(qint64, beforeChain);
        Log log;
        spoil(log);
        const AuditChain::Report report = AuditChain::check(AuditLog::files(log.path));
        QVERIFY2(report.error.isEmpty(), qPrintable(report.error));
        QCOMPARE(report.broken ? report.broken->line : 0, brokenAt);
        if (report.broken)
            QCOMPARE(report.broken->file, log.path);
        QCOMPARE(report.chained, chained);
        QCOMPARE(report.beforeChain, beforeChain);
        QVERIFY(!report.followsDropped);
        if (!brokenAt) {
            QCOMPARE(report.head, log.log.head().toLatin1());
            QCOMPARE(report.firstTime, QString("2026-12-17T06:00:00.000+01:00"));
            QCOMPARE(report.lastTime, QString("2026-12-17T06:00:09.000+01:00"));
        }
        // Every line still reads, whatever the check says of it.
        QVERIFY(AuditLog::read(log.path).size() >= 9);
    }

    // Past rotation the chain runs on into the new file; once the oldest file
    // is dropped the first line kept follows one that is gone.
    void runsOnAcrossRotation()
    {
        Log log;
        AuditEntry big = entry(0);
        big.message = QByteArray(20000, 'x');
        int written = 0;
        while (!QFile::exists(log.path + ".2")) {
            big.time = big.time.addSecs(1);
            QVERIFY(log.log.append(big));
            ++written;
        }
        AuditChain::Report report = AuditChain::check(AuditLog::files(log.path));
        QVERIFY(report.intact());
        QCOMPARE(report.chained, qint64(written));
        QVERIFY(!report.followsDropped);
        QCOMPARE(report.head, log.log.head().toLatin1());

        // The first line of zarn.log.1 follows the last of zarn.log.2: taken out, it breaks there.
        QList<QByteArray> first = log.lines(log.path + ".1");
        first.removeFirst();
        log.setLines(log.path + ".1", first);
        report = AuditChain::check(AuditLog::files(log.path));
        QVERIFY(report.broken);
        QCOMPARE(report.broken->file, log.path + ".1");
        QCOMPARE(report.broken->line, qint64(1));

        // Without zarn.log.2 (rotated away), zarn.log.1's first line leads.
        QVERIFY(QFile::remove(log.path + ".2"));
        report = AuditChain::check(AuditLog::files(log.path));
        QVERIFY(report.intact());
        QVERIFY(report.followsDropped);
    }

    // Whoever may write the log can write the whole chain anew: the head that
    // head office kept is then no longer in it.
    void aRewrittenChainMissesTheHeadKept()
    {
        Log log;
        log.write(0, 6);
        const QByteArray kept = log.log.head().toLatin1();
        log.write(6, 2);
        AuditChain::Report report = AuditChain::check(AuditLog::files(log.path), kept);
        QVERIFY(report.intact());
        QVERIFY(report.headAt);
        QCOMPARE(report.headAt->line, qint64(6));
        QCOMPARE(report.afterHead, qint64(2));

        // A price changed on line 3 and every chain field after it computed anew.
        QList<QByteArray> lines = log.lines(log.path);
        QFile::remove(log.path);
        AuditLog rewriter(log.path);
        for (int n = 0; n < 8; ++n) {
            AuditEntry e = *AuditLog::parseLine(QString::fromUtf8(lines[n]));
            if (n == 2)
                e.message.replace("{N1,2", "{N1,7");
            e.chain.clear();
            QVERIFY(rewriter.append(e));
        }
        report = AuditChain::check(AuditLog::files(log.path), kept);
        QVERIFY(report.intact());
        QVERIFY(!report.headAt);
    }

    // A writer that died in the middle of its line: the next line is still a
    // line of its own, and the check names the cut one.
    void aLineCutShortStaysApart()
    {
        Log log;
        log.write(0, 3);
        QByteArray bytes = readBytes(log.path);
        bytes.chop(30); // into the chain field
        QVERIFY(writeBytes(log.path, bytes));
        log.write(3, 1);
        const QList<AuditEntry> entries = AuditLog::read(log.path);
        QCOMPARE(entries.size(), 4);
        QCOMPARE(entries.last().time, entry(3).time);
        const AuditChain::Report report = AuditChain::check(AuditLog::files(log.path));
        QVERIFY(report.broken);
        QCOMPARE(report.broken->line, qint64(3));
    }
};

QTEST_GUILESS_MAIN(TestAuditChain)
#include "tst_auditchain.moc"

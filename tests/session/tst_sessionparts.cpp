// The session's plain parts: the check of a field's text, fitting values to
// Display formats, Sign ID lists, the audit log's lines, rotation and failure
// report, and the line lock.

#include "auditlog.h"
#include "linelock.h"
#include "pty.h"
#include "signidlist.h"
#include "valuecheck.h"
#include "valuefit.h"

#include <QDir>
#include <QFile>
#include <QTimeZone>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The files this process holds an flock on, as /proc/locks names them ("00:1b:3").
QStringList locksOf(pid_t pid)
{
    // A text instead of an empty list makes the caller's comparison fail with the cause in view,
    // rather than look like a process without locks.
    QFile locks("/proc/locks");
    if (!locks.open(QIODevice::ReadOnly))
        return {QStringLiteral("/proc/locks unreadable")};
    QStringList files;
    for (const QByteArray& line : locks.readAll().split('\n')) {
        // The columns are padded with blanks, so they are collapsed before splitting. Field 1 is
        // then the kind of lock, field 4 the pid and field 5 the file. The size check also drops
        // the empty piece after the last newline, and a waiting request has "->" in field 1 and so
        // does not count as held.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 6 && fields[1] == "FLOCK" && fields[4].toLongLong() == pid)
            files << QString::fromLatin1(fields[5]);
    }
    return files;
}

} // namespace

class TestSessionParts : public QObject {
    Q_OBJECT
private slots:
    // What passes is printable ASCII, blank to tilde, without the two braces; an empty text passes
    // too. The rows stand on the edges of that range: "~" passes and the next code, DEL, is
    // refused.
    void checksWhatAFieldMayHold_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("refusal"); // empty: passes

        QTest::newRow("digits, point, blanks") << "  12.5 "
                                               << "";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("printable ASCII edges") << " ~AZaz09!"
                                               << "";
        QTest::newRow("closing brace injects commands")
            << "}{QT}{E}"
            << "Line 2 holds \"{\" or \"}\", which the sign would take as a command. Nothing was sent.";
        QTest::newRow("opening brace alone")
            << "12{"
            << "Line 2 holds \"{\" or \"}\", which the sign would take as a command. Nothing was sent.";
        QTest::newRow("line feed")
            << "1\n2"
            << "Line 2 holds the control character \\n, which the sign line cannot carry. Nothing was sent.";
        QTest::newRow("escape") << "\x1b[2J"
                                << "Line 2 holds the control character \\x1b, which the sign line cannot "
                                   "carry. Nothing was sent.";
        QTest::newRow("DEL") << "\x7f"
                             << "Line 2 holds the control character \\x7f, which the sign line cannot carry. "
                                "Nothing was sent.";
        // The character is built from its code, since a lone byte 0x9b in a literal would not be
        // valid UTF-8 and would not become U+009B.
        QTest::newRow("C1 control") << QString(QChar(0x9b))
                                    << "Line 2 holds the control character \\x9b, which the sign line cannot "
                                       "carry. Nothing was sent.";
        QTest::newRow("Latin-1 letter")
            << QStringLiteral("Caf\u00e9")
            << QStringLiteral("Line 2 holds \"\u00e9\" (U+00E9), which the sign line cannot carry (printable "
                              "ASCII only). Nothing was sent.");
        // Unlike the accented letter above, which the message shows as itself, this invisible
        // character appears only as an escape, so it cannot reorder the message it is named in.
        QTest::newRow("bidi override shown escaped")
            << QStringLiteral("1\u202e2")
            << "Line 2 holds \"\\u{202e}\" (U+202E), which the sign line cannot carry (printable ASCII "
               "only). Nothing was sent.";
        // In a QString this character is a pair of surrogates. The check has to join them, so that
        // the message names U+1F600 once and not half of a pair.
        QTest::newRow("emoji is one character")
            << QStringLiteral("\U0001F600")
            << QStringLiteral("Line 2 holds \"\U0001F600\" (U+1F600), which the sign line cannot carry "
                              "(printable ASCII only). Nothing was sent.");
    }
    void checksWhatAFieldMayHold()
    {
        QFETCH(QString, text);
        QFETCH(QString, refusal);
        // The two entry points must agree: passes is true exactly where refusal returns an empty
        // text.
        QCOMPARE(ValueCheck::passes(text), refusal.isEmpty());
        QCOMPARE(ValueCheck::refusal(2, text), refusal);
    }

    void checkNamesWhatFails()
    {
        LineTexts formats{"8888.88", "88.88", "", "8{", "", ""};
        QCOMPARE(ValueCheck::refusal(formats, ValueCheck::Subject::Format),
                 QString("The format of line 4 holds \"{\" or \"}\", which the sign would take as a command. "
                         "Nothing was sent."));
        // The text holds braces and an escape character; the refusal names the braces. The kept
        // value is quoted in full with its control character escaped, and the sign's ID is written
        // with two digits.
        QCOMPARE(
            ValueCheck::refusal(2, QStringLiteral("}{QT}\x1b"), ValueCheck::Subject::KeptValue, 5),
            QString("Line 2, kept as sign 05 reported it (\"}{QT}\\x1b\"), holds \"{\" or \"}\", which the "
                    "sign would take as a command. Nothing was sent."));
        QCOMPARE(ValueCheck::refusal(LineTexts{"1", "2", "3", "4", "5", "6"}), QString());
    }

    // An 8 in the format is a position to fill; other digits are fixed and stay. Integer digits
    // are set flush right before the point and decimals flush left after it, with blanks in the
    // positions left over. So "12.5" in 8888.88 becomes two blanks, 12, the point, 5 and a blank:
    // seven characters, as many as the format has.
    void fitsValues_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("field"); // empty: refused

        QTest::newRow("integer and fraction") << "12.5"
                                              << "8888.88"
                                              << "  12.5 ";
        QTest::newRow("full width") << "1234.56"
                                    << "8888.88"
                                    << "1234.56";
        QTest::newRow("integer only") << "7"
                                      << "8888.88"
                                      << "   7.  ";
        QTest::newRow("fraction only") << ".05"
                                       << "8888.88"
                                       << "    .05";
        QTest::newRow("trailing point") << "12."
                                        << "8888.88"
                                        << "  12.  ";
        QTest::newRow("leading zeros kept") << "007"
                                            << "888"
                                            << "007";
        QTest::newRow("never rounded") << "1.239"
                                       << "8.888"
                                       << "1.239";
        // An empty value is not refused: it blanks the four and the two digit positions and leaves
        // the format's point standing.
        QTest::newRow("empty blanks the digits") << ""
                                                 << "8888.88"
                                                 << "    .  ";
        QTest::newRow("blanks around") << " 3.1 "
                                       << "88.8"
                                       << " 3.1";
        // The 9 is no position, so the two 8s take 1 and 2 and the field reads 912. In the next
        // row the 1 at the end of 8.81 stays in the same way.
        QTest::newRow("fixed nine in place") << "12"
                                             << "988"
                                             << "912";
        QTest::newRow("fixed one after the point") << "3.4"
                                                   << "8.81"
                                                   << "3.41";
        QTest::newRow("blank in format has no position") << "45"
                                                         << "8 8"
                                                         << "45";
        QTest::newRow("no digits in format: as given") << "ABC 1"
                                                       << ""
                                                       << "ABC 1";
        // Without an 8 there is nothing to fit into, so the value passes unchanged and is not even
        // checked for being a number: "x" is refused under 8888.88 but not here.
        QTest::newRow("only fixed chars: as given") << "x"
                                                    << "9.1"
                                                    << "x";
        QTest::newRow("too many integer digits") << "12345"
                                                 << "8888.88"
                                                 << "";
        // Three decimals meet two positions. The value is refused rather than cut to 1.23 or
        // rounded to 1.24, because either would show another price.
        QTest::newRow("too many decimals") << "1.239"
                                           << "8888.88"
                                           << "";
        QTest::newRow("decimals without point in format") << "1.5"
                                                          << "888"
                                                          << "";
        QTest::newRow("letter") << "1a"
                                << "8888.88"
                                << "";
        QTest::newRow("comma") << "1,5"
                               << "8888.88"
                               << "";
        QTest::newRow("minus") << "-1"
                               << "8888.88"
                               << "";
        QTest::newRow("lone point") << "."
                                    << "8888.88"
                                    << "";
        QTest::newRow("two points") << "1.2.3"
                                    << "8888.88"
                                    << "";
    }
    void fitsValues()
    {
        QFETCH(QString, value);
        QFETCH(QString, format);
        QFETCH(QString, field);
        const ValueFit::Result result = ValueFit::fit(3, value, format);
        // An empty field column stands for a refusal only beside a value that is not empty, since
        // fitting an empty value may rightly give a field without characters.
        if (field.isEmpty() && !value.isEmpty()) {
            QVERIFY(!result.text);
            // The refusal names the line, the value and the format.
            QVERIFY2(result.refusal.contains("line 3") && result.refusal.contains('"' + value + '"')
                         && result.refusal.contains('"' + format + '"'),
                     qPrintable(result.refusal));
        } else {
            QVERIFY2(result.text, qPrintable(result.refusal));
            QCOMPARE(*result.text, field);
        }
    }

    // IDs run from 0 to 99 and keep the order in which they are first named, so the list is not
    // sorted.
    void parsesSignIdLists_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<int>>("ids"); // empty: refused
        QTest::newRow("one") << "5" << QList<int>{5};
        QTest::newRow("list and range in order") << "9,1,4,7-8" << QList<int>{9, 1, 4, 7, 8};
        QTest::newRow("edges") << "0,99" << QList<int>{0, 99};
        // The range 1-3 adds 1 and 2 but not the 3 that is already there, which gives 3, 1, 2.
        QTest::newRow("duplicates once") << "3,1-3" << QList<int>{3, 1, 2};
        QTest::newRow("blanks") << " 1 , 2 " << QList<int>{1, 2};
        // A backwards range is refused, neither swapped nor taken as empty.
        QTest::newRow("backwards range") << "7-3" << QList<int>{};
        QTest::newRow("out of range") << "100" << QList<int>{};
        QTest::newRow("negative") << "-1" << QList<int>{};
        QTest::newRow("letters") << "a" << QList<int>{};
        // One bad item refuses the whole list: the valid 1 and 2 around the gap are not returned.
        QTest::newRow("empty item") << "1,,2" << QList<int>{};
        QTest::newRow("empty") << "" << QList<int>{};
        QTest::newRow("open range") << "3-" << QList<int>{};
    }
    void parsesSignIdLists()
    {
        QFETCH(QString, text);
        QFETCH(QList<int>, ids);
        const SignIdList::Result result = SignIdList::parse(text);
        QCOMPARE(result.ids, ids);
        // A refusal text and a non-empty list exclude each other, so a caller can test either one.
        QCOMPARE(result.refusal.isEmpty(), !ids.isEmpty());
    }

    void auditLineRoundTrips()
    {
        AuditEntry entry;
        entry.time = QDateTime(QDate(2026, 12, 16), QTime(6, 0), QTimeZone(8 * 3600));
        entry.program = "zarnctl";
        entry.port = "COM1";
        entry.device = "/dev/ttyUSB0";
        entry.signId = 5;
        entry.job = "send";
        // Tab and newline are what separate fields and lines in the log, and the backslash starts
        // an escape. All three, and a control character, are put into the message to show that
        // escaping can be undone without loss.
        entry.message = "@@@@@@@@@@{D05,M=TVQ}{N1,\t\\\n\x01}{E}";
        entry.outcome = "failed: COM1 (/dev/ttyUSB0): device vanished";
        const QString line = AuditLog::formatLine(entry);
        QVERIFY(line.startsWith(
            "2026-12-16T06:00:00.000+08:00\tzarnctl\tCOM1\t/dev/ttyUSB0\t05\tsend\tfailed: "));
        // formatLine returns the line without its newline, so a newline found here would come from
        // a field that was not escaped.
        QVERIFY(!line.contains('\n'));
        const auto back = AuditLog::parseLine(line);
        QVERIFY(back);
        QCOMPARE(back->time, entry.time);
        QCOMPARE(back->message, entry.message);
        QCOMPARE(back->outcome, entry.outcome);
        QCOMPARE(back->signId, 5);
        // A line of eight fields is complete: the missing ninth reads back as an empty set name.
        QCOMPARE(back->setName, QString());

        // A price set's name is a ninth field, escaped like the others.
        entry.setName = "morning\tset";
        const QString withSet = AuditLog::formatLine(entry);
        // The set name is only appended, so the first eight fields are the same with and without
        // it, and one parser reads both kinds of line.
        QVERIFY(withSet.startsWith(line + "\t"));
        QVERIFY(withSet.endsWith("\tmorning\\tset"));
        QCOMPARE(AuditLog::parseLine(withSet)->setName, entry.setName);
        // A tenth field makes the whole line unreadable; it is neither ignored nor joined to the
        // ninth.
        QVERIFY(!AuditLog::parseLine(withSet + "\tmore"));
    }

    void auditLogRotatesAndFilters()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("balo/zarn.log");
        AuditLog log(path);
        QDateTime now(QDate(2026, 12, 16), QTime(6, 0), Qt::UTC);
        // The log asks this clock whenever it needs the time, and the lambda refers to the local
        // variable. Moving now forward in the loop therefore stamps each line one second later,
        // without waiting. The entry's own time stays unset, so that the clock is used.
        log.setClock([&now] { return now; });
        AuditEntry entry{{}, "zarnctl", "COM1", "/dev/pts/1", 1, "send", QByteArray(1000, 'x'), "written"};
        // About 7 MiB of lines: more than the log and its five old files hold.
        for (int i = 0; i < 7 * 1024; ++i) {
            // The sign IDs go round 0, 1, 2, so that every third line belongs to sign 2 when the
            // log is filtered below.
            entry.signId = i % 3;
            now = now.addSecs(1);
            QVERIFY(log.append(entry));
        }
        for (int n = 1; n <= AuditLog::kKeptFiles; ++n)
            QVERIFY(QFile::exists(path + '.' + QString::number(n)));
        // The oldest file falls off the end instead of becoming a sixth, so the space the log
        // takes stays bounded.
        QVERIFY(!QFile::exists(path + ".6"));
        // Who changed which price when is the owner's alone, whatever the umask.
        QCOMPARE(QFileInfo(path).permissions() & 0x0077, QFileDevice::Permissions());
        // The allowance of 1100 bytes is room for one line of this test: 1000 bytes of message and
        // some 70 of other fields. The log may pass the threshold by its last line, not by more.
        QVERIFY(QFileInfo(path).size() <= AuditLog::kRotateBytes + 1100);

        const QList<AuditEntry> all = AuditLog::read(path);
        // Only a lower bound is checked, because the lines in files already dropped are gone. The
        // entries come from the kept files as well as from the current log.
        QVERIFY(all.size() > 5 * 1000);
        for (qsizetype i = 1; i < all.size(); ++i)
            QVERIFY(all[i - 1].time < all[i].time); // oldest first, across the files
        // The last line, i = 7167, is written at now, so the last nine seconds reach back to i =
        // 7158. Of these, 7160, 7163 and 7166 leave a remainder of 2 when divided by 3, which
        // makes three entries for sign 2.
        const QList<AuditEntry> recent = AuditLog::read(path, now.addSecs(-9), 2);
        QCOMPARE(recent.size(), 3);
        for (const AuditEntry& e : recent)
            QCOMPARE(e.signId, 2);
    }

    // ZARN, zarnctl and zarnd log at the same time. Writers that all find the
    // log full rotate it once between them: no kept file is pushed along twice
    // or lost, and no line is lost. Each round lets four processes go at once
    // at the threshold, so that without the lock some round rotates twice.
    void concurrentWritersRotateOnce()
    {
        constexpr int kWriters = 4;
        constexpr int kRounds = 120;
        for (int round = 0; round < kRounds; ++round) {
            QTemporaryDir dir;
            const QString path = dir.filePath("balo/zarn.log");
            // A full log, made in no time.
            QVERIFY(QDir().mkpath(dir.filePath("balo")));
            // Resizing the new file gives it its full length at once, filled with zero bytes.
            // These hold no readable line, so this file adds nothing to the entries counted at the
            // end of the round.
            QFile full(path);
            QVERIFY(full.open(QIODevice::WriteOnly) && full.resize(AuditLog::kRotateBytes));
            full.close();
            AuditEntry entry{
                QDateTime::currentDateTime(), "ZARN", "COM1", "/dev/pts/1", 0, "send", "{QT}", "written"};

            // The pipe is the starting gate. Each child blocks in read until no write end is open
            // any more, so each child must close its own copy first; otherwise closing the
            // parent's copy would not let them go.
            int start[2];
            QCOMPARE(::pipe(start), 0);
            QList<pid_t> writers;
            for (int w = 1; w <= kWriters; ++w) {
                const pid_t child = ::fork();
                if (child == 0) {
                    ::close(start[1]);
                    char go;
                    (void)!::read(start[0], &go, 1); // all go when the pipe closes
                    // Each child opens the log for itself, as separate programs would. It leaves
                    // through _exit so that the destructors inherited from the parent do not run:
                    // the copy of the temporary folder's object would delete the folder under the
                    // other writers.
                    AuditLog log(path);
                    entry.signId = w;
                    ::_exit(log.append(entry) ? 0 : 1);
                }
                QVERIFY(child > 0);
                writers << child;
            }
            ::close(start[0]);
            ::close(start[1]);
            // Each child is waited for before the files are looked at, so nothing is still being
            // written. The exit status carries the result of append, since a QVERIFY in the child
            // would not reach the parent's test report.
            for (pid_t child : writers) {
                int status = -1;
                QCOMPARE(::waitpid(child, &status, 0), child);
                QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            }
            // One rotation makes .1 only. A .2 can exist only if a second writer rotated again
            // after the first had already done so.
            QVERIFY2(!QFile::exists(path + ".2"),
                     qPrintable(QStringLiteral("rotated twice in round %1").arg(round)));
            // Exactly the old length shows that .1 is still the full file from the start of the
            // round and that no writer added its line to it after it was renamed.
            QCOMPARE(QFileInfo(path + ".1").size(), AuditLog::kRotateBytes);
            QCOMPARE(AuditLog::read(path).size(), kWriters);
        }
    }

    // Outside text in any field (a device path given on the command line, a
    // cause from the system) cannot forge a line or a field of the log.
    void auditFieldsCannotForgeLines()
    {
        AuditEntry entry;
        entry.time = QDateTime(QDate(2026, 12, 16), QTime(6, 0), QTimeZone(3600));
        entry.program = "zarnctl";
        // Unescaped, this port would end its line and begin a second one with a believable time
        // and program.
        entry.port = "/tmp/x\n2026-12-16T06:00:00.000+01:00\tzarnd";
        // U+2028 is a line separator to programs that display Unicode text, though it is not a
        // newline byte, so it has to be escaped too.
        entry.device = "/dev/tty\tUSB0\u2028";
        entry.signId = 5;
        entry.job = "send";
        entry.outcome = "failed: \x1b[2Jgone\r";
        // The message is raw bytes, read as Latin-1 for the log: 0x9b is a control character there
        // and is escaped, while 0xe9 is a printable letter and appears as itself.
        entry.message = "{N1,\x9b\xe9}";
        const QString line = AuditLog::formatLine(entry);
        // Seven tabs separate eight fields. The tab put into the device must not add an eighth.
        QCOMPARE(line.count('\t'), 7);
        for (QChar c : line)
            QVERIFY2(c == '\t' || (c.isPrint() && c.category() != QChar::Separator_Line), qPrintable(line));
        QVERIFY(line.contains("/tmp/x\\n2026"));
        QVERIFY(line.contains("\\x1b[2Jgone\\x0d"));
        QVERIFY(line.contains("{N1,\\x9b\u00e9}"));
        // Escaping must not cost information: parsing gives back the very texts that were put in,
        // control characters included.
        const auto back = AuditLog::parseLine(line);
        QVERIFY(back);
        QCOMPARE(back->port, entry.port);
        QCOMPARE(back->device, entry.device);
        QCOMPARE(back->outcome, entry.outcome);
        QCOMPARE(back->message, entry.message);
    }

    void auditFailureIsReportedOnce()
    {
        AuditLog log("/dev/null/balo/zarn.log"); // below a file: never writable, also for root
        QStringList reports;
        log.setFailureHandler([&reports](const QString& why) { reports << why; });
        AuditEntry entry{{}, "ZARN", "COM1", "/dev/pts/1", 0, "selftest", "x", "written"};
        // Each failed append returns false, so the caller learns of it every time; only the
        // handler is kept to a single call for the same lasting failure.
        QVERIFY(!log.append(entry));
        QVERIFY(!log.append(entry));
        QCOMPARE(reports.size(), 1);
        QVERIFY(reports.first().contains("/dev/null/balo/zarn.log"));
    }

    // Whoever may open the device may take the line; nobody else can hold it,
    // and nothing another user leaves behind in a shared folder comes into play.
    void lineLockCannotBePlantedOrHeldByOthers()
    {
        // The pseudo-terminal stands in for a serial device. Its path is the line to be locked
        // throughout this test.
        PtyPeer line;
        QTemporaryDir dir;
        // Links planted where lock files were once made, leading to a file of the
        // victim's (where the name is free: other programs' old lock files may stand there).
        const QString victim = dir.filePath("victim");
        // The device path becomes part of a flat file name: /dev/pts/3 gives
        // balo-line_dev_pts_3.lock.
        const QString name = "balo-line" + QString(line.devicePath()).replace('/', '_') + ".lock";
        QStringList planted;
        for (const QString& folder : {QStringLiteral("/run/lock"), QDir::tempPath()}) {
            const QString path = folder + '/' + name;
            // The links dangle, since the victim does not exist. Code that created a lock file
            // through one of them would create the victim, which is what is checked for later.
            // Only links made here are remembered, so a file that already had the name is not
            // removed.
            if (QFile::link(victim, path))
                planted << path;
        }
        // Changing to another user takes root, so without it this part is passed over and the rest
        // of the test still runs.
        if (::geteuid() == 0) {
            // Another user, who may not open the pseudo-terminal, cannot hold it.
            constexpr uid_t kNobody = 65534;
            // Only the effective user changes. The real user stays root, which is what allows the
            // change back.
            QCOMPARE(::seteuid(kNobody), 0);
            LineLock stranger;
            const bool taken = stranger.tryAcquire(line.devicePath());
            const QString why = stranger.error();
            stranger.release();
            // Root is restored before the results are checked, because a failing QVERIFY returns
            // at once and would leave the following tests running as the other user.
            QCOMPARE(::seteuid(0), 0);
            QVERIFY(!taken);
            QVERIFY2(why.contains(line.devicePath()) && why.contains("Permission denied"), qPrintable(why));
        }
        LineLock lock;
        const bool taken = lock.tryAcquire(line.devicePath());
        // The list is taken while the lock is held, and the planted links are removed before the
        // checks, so that a failed check leaves none behind in the shared folders.
        const QStringList held = locksOf(::getpid());
        for (const QString& path : planted)
            QFile::remove(path);
        QVERIFY2(taken, qPrintable(lock.error()));
        QVERIFY(!QFile::exists(victim));
        // The one lock this process holds is on the device itself: no file was needed.
        struct stat device { };
        // The kernel names a locked file by the file system it lies on and its inode, so st_dev is
        // compared here and not the terminal's own device number. Major and minor are two-digit
        // hex and the inode is decimal: 0, 27 and 3 give 00:1b:3.
        QCOMPARE(::stat(QFile::encodeName(line.devicePath()).constData(), &device), 0);
        QCOMPARE(held, QStringList{QStringLiteral("%1:%2:%3")
                                       .arg(major(device.st_dev), 2, 16, QLatin1Char('0'))
                                       .arg(minor(device.st_dev), 2, 16, QLatin1Char('0'))
                                       .arg(device.st_ino)});
    }

    void lineLockKeepsASecondOpenerOff()
    {
        // Both lock objects live in one process. They still exclude each other because an flock
        // belongs to the opened file, not to the process, so a second opening of the device
        // competes with the first.
        PtyPeer line;
        QTemporaryDir dir;
        const QString link = dir.filePath("COM1");
        QVERIFY(line.linkAs(link));
        LineLock first;
        LineLock second;
        QVERIFY(first.tryAcquire(link));
        QVERIFY(first.tryAcquire(link)); // again: still ours
        // The link is resolved: device names the pseudo-terminal itself, which is how two names
        // for one line come to be recognised as the same.
        QCOMPARE(first.device(), line.devicePath());
        // The device itself, reached without the link, is the same line.
        QVERIFY(!second.tryAcquire(line.devicePath()));
        // A refusal without an error text means that the line is busy. An error text is left for
        // real failures, such as a device that may not be opened.
        QVERIFY(second.error().isEmpty());
        const std::optional<LineHolder> holder = LineLock::holder(line.devicePath());
        QVERIFY(holder);
        QCOMPARE(holder->pid, qint64(::getpid()));
        first.release();
        QVERIFY(!LineLock::holder(link));
        // After the release no holder can be found, so the text falls back to wording without a
        // name or pid.
        QCOMPARE(LineLock::busyText(link), QString("busy (another program holds the line)"));
        QVERIFY(second.tryAcquire(line.devicePath()));
    }

    void lineHeldByAnotherProcessNamesIt()
    {
        PtyPeer line;
        // Two pipes keep the processes in step: through taken the child reports that its attempt
        // to lock is over, and through finish it waits, still holding the lock, until the parent
        // has looked.
        int taken[2];
        int finish[2];
        QCOMPARE(::pipe(taken), 0);
        QCOMPARE(::pipe(finish), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            // The child ends through _exit, so this object's destructor does not run and the lock
            // is not given back by the program's own code.
            LineLock lock;
            const char ok = lock.tryAcquire(line.devicePath()) ? 'y' : 'n';
            (void)!::write(taken[1], &ok, 1);
            char done;
            (void)!::read(finish[0], &done, 1);
            ::_exit(0);
        }
        QVERIFY(child > 0);
        char ok = 0;
        // This read blocks until the child has tried for the line, so that the parent does not
        // look for a holder too early.
        QCOMPARE(::read(taken[0], &ok, 1), ssize_t(1));
        QCOMPARE(ok, 'y');
        QFile comm("/proc/self/comm");
        QVERIFY(comm.open(QIODevice::ReadOnly));
        // The child is forked without starting another program, so it carries the same name as
        // this process. The name in comm ends with a newline, which is trimmed.
        const QString program = QString::fromUtf8(comm.readAll()).trimmed();

        const std::optional<LineHolder> holder = LineLock::holder(line.devicePath());
        LineLock mine;
        const bool mineTaken = mine.tryAcquire(line.devicePath());
        // The child is let go and waited for before the results are checked, because a failing
        // check would return and leave it holding the line. It takes a written byte: the child has
        // its own copy of the write end, so closing the parent's end would not end its read.
        const bool released = ::write(finish[1], "x", 1) == 1;
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(released);
        QVERIFY(!mineTaken);
        QVERIFY(holder);
        QCOMPARE(holder->pid, qint64(child));
        QCOMPARE(holder->program, program);
        QCOMPARE(LineLock::busyText(holder),
                 QString("busy (%1 pid %2 holds the line)").arg(program).arg(child));
        // The kernel drops the lock with its process: nothing stale is left.
        QVERIFY(!LineLock::holder(line.devicePath()));
        // The same object that was turned away above can take the line now; a refused attempt
        // leaves nothing in it that blocks a later one.
        QVERIFY(mine.tryAcquire(line.devicePath()));
        for (int fd : {taken[0], taken[1], finish[0], finish[1]})
            ::close(fd);
    }
};

QTEST_GUILESS_MAIN(TestSessionParts)
#include "tst_sessionparts.moc"

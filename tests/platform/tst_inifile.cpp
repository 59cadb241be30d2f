/*
 * Checks IniFile's reading and writing of INI files byte by byte, on real files in a temporary
 * folder. Most tests write a fixture to m_path, call readString, writeString or writeStrings, and
 * compare the text returned or the bytes left on disk; two of them take their cases from long data
 * tables. Qt Test runs init() and cleanup() around each function and each data row, so a row finds
 * neither the file, its ".lock" companion nor a BALO_CODEPAGE setting of the row before. The later
 * tests look at the file system instead: locking between writers, read-only files and folders,
 * replacement by rename, symbolic links and long paths.
 */
#include "inifile.h"

#include "exception.h"

#include <QDir>
#include <QFile>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>

#include "filebytes.h"
#include "scopedenv.h"
#include "syncwatch.h"

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct stat statOf(const QString& path)
{
    // Zeroed first, as the result of stat() is not checked: for a missing file the caller gets
    // inode 0 and mode 0. stat() follows symbolic links, so a link reports its target.
    struct stat info { };
    ::stat(QFile::encodeName(path).constData(), &info);
    return info;
}

mode_t modeOf(const QString& path)
{
    // Drops the file type bits, so a regular file with mode 0100640 compares equal to 0640.
    return statOf(path).st_mode & 07777;
}

bool setMode(const QString& path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// The message of the error that refused the write, or "" when it was written.
QString refusalOf(const QString& path, const QList<IniFile::Entry>& entries)
{
    // Only ESaveError counts as a refusal; an exception of another type leaves this function and
    // fails the test.
    try {
        IniFile::writeStrings(path, entries);
        return {};
    } catch (const ESaveError& error) {
        return error.message();
    }
}

// Whether some program waits in flock() for the file with this inode.
bool someoneWaitsForLock(ino_t inode)
{
    QFile locks("/proc/locks");
    // Without /proc/locks no waiter is ever seen, and writeWaitsForTheLock() then fails by its
    // time limit.
    if (!locks.open(QIODevice::ReadOnly))
        return false;
    // The colon is part of the match, so that inode 123 does not also match a lock on inode 9123.
    const QByteArray suffix = ":" + QByteArray::number(qulonglong(inode));
    for (const QByteArray& line : locks.readAll().split('\n')) {
        // The kernel pads its columns with blanks; simplified() leaves one between fields, so that
        // the indexes hold. A waiter's line has "->" as its second field, as in "1: -> FLOCK
        // ADVISORY WRITE 4711 08:01:123 0 EOF", which puts device and inode at index 6; a holder's
        // line has no arrow.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 5 && fields[1] == "->" && fields[6].endsWith(suffix))
            return true;
    }
    return false;
}

} // namespace

// The tests share one folder and one file name. cleanup() removes just that file and its lock, so
// a test that makes other files there removes them itself, uses a folder of its own, or leaves
// them until the end of the run.
class TestIniFile : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { m_codePage = std::make_unique<ScopedEnv>("BALO_CODEPAGE"); }
    void init()
    {
        // A failed check in init() keeps Qt Test from running the test function at all.
        QVERIFY(m_dir.isValid());
        m_path = m_dir.filePath("test.ini");
        m_codePage->set({});
    }
    // Also runs when a check has ended the test early, so a failed row leaves no fixture to the
    // next. Where m_path is a symbolic link, only the link goes.
    void cleanup()
    {
        // Works on the file that a test left at mode 0444 too: on Linux, removing a name takes
        // write permission on the folder, not on the file.
        QFile::remove(m_path);
        QFile::remove(m_path + ".lock");
    }
    void cleanupTestCase() { m_codePage.reset(); }

    void readsValue_data();
    void readsValue();
    void missingFileGivesDefault();

    void writesInPlace_data();
    void writesInPlace();
    void writeCreatesMissingFile();
    void lineBreaksInWrittenTextAreNeutralised();
    void textAsReadKeepsItsBytes_data();
    void textAsReadKeepsItsBytes();
    void textTheEncodingCannotHoldIsRefused_data();
    void textTheEncodingCannotHoldIsRefused();
    void batchWritesLikeSingleWrites();
    void writeWaitsForTheLock();

    void readOnlyFileStaysUnchanged();
    void readOnlyDirectoryLeavesFileUnchanged();
    void writeReplacesFileThroughRename();
    void symlinkIsWrittenAtItsTargetKeepingPermissions();
    void worksInLongDirectory();

private:
    QTemporaryDir m_dir;
    QString m_path;
    std::unique_ptr<ScopedEnv> m_codePage; // every test starts with BALO_CODEPAGE unset
};

// Each row is a whole file and one lookup in it. "dflt" as the expected text means that the key
// was not found, since readsValue() passes it as the default.
void TestIniFile::readsValue_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    // Counted as the Windows call does, with room for a closing NUL: at most bufferSize - 1
    // characters come back.
    QTest::addColumn<int>("bufferSize");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QByteArray>("codePage"); // BALO_CODEPAGE; unset when empty

    const QByteArray long250(250, 'a');
    QTest::newRow("last line ended by CR alone") << QByteArray("[Send]\nPORT=2\r") << "Send"
                                                 << "PORT" << 200 << "2" << QByteArray();
    // The bytes 0D 0D 0A are two line ends, CR and then CR LF; the value must be "8" with no CR
    // left on it.
    QTest::newRow("CR then CR LF: an empty line between") << QByteArray("[A]\nk=8\r\r\nx=1\n") << "A"
                                                          << "k" << 200 << "8" << QByteArray();
    QTest::newRow("section and key in any case") << QByteArray("[SeNd]\nport=2\n") << "SEND"
                                                 << "Port" << 200 << "2" << QByteArray();
    // Blanks are cut at the outer ends only; the one inside "v a" stays.
    QTest::newRow("blanks and tabs around key and value")
        << QByteArray("[S]\n \t key \t=\t  v a  \t\n") << "S"
        << "key" << 200 << "v a" << QByteArray();
    QTest::newRow("blanks around section name") << QByteArray("  [ S ]  \nk=v") << "S"
                                                << "k" << 200 << "v" << QByteArray();
    // Trimming comes before the quotes are taken off: ' "a b " ' becomes '"a b "' and then 'a b ',
    // so quotes are the way to keep a blank at the end of a value.
    QTest::newRow("double quotes removed") << QByteArray("[S]\nk= \"a b \" \n") << "S"
                                           << "k" << 200 << "a b " << QByteArray();
    QTest::newRow("single quotes removed") << QByteArray("[S]\nk='x'\n") << "S"
                                           << "k" << 200 << "x" << QByteArray();
    QTest::newRow("only one pair removed") << QByteArray("[S]\nk=\"\"x\"\"\n") << "S"
                                           << "k" << 200 << "\"x\"" << QByteArray();
    QTest::newRow("unmatched quotes stay") << QByteArray("[S]\nk=\"x'\n") << "S"
                                           << "k" << 200 << "\"x'" << QByteArray();
    // The one character is both first and last in the value; a test of those two alone would take
    // it for a pair.
    QTest::newRow("lone quote stays") << QByteArray("[S]\nk=\"\n") << "S"
                                      << "k" << 200 << "\"" << QByteArray();
    // A key that is present without a value gives "", and the default is for keys that are absent.
    QTest::newRow("empty value is not the default") << QByteArray("[S]\nk=\n") << "S"
                                                    << "k" << 200 << "" << QByteArray();
    QTest::newRow("value keeps its equals signs") << QByteArray("[S]\nk=a=b\n") << "S"
                                                  << "k" << 200 << "a=b" << QByteArray();
    QTest::newRow("first of two equal keys") << QByteArray("[S]\nk=1\nK=2\n") << "S"
                                             << "k" << 200 << "1" << QByteArray();
    // Section A exists but is empty; the search has to stop at the next header instead of running
    // on into B.
    QTest::newRow("key of the next section not taken") << QByteArray("[A]\n[B]\nk=1\n") << "A"
                                                       << "k" << 200 << "dflt" << QByteArray();
    QTest::newRow("key before any section ignored") << QByteArray("k=1\n[S]\n") << "S"
                                                    << "k" << 200 << "dflt" << QByteArray();
    QTest::newRow("commented key ignored") << QByteArray("[S]\n;k=1\n# k=2\n") << "S"
                                           << "k" << 200 << "dflt" << QByteArray();
    QTest::newRow("missing section") << QByteArray("[T]\nk=1\n") << "S"
                                     << "k" << 200 << "dflt" << QByteArray();
    QTest::newRow("CR LF line ends") << QByteArray("[S]\r\nk=v\r\nj=w\r\n") << "S"
                                     << "k" << 200 << "v" << QByteArray();
    QTest::newRow("UTF-8 BOM before first section") << QByteArray("\xEF\xBB\xBF[S]\nk=v\n") << "S"
                                                    << "k" << 200 << "v" << QByteArray();
    QTest::newRow("UTF-8 value") << QByteArray("[S]\nk=caf\xC3\xA9\n") << "S"
                                 << "k" << 200 << QString::fromUtf8("caf\xC3\xA9") << QByteArray();
    // 250 characters meet a size of 200, so 199 remain.
    QTest::newRow("long value cut to 199") << "[S]\nk=" + long250 + "\n"
                                           << "S"
                                           << "k" << 200 << QString(199, 'a') << QByteArray();
    // The limit holds for the default as well: size 3 leaves two characters of "dflt".
    QTest::newRow("default cut to bufferSize - 1") << QByteArray("") << "S"
                                                   << "k" << 3 << "df" << QByteArray();

    // DOS-era files: CR alone ends a line, NUL ends its value, ^Z ends the file.
    QTest::newRow("CR-only line ends") << QByteArray("[S]\rj=w\rk=v\rx=1\r") << "S"
                                       << "k" << 200 << "v" << QByteArray();
    // The length 16 is given because the literal holds a NUL; without it QByteArray would stop
    // there, after "[S]\nk=ab", and the case would test nothing.
    QTest::newRow("NUL ends its value") << QByteArray("[S]\nk=ab\0cd\nj=w\n", 16) << "S"
                                        << "k" << 200 << "ab" << QByteArray();
    // The same file as in the row before: the NUL ends the value of k, not the reading of the
    // file, so j is still found.
    QTest::newRow("line after a NUL still read") << QByteArray("[S]\nk=ab\0cd\nj=w\n", 16) << "S"
                                                 << "j" << 200 << "w" << QByteArray();
    QTest::newRow("^Z at the end is no part of the value") << QByteArray("[S]\r\nk=v\x1A") << "S"
                                                           << "k" << 200 << "v" << QByteArray();
    QTest::newRow("several ^Z after the last line end") << QByteArray("[S]\r\nk=v\r\n\x1A\x1A") << "S"
                                                        << "k" << 200 << "v" << QByteArray();
    // The literal is split because in "\x1Ab" the compiler would read the b as one more hex digit.
    // Only a ^Z at the end of the file is an end mark.
    QTest::newRow("^Z inside a value stays") << QByteArray("[S]\nk=a\x1A"
                                                           "b\n")
                                             << "S"
                                             << "k" << 200
                                             << "a\x1A"
                                                "b"
                                             << QByteArray();
    // Legacy code pages: 950 unless BALO_CODEPAGE says otherwise; second bytes
    // that look like "\", "]" or a quote are part of their character.
    QTest::newRow("950: second bytes 5C") << QByteArray("[S]\r\nk=\xB3\x5C\xA5\x5C\r\n") << "S"
                                          << "k" << 200 << QStringLiteral("\u8A31\u529F") << QByteArray();
    // The name is A4 5D A5 5D, and 5D is also "]". A search byte by byte would end the name after
    // its first A4.
    QTest::newRow("950: section name with second byte ]")
        << QByteArray("[\xA4\x5D\xA5\x5D]\nk=1\n") << QStringLiteral("\u4E5F\u5305") << "k" << 200 << "1"
        << QByteArray();
    QTest::newRow("950: key name with second byte ]")
        << QByteArray("[S]\n\xA4\x5D=1\n") << "S" << QStringLiteral("\u4E5F") << 200 << "1" << QByteArray();
    QTest::newRow("950: quotes around a double-byte value")
        << QByteArray("[S]\nk=\"\xB3\x5C\"\n") << "S"
        << "k" << 200 << QStringLiteral("\u8A31") << QByteArray();
    QTest::newRow("950 by number") << QByteArray("[S]\nk=\xB3\x5C\n") << "S"
                                   << "k" << 200 << QStringLiteral("\u8A31") << QByteArray("950");
    // Same bytes and result as the row before: the variable takes a code page's number or its
    // name.
    QTest::newRow("950 by name") << QByteArray("[S]\nk=\xB3\x5C\n") << "S"
                                 << "k" << 200 << QStringLiteral("\u8A31") << QByteArray("Big5");
    QTest::newRow("1252") << QByteArray("[S]\nk=Caf\xE9\n") << "S"
                          << "k" << 200 << QStringLiteral("Caf\u00E9") << QByteArray("1252");
    QTest::newRow("936") << QByteArray("[S]\nk=\xB9\xA6\n") << "S"
                         << "k" << 200 << QStringLiteral("\u529F") << QByteArray("936");
    // In 932 too the second byte can be 5C, the backslash.
    QTest::newRow("932: second byte 5C") << QByteArray("[S]\nk=\x95\x5C\n") << "S"
                                         << "k" << 200 << QStringLiteral("\u8868") << QByteArray("932");
    // Expects the warning that readsValue() announces for this very name.
    QTest::newRow("unknown code page falls back to 950")
        << QByteArray("[S]\nk=\xB3\x5C\n") << "S"
        << "k" << 200 << QStringLiteral("\u8A31") << QByteArray("no-such-page");
    // Read as 1252, the bytes C3 A9 would be two characters, "Ã©"; as they are valid UTF-8 they
    // give one "é", even with a code page set.
    QTest::newRow("valid UTF-8 wins over the code page")
        << QByteArray("[S]\nk=caf\xC3\xA9\n") << "S"
        << "k" << 200 << QStringLiteral("caf\u00E9") << QByteArray("1252");
}

void TestIniFile::readsValue()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(int, bufferSize);
    QFETCH(QString, expected);
    QFETCH(QByteArray, codePage);
    // Has to come before the read, which depends on it; init() clears it again for the next row.
    m_codePage->set(codePage);
    // Keeps the expected warning out of the log and also demands it: Qt Test fails the row if the
    // message does not come.
    if (codePage == "no-such-page")
        QTest::ignoreMessage(QtWarningMsg,
                             "BALO_CODEPAGE=no-such-page names no code page known here; using 950");
    QVERIFY(writeBytes(m_path, content));
    QCOMPARE(IniFile::readString(section, key, "dflt", bufferSize, m_path), expected);
}

void TestIniFile::missingFileGivesDefault()
{
    QCOMPARE(IniFile::readString("S", "k", "Caption 1", 200, m_path), QString("Caption 1"));
    // As the Windows service does, the default loses its trailing blanks.
    QCOMPARE(IniFile::readString("S", "k", "x  ", 200, m_path), QString("x"));
    // Reading must not create the file.
    QVERIFY(!QFile::exists(m_path));
}

// Each row gives the whole file before and after one write, so bytes that should have been left
// alone are checked along with the changed ones.
void TestIniFile::writesInPlace_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("after");

    // Only the value changes: the key keeps its spelling "K" and the blanks around "=", while the
    // blank after "old" goes with the old value. The section is asked for as "a" and found as [A].
    // The bytes E9 and FF, no valid UTF-8 here, must come through on lines that are not written.
    QTest::newRow("value replaced, other bytes kept")
        << QByteArray("\xEF\xBB\xBF; head \xE9\r\n[A]\r\n  K = old \r\nother=\xE9\xFF\r\n\r\n[B]\r\nk=b")
        << "a"
        << "k"
        << "new"
        << QByteArray("\xEF\xBB\xBF; head \xE9\r\n[A]\r\n  K = new\r\nother=\xE9\xFF\r\n\r\n[B]\r\nk=b");
    QTest::newRow("value replaced on last line without line end") << QByteArray("[A]\nk=1") << "A"
                                                                  << "k"
                                                                  << "22" << QByteArray("[A]\nk=22");
    QTest::newRow("UTF-8 value written as UTF-8")
        << QByteArray("[A]\nk=1\n") << "A"
        << "k" << QString::fromUtf8("\xC3\xA9") << QByteArray("[A]\nk=\xC3\xA9\n");
    // The key goes after y=2, the last key, not before the next header; otherwise it would part ";
    // about B" from its section.
    QTest::newRow("new key after last key, before blank lines and next comment")
        << QByteArray("[A]\nx=1\n; note\ny=2\n\n; about B\n[B]\nk=3\n") << "A"
        << "k"
        << "v" << QByteArray("[A]\nx=1\n; note\ny=2\nk=v\n\n; about B\n[B]\nk=3\n");
    QTest::newRow("new key in section without keys") << QByteArray("[A]\n\n[B]\n") << "A"
                                                     << "k"
                                                     << "v" << QByteArray("[A]\nk=v\n\n[B]\n");
    // "x=1" gets the line end it lacked, and the new last line goes without one, as the old last
    // line did.
    QTest::newRow("new key after last line without line end") << QByteArray("[A]\nx=1") << "A"
                                                              << "k"
                                                              << "v" << QByteArray("[A]\nx=1\nk=v");
    QTest::newRow("new key uses the file's CR LF") << QByteArray("[A]\r\nx=1\r\n") << "A"
                                                   << "k"
                                                   << "v" << QByteArray("[A]\r\nx=1\r\nk=v\r\n");
    QTest::newRow("new section after a blank line") << QByteArray("[A]\nx=1\n") << "B"
                                                    << "k"
                                                    << "v" << QByteArray("[A]\nx=1\n\n[B]\nk=v\n");
    // The file already ends in a blank line, so no second one is added.
    QTest::newRow("new section when file ends blank") << QByteArray("[A]\nx=1\n\n") << "B"
                                                      << "k"
                                                      << "v" << QByteArray("[A]\nx=1\n\n[B]\nk=v\n");
    // Two line ends are needed, one to finish "x=1" and one for the blank line; both are CR LF
    // like the file's first line.
    QTest::newRow("new section when file lacks final line end")
        << QByteArray("[A]\r\nx=1") << "B"
        << "k"
        << "v" << QByteArray("[A]\r\nx=1\r\n\r\n[B]\r\nk=v\r\n");
    // The lone CR already ends "k=8", so the CR LF added after it is the blank line. The reading
    // row with CR before CR LF covers the same bytes from the other side.
    QTest::newRow("new section after a last line ended by CR, file in CR LF")
        << QByteArray("[A]\r\nk=8\r") << "B"
        << "k"
        << "v" << QByteArray("[A]\r\nk=8\r\r\n[B]\r\nk=v\r\n");
    // The CR counts as the end of the line, so nothing is put between it and the new key; the
    // added line itself ends in the file's CR LF.
    QTest::newRow("new key after a last key line ended by CR, file in CR LF")
        << QByteArray("[A]\r\nx=8\r") << "A"
        << "k"
        << "v" << QByteArray("[A]\r\nx=8\rk=v\r\n");
    QTest::newRow("CR-only file: value replaced, new key with CR")
        << QByteArray("[A]\rk=1\rj=2\r\r[B]\rx=1\r") << "A"
        << "new"
        << "v" << QByteArray("[A]\rk=1\rj=2\rnew=v\r\r[B]\rx=1\r");
    // Text after ^Z would lie behind the file's end mark, so the new section goes in ahead of it.
    QTest::newRow("new section goes before the trailing ^Z")
        << QByteArray("[A]\r\nk=1\r\n\x1A") << "B"
        << "k"
        << "v" << QByteArray("[A]\r\nk=1\r\n\r\n[B]\r\nk=v\r\n\x1A");
    QTest::newRow("value before a trailing ^Z replaced, ^Z kept") << QByteArray("[A]\r\nk=1\x1A") << "A"
                                                                  << "k"
                                                                  << "22" << QByteArray("[A]\r\nk=22\x1A");
    // The lengths count the NUL: "ab" becomes "x", so 16 bytes become 15. The "cd" behind the NUL
    // belongs to no value and stays.
    QTest::newRow("value up to its NUL replaced, rest of the line kept")
        << QByteArray("[A]\nk=ab\0cd\nj=1\n", 16) << "A"
        << "k"
        << "x" << QByteArray("[A]\nk=x\0cd\nj=1\n", 15);
    // The B3 5C and FF bytes make the file invalid as UTF-8, so the new text is stored in 950, as
    // A5 5C A4 5D.
    QTest::newRow("950 file written in 950")
        << QByteArray("[A]\r\nk=\xB3\x5C\r\nj=\xFF\r\n") << "A"
        << "k" << QStringLiteral("\u529F\u4E5F") << QByteArray("[A]\r\nk=\xA5\x5C\xA4\x5D\r\nj=\xFF\r\n");
    QTest::newRow("950 section name with second byte ] matched")
        << QByteArray("[\xA4\x5D]\nk=1\n") << QStringLiteral("\u4E5F") << "k"
        << "2" << QByteArray("[\xA4\x5D]\nk=2\n");
    // Pure ASCII is valid UTF-8 as well, so the first character beyond ASCII goes in as UTF-8 and
    // not in code page 950.
    QTest::newRow("ASCII file takes UTF-8")
        << QByteArray("[A]\nk=1\n") << "A"
        << "k" << QStringLiteral("\u8A31") << QByteArray("[A]\nk=\xE8\xA8\xB1\n");
    // The value written is what a read returns, so the line keeps its quotes and trailing blanks
    // instead of being rewritten without them.
    QTest::newRow("text as read keeps its quotes and blanks")
        << QByteArray("[A]\nk = \"\xB3\x5C\"  \n") << "A"
        << "k" << QStringLiteral("\u8A31") << QByteArray("[A]\nk = \"\xB3\x5C\"  \n");
    // No blank line is put before the first section of a file, and an empty value still leaves its
    // key.
    QTest::newRow("new section in empty file") << QByteArray("") << "B"
                                               << "k"
                                               << "" << QByteArray("[B]\nk=\n");
    QTest::newRow("new section after BOM only") << QByteArray("\xEF\xBB\xBF") << "B"
                                                << "k"
                                                << "v" << QByteArray("\xEF\xBB\xBF[B]\nk=v\n");
}

void TestIniFile::writesInPlace()
{
    QFETCH(QByteArray, before);
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QByteArray, after);
    QVERIFY(writeBytes(m_path, before));
    QVERIFY(IniFile::writeString(section, key, value, m_path));
    QCOMPARE(readBytes(m_path), after);
    // What was written must also read back the same, through the reader's own trimming, unquoting
    // and decoding.
    QCOMPARE(IniFile::readString(section, key, "dflt", 200, m_path), value);
}

void TestIniFile::writeCreatesMissingFile()
{
    QVERIFY(IniFile::writeString("Send", "PORT", "0", m_path));
    QVERIFY(IniFile::writeString("Send", "SPEED", "6", m_path));
    // A new file uses LF and starts without a blank line; the second write finds [Send] and adds
    // to it.
    QCOMPARE(readBytes(m_path), QByteArray("[Send]\nPORT=0\nSPEED=6\n"));
}

void TestIniFile::lineBreaksInWrittenTextAreNeutralised()
{
    QVERIFY(writeBytes(m_path, "[A]\nk=1\n[Evil]\nx=0\n"));
    // Each break character becomes one blank, so LF gives one and CR LF gives two: "8 [Evil]
    // x=1". Written as they are, they would start another [Evil] section ahead of the real one.
    QVERIFY(IniFile::writeString("A", "k", "8\n[Evil]\r\nx=1", m_path));
    // The length 3 carries the NUL into the string; it too becomes a blank.
    QVERIFY(IniFile::writeString("A", "k2", QString::fromUtf8("a\0b", 3), m_path));
    // Section and key names are treated alike: "A\n" comes down to the existing section A, and the
    // key becomes "x [Evil]".
    QVERIFY(IniFile::writeString("A\n", "x\n[Evil]", "2", m_path));
    QCOMPARE(readBytes(m_path), QByteArray("[A]\nk=8 [Evil]  x=1\nk2=a b\nx [Evil]=2\n[Evil]\nx=0\n"));
    QCOMPARE(IniFile::readString("Evil", "x", "dflt", 200, m_path), QString("0"));
}

void TestIniFile::textAsReadKeepsItsBytes_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("codePage");
    QTest::newRow("950: bytes no character stands for")
        << QByteArray("[A]\r\nk=x\x81\x20y\xB3\r\nj=\xB3\x5C\r\n") << QByteArray();
    // A4 opens a two-byte character in 950, but the file ends before the second byte.
    QTest::newRow("950: a lead byte at the end of the file")
        << QByteArray("[A]\nj=\xB3\x5C\nk=\xA4") << QByteArray();
    // The BOM settles the encoding, so the E9 is a broken byte in a UTF-8 file and not a reason to
    // turn to the code page.
    QTest::newRow("UTF-8 with BOM: invalid bytes")
        << QByteArray("\xEF\xBB\xBF[A]\nk=caf\xE9\n") << QByteArray();
    QTest::newRow("932: bytes no character stands for")
        << QByteArray("[A]\nk=\x80\xA0\xFD\n") << QByteArray("932");
}

// An untouched value survives saves byte for byte, even where no converter
// reads its bytes; nothing writes U+FFFD in their place.
void TestIniFile::textAsReadKeepsItsBytes()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, codePage);
    m_codePage->set(codePage);
    QVERIFY(writeBytes(m_path, content));
    const QString asRead = IniFile::readString("A", "k", "dflt", 200, m_path);
    // Makes sure that the key was found; otherwise the test would save the default and prove
    // nothing about the bytes.
    QVERIFY(asRead != "dflt");
    // Twice in one batch: the second entry meets the result of the first and must find the text
    // unchanged as well.
    IniFile::writeStrings(m_path, {{"A", "k", asRead}, {"A", "k", asRead}});
    QCOMPARE(readBytes(m_path), content);
    // A converter may give some other character for such bytes; only a text that holds U+FFFD has
    // to be refused.
    if (asRead.contains(QChar::ReplacementCharacter)) {
        // An edit of such a text would write U+FFFD: refused, file unchanged.
        QVERIFY(refusalOf(m_path, {{"A", "k", asRead + "!"}}).contains("bytes that could not be read"));
        QCOMPARE(readBytes(m_path), content);
    }
}

void TestIniFile::textTheEncodingCannotHoldIsRefused_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("codePage");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("cause");
    // B3 cannot start a UTF-8 character, so this file is read in the code page, 950 by default.
    const QByteArray big5("[Screen]\r\ncaption1=\xB3\x5C\r\n\x1A");
    // The emoji takes two UTF-16 units, and the message must quote both, not half of the pair.
    QTest::newRow("emoji into a 950 file")
        << big5 << QByteArray() << QStringLiteral("Gold \U0001F600")
        << QStringLiteral("caption2 in [Screen] holds \"\U0001F600\", which code page 950 cannot store");
    QTest::newRow("Latin-1 letter into a 950 file")
        << big5 << QByteArray() << QStringLiteral("Caf\u00E9")
        << QStringLiteral("\"\u00E9\", which code page 950 cannot store");
    QTest::newRow("Chinese into a 1252 file")
        << QByteArray("[Screen]\ncaption1=Caf\xE9\n") << QByteArray("1252") << QStringLiteral("\u8A31")
        << QStringLiteral("which code page 1252 cannot store");
    // UTF-8 could store U+FFFD; it is refused all the same, because it stands for bytes lost in
    // reading.
    QTest::newRow("U+FFFD into a UTF-8 file")
        << QByteArray("[Screen]\n") << QByteArray() << QStringLiteral("a\uFFFD")
        << QStringLiteral("which stands for bytes that could not be read");
}

void TestIniFile::textTheEncodingCannotHoldIsRefused()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, codePage);
    QFETCH(QString, value);
    QFETCH(QString, cause);
    m_codePage->set(codePage);
    QVERIFY(writeBytes(m_path, content));
    // The first entry alone could be written: the refusal takes the whole batch.
    const QString message = refusalOf(m_path, {{"Screen", "caption1", "x"}, {"Screen", "caption2", value}});
    // The message has to name the file, key and section at fault: caption2, not the harmless
    // caption1 before it.
    QVERIFY2(message.startsWith("Cannot save " + m_path + ": the text of caption2 in [Screen]"),
             qPrintable(message.toUtf8().toHex(' ')));
    QVERIFY2(message.contains(cause), qPrintable(message));
    QCOMPARE(readBytes(m_path), content);
    // writeString() reports the same refusal as false, where writeStrings() throws.
    QVERIFY(!IniFile::writeString("Screen", "caption2", value, m_path));
    QCOMPARE(readBytes(m_path), content);
}

// One replacement of the file holds what single writes would leave, one after
// the other, whatever the file's encoding and line ends.
void TestIniFile::batchWritesLikeSingleWrites()
{
    // The order matters: "send"/"port" names the same key as "Send"/"PORT", so in the file that
    // starts with PORT=0 the value goes to 3 and then to 1. The rest covers an empty value, a
    // character beyond ASCII and a section that is in none of the files.
    const QList<IniFile::Entry> entries = {
        {"SYSTEM", "PHONE_NUMBER", ""},
        {"Send", "PORT", "3"},
        {"Screen", "caption1", QStringLiteral("\u529F")},
        {"Screen", "caption2", "Gold"},
        {"send", "port", "1"},
        {"New", "k", "v"},
    };
    // The null QByteArray stands for no file at all, and isNull() below tells it from an empty
    // one. The others are 950 with CR LF and a closing ^Z, CR alone, and UTF-8 with a BOM.
    const QByteArray fixtures[] = {
        QByteArray(),
        QByteArray("; hand-made\r\n[Screen]\r\ncaption2=\xB3\x5C\r\n[Send]\r\nSPEED=6\x1A"),
        QByteArray("[Send]\rPORT=0\r"),
        QByteArray("\xEF\xBB\xBF[SYSTEM]\nPHONE_NUMBER=1\n"),
    };
    const QString single = m_dir.filePath("single.ini");
    for (const QByteArray& fixture : fixtures) {
        // Both files still hold the result of the fixture before; the null fixture writes nothing,
        // so they have to go first.
        QFile::remove(m_path);
        QFile::remove(single);
        if (!fixture.isNull()) {
            QVERIFY(writeBytes(m_path, fixture));
            QVERIFY(writeBytes(single, fixture));
        }
        IniFile::writeStrings(m_path, entries);
        for (const IniFile::Entry& entry : entries)
            QVERIFY(IniFile::writeString(entry.section, entry.key, entry.value, single));
        QCOMPARE(readBytes(m_path), readBytes(single));
    }
    // cleanup() knows only m_path, so the second file and its lock are removed here.
    QFile::remove(single);
    QFile::remove(single + ".lock");
}

// Another program holding the lock keeps our write waiting; once it lets go,
// our write reads the file anew, so the other program's change survives.
void TestIniFile::writeWaitsForTheLock()
{
    QVERIFY(writeBytes(m_path, "[A]\nk=1\n"));
    // The lock is a file beside the data: each save puts a new file in the data file's place, and
    // a lock on the old one would no longer hold anyone back.
    const QString lockPath = m_path + ".lock";
    const int lockFd = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT, 0644);
    QVERIFY(lockFd >= 0);
    // flock() locks belong to the open file, not to the process, so a writer in a thread that
    // opens the lock file itself has to wait just like another program.
    QCOMPARE(::flock(lockFd, LOCK_EX), 0);
    struct stat lockInfo { };
    // The inode is how someoneWaitsForLock() finds this lock in /proc/locks.
    QCOMPARE(::fstat(lockFd, &lockInfo), 0);

    std::atomic<bool> done = false;
    std::thread writer([&] {
        IniFile::writeString("A", "k", "2", m_path);
        done = true;
    });
    // Ends as soon as the writer is seen waiting, or has finished without waiting, or after 10 s.
    const bool waited = QTest::qWaitFor([&] { return someoneWaitsForLock(lockInfo.st_ino) || done; }, 10000);
    // Taken while the lock is still held; after the release done becomes true in any case and
    // tells nothing.
    const bool writtenEarly = done;
    // Put in place before the lock is released. A writer that had read the file before it got the
    // lock would save its old copy and lose [Other].
    QVERIFY(writeBytes(m_path, "[A]\nk=1\n[Other]\nx=2\n")); // the other program's change
    ::close(lockFd);
    writer.join();

    // waited is also true when the writer ran past the lock and set done, so writtenEarly must
    // rule that out; false means the 10 s ran out.
    QVERIFY(waited && !writtenEarly);
    QCOMPARE(readBytes(m_path), QByteArray("[A]\nk=2\n[Other]\nx=2\n"));
    QFile::remove(lockPath);
}

void TestIniFile::readOnlyFileStaysUnchanged()
{
    const QByteArray before("[A]\nk=1\n");
    QVERIFY(writeBytes(m_path, before));
    QVERIFY(setMode(m_path, 0444));
    // A rename needs write permission on the folder only and could replace a 0444 file, so this
    // refusal has to come from a check of the file itself.
    QCOMPARE(refusalOf(m_path, {{"A", "k", "2"}}), "Cannot save " + m_path + ": the file is read-only");
    QVERIFY(!IniFile::writeString("A", "new", "2", m_path));
    QCOMPARE(readBytes(m_path), before);
    QCOMPARE(modeOf(m_path), mode_t(0444));
}

void TestIniFile::readOnlyDirectoryLeavesFileUnchanged()
{
    const QString folder = m_dir.filePath("locked");
    const QString path = folder + "/test.ini";
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(writeBytes(path, "[A]\nk=1\n"));
    // In a 0555 folder neither a lock file nor a temporary file can be created.
    QVERIFY(setMode(folder, 0555));
    const QString message = refusalOf(path, {{"A", "k", "2"}});
    // Listed before anything else touches the folder; Hidden makes temporary files with a leading
    // dot show up too.
    const QStringList entries = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    // Restored before the checks, since a failed one returns at once and would leave a folder that
    // the temporary directory cannot empty.
    setMode(folder, 0755);
    QCOMPARE(message, "Cannot save " + path + ": the folder " + folder + " is read-only");
    QCOMPARE(readBytes(path), QByteArray("[A]\nk=1\n"));
    QCOMPARE(entries, QStringList{"test.ini"});
}

// In a folder of its own: the listing must not see what other test functions
// leave in the shared one. The new name is on disk only once its folder is.
void TestIniFile::writeReplacesFileThroughRename()
{
    QTemporaryDir folder;
    const QString path = folder.filePath("test.ini");
    QVERIFY(writeBytes(path, "[A]\nk=1\n"));
    // Kept to show that the name leads to another file afterwards. While both files exist, the new
    // one cannot have the old one's inode number.
    const ino_t before = statOf(path).st_ino;
    // Has to exist before the write it observes.
    const SyncWatch watch;
    QVERIFY(IniFile::writeString("A", "k", "2", path));
    QVERIFY2(watch.unsyncedRename().isEmpty(), qPrintable(watch.unsyncedRename()));
    QVERIFY(statOf(path).st_ino != before);
    // The lock file stays after a save and no temporary file does. Deleting the lock could let two
    // programs hold locks on different files of the same name.
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden),
             (QStringList{"test.ini", "test.ini.lock"}));
}

void TestIniFile::symlinkIsWrittenAtItsTargetKeepingPermissions()
{
    const QString target = m_dir.filePath("real.ini");
    QVERIFY(writeBytes(target, "[A]\nk=1\n"));
    // Not the usual 0644, so a replacement made with default permissions would be noticed.
    QVERIFY(setMode(target, 0640));
    QVERIFY(QFile::link("real.ini", m_path)); // relative link, resolved against its folder

    QVERIFY(IniFile::writeString("A", "k", "2", m_path));
    // A rename onto the link's own path would put a regular file in its place and leave real.ini
    // with the old text.
    QVERIFY(QFileInfo(m_path).isSymLink());
    QCOMPARE(readBytes(target), QByteArray("[A]\nk=2\n"));
    QCOMPARE(modeOf(target), mode_t(0640));
    // cleanup() removes the link alone, so the target is removed here.
    QFile::remove(target);
}

void TestIniFile::worksInLongDirectory()
{
    // Each name has 150 characters, within the usual limit of 255 for one name, while together
    // they take the path past 300: a fixed buffer of 260 characters would cut it.
    const QString folder = m_dir.filePath(QString(150, 'd') + "/" + QString(150, 'e'));
    QVERIFY(folder.size() > 300);
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + "/ZARN.INI";
    QVERIFY(IniFile::writeString("Send", "PORT", "3", path));
    // Read back in another case, and with a default unlike the written value, so a file that was
    // not found would show.
    QCOMPARE(IniFile::readString("send", "port", "0", 200, path), QString("3"));
}

// Runs on QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestIniFile)
#include "tst_inifile.moc"

#include "inifile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "filebytes.h"

#include <sys/stat.h>

namespace {

struct stat statOf(const QString& path)
{
    struct stat info {};
    ::stat(QFile::encodeName(path).constData(), &info);
    return info;
}

mode_t modeOf(const QString& path) { return statOf(path).st_mode & 07777; }

bool setMode(const QString& path, mode_t mode) { return ::chmod(QFile::encodeName(path).constData(), mode) == 0; }

} // namespace

class TestIniFile : public QObject {
    Q_OBJECT

private slots:
    void init() { QVERIFY(m_dir.isValid()); m_path = m_dir.filePath("test.ini"); }
    void cleanup() { QFile::remove(m_path); }

    void readsValue_data();
    void readsValue();
    void missingFileGivesDefault();

    void writesInPlace_data();
    void writesInPlace();
    void writeCreatesMissingFile();
    void lineBreaksInWrittenTextAreNeutralised();

    void readOnlyFileStaysUnchanged();
    void readOnlyDirectoryLeavesFileUnchanged();
    void writeReplacesFileThroughRename();
    void symlinkIsWrittenAtItsTargetKeepingPermissions();
    void worksInLongDirectory();

private:
    QTemporaryDir m_dir;
    QString m_path;
};

void TestIniFile::readsValue_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("bufferSize");
    QTest::addColumn<QString>("expected");

    const QByteArray long250(250, 'a');
    QTest::newRow("last line cut after its CR") << QByteArray("[Send]\nPORT=2\r") << "Send" << "PORT" << 200 << "2";
    QTest::newRow("several CRs before the LF") << QByteArray("[A]\nk=8\r\r\nx=1\n") << "A" << "k" << 200 << "8";
    QTest::newRow("section and key in any case") << QByteArray("[SeNd]\nport=2\n") << "SEND" << "Port" << 200 << "2";
    QTest::newRow("blanks and tabs around key and value") << QByteArray("[S]\n \t key \t=\t  v a  \t\n") << "S" << "key" << 200 << "v a";
    QTest::newRow("blanks around section name") << QByteArray("  [ S ]  \nk=v") << "S" << "k" << 200 << "v";
    QTest::newRow("double quotes removed") << QByteArray("[S]\nk= \"a b \" \n") << "S" << "k" << 200 << "a b ";
    QTest::newRow("single quotes removed") << QByteArray("[S]\nk='x'\n") << "S" << "k" << 200 << "x";
    QTest::newRow("only one pair removed") << QByteArray("[S]\nk=\"\"x\"\"\n") << "S" << "k" << 200 << "\"x\"";
    QTest::newRow("unmatched quotes stay") << QByteArray("[S]\nk=\"x'\n") << "S" << "k" << 200 << "\"x'";
    QTest::newRow("lone quote stays") << QByteArray("[S]\nk=\"\n") << "S" << "k" << 200 << "\"";
    QTest::newRow("empty value is not the default") << QByteArray("[S]\nk=\n") << "S" << "k" << 200 << "";
    QTest::newRow("value keeps its equals signs") << QByteArray("[S]\nk=a=b\n") << "S" << "k" << 200 << "a=b";
    QTest::newRow("first of two equal keys") << QByteArray("[S]\nk=1\nK=2\n") << "S" << "k" << 200 << "1";
    QTest::newRow("key of the next section not taken") << QByteArray("[A]\n[B]\nk=1\n") << "A" << "k" << 200 << "dflt";
    QTest::newRow("key before any section ignored") << QByteArray("k=1\n[S]\n") << "S" << "k" << 200 << "dflt";
    QTest::newRow("commented key ignored") << QByteArray("[S]\n;k=1\n# k=2\n") << "S" << "k" << 200 << "dflt";
    QTest::newRow("missing section") << QByteArray("[T]\nk=1\n") << "S" << "k" << 200 << "dflt";
    QTest::newRow("CR LF line ends") << QByteArray("[S]\r\nk=v\r\nj=w\r\n") << "S" << "k" << 200 << "v";
    QTest::newRow("UTF-8 BOM before first section") << QByteArray("\xEF\xBB\xBF[S]\nk=v\n") << "S" << "k" << 200 << "v";
    QTest::newRow("UTF-8 value") << QByteArray("[S]\nk=caf\xC3\xA9\n") << "S" << "k" << 200 << QString::fromUtf8("caf\xC3\xA9");
    QTest::newRow("long value cut to 199") << "[S]\nk=" + long250 + "\n" << "S" << "k" << 200 << QString(199, 'a');
    QTest::newRow("default cut to bufferSize - 1") << QByteArray("") << "S" << "k" << 3 << "df";
}

void TestIniFile::readsValue()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(int, bufferSize);
    QFETCH(QString, expected);
    QVERIFY(writeBytes(m_path, content));
    QCOMPARE(IniFile::readString(section, key, "dflt", bufferSize, m_path), expected);
}

void TestIniFile::missingFileGivesDefault()
{
    QCOMPARE(IniFile::readString("S", "k", "Caption 1", 200, m_path), QString("Caption 1"));
    // As the Windows service does, the default loses its trailing blanks.
    QCOMPARE(IniFile::readString("S", "k", "x  ", 200, m_path), QString("x"));
    QVERIFY(!QFile::exists(m_path));
}

void TestIniFile::writesInPlace_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("after");

    QTest::newRow("value replaced, other bytes kept")
        << QByteArray("\xEF\xBB\xBF; head \xE9\r\n[A]\r\n  K = old \r\nother=\xE9\xFF\r\n\r\n[B]\r\nk=b")
        << "a" << "k" << "new"
        << QByteArray("\xEF\xBB\xBF; head \xE9\r\n[A]\r\n  K = new\r\nother=\xE9\xFF\r\n\r\n[B]\r\nk=b");
    QTest::newRow("value replaced on last line without line end")
        << QByteArray("[A]\nk=1") << "A" << "k" << "22" << QByteArray("[A]\nk=22");
    QTest::newRow("UTF-8 value written as UTF-8")
        << QByteArray("[A]\nk=1\n") << "A" << "k" << QString::fromUtf8("\xC3\xA9") << QByteArray("[A]\nk=\xC3\xA9\n");
    QTest::newRow("new key after last key, before blank lines and next comment")
        << QByteArray("[A]\nx=1\n; note\ny=2\n\n; about B\n[B]\nk=3\n") << "A" << "k" << "v"
        << QByteArray("[A]\nx=1\n; note\ny=2\nk=v\n\n; about B\n[B]\nk=3\n");
    QTest::newRow("new key in section without keys")
        << QByteArray("[A]\n\n[B]\n") << "A" << "k" << "v" << QByteArray("[A]\nk=v\n\n[B]\n");
    QTest::newRow("new key after last line without line end")
        << QByteArray("[A]\nx=1") << "A" << "k" << "v" << QByteArray("[A]\nx=1\nk=v");
    QTest::newRow("new key uses the file's CR LF")
        << QByteArray("[A]\r\nx=1\r\n") << "A" << "k" << "v" << QByteArray("[A]\r\nx=1\r\nk=v\r\n");
    QTest::newRow("new section after a blank line")
        << QByteArray("[A]\nx=1\n") << "B" << "k" << "v" << QByteArray("[A]\nx=1\n\n[B]\nk=v\n");
    QTest::newRow("new section when file ends blank")
        << QByteArray("[A]\nx=1\n\n") << "B" << "k" << "v" << QByteArray("[A]\nx=1\n\n[B]\nk=v\n");
    QTest::newRow("new section when file lacks final line end")
        << QByteArray("[A]\r\nx=1") << "B" << "k" << "v" << QByteArray("[A]\r\nx=1\r\n\r\n[B]\r\nk=v\r\n");
    QTest::newRow("new section after a last line cut after its CR")
        << QByteArray("[Send]\nPORT=2\r") << "Screen" << "mask1" << "8"
        << QByteArray("[Send]\nPORT=2\r\n\n[Screen]\nmask1=8\n");
    QTest::newRow("new section after a last line cut after its CR, file in CR LF")
        << QByteArray("[A]\r\nk=8\r") << "B" << "k" << "v"
        << QByteArray("[A]\r\nk=8\r\r\n\r\n[B]\r\nk=v\r\n");
    QTest::newRow("new key after a last key line cut after its CR")
        << QByteArray("[A]\r\nx=8\r") << "A" << "k" << "v" << QByteArray("[A]\r\nx=8\r\r\nk=v");
    QTest::newRow("new section in empty file")
        << QByteArray("") << "B" << "k" << "" << QByteArray("[B]\nk=\n");
    QTest::newRow("new section after BOM only")
        << QByteArray("\xEF\xBB\xBF") << "B" << "k" << "v" << QByteArray("\xEF\xBB\xBF[B]\nk=v\n");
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
    QCOMPARE(IniFile::readString(section, key, "dflt", 200, m_path), value);
}

void TestIniFile::writeCreatesMissingFile()
{
    QVERIFY(IniFile::writeString("Send", "PORT", "0", m_path));
    QVERIFY(IniFile::writeString("Send", "SPEED", "6", m_path));
    QCOMPARE(readBytes(m_path), QByteArray("[Send]\nPORT=0\nSPEED=6\n"));
}

void TestIniFile::lineBreaksInWrittenTextAreNeutralised()
{
    QVERIFY(writeBytes(m_path, "[A]\nk=1\n[Evil]\nx=0\n"));
    QVERIFY(IniFile::writeString("A", "k", "8\n[Evil]\r\nx=1", m_path));
    QVERIFY(IniFile::writeString("A", "k2", QString::fromUtf8("a\0b", 3), m_path));
    QVERIFY(IniFile::writeString("A\n", "x\n[Evil]", "2", m_path));
    QCOMPARE(readBytes(m_path), QByteArray("[A]\nk=8 [Evil]  x=1\nk2=a b\nx [Evil]=2\n[Evil]\nx=0\n"));
    QCOMPARE(IniFile::readString("Evil", "x", "dflt", 200, m_path), QString("0"));
}

void TestIniFile::readOnlyFileStaysUnchanged()
{
    const QByteArray before("[A]\nk=1\n");
    QVERIFY(writeBytes(m_path, before));
    QVERIFY(setMode(m_path, 0444));
    QVERIFY(!IniFile::writeString("A", "k", "2", m_path));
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
    QVERIFY(setMode(folder, 0555));
    const bool written = IniFile::writeString("A", "k", "2", path);
    const QStringList entries = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    setMode(folder, 0755);
    QVERIFY(!written);
    QCOMPARE(readBytes(path), QByteArray("[A]\nk=1\n"));
    QCOMPARE(entries, QStringList{"test.ini"});
}

// In a folder of its own: the listing must not see what other test functions
// leave in the shared one.
void TestIniFile::writeReplacesFileThroughRename()
{
    QTemporaryDir folder;
    const QString path = folder.filePath("test.ini");
    QVERIFY(writeBytes(path, "[A]\nk=1\n"));
    const ino_t before = statOf(path).st_ino;
    QVERIFY(IniFile::writeString("A", "k", "2", path));
    QVERIFY(statOf(path).st_ino != before);
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"test.ini"});
}

void TestIniFile::symlinkIsWrittenAtItsTargetKeepingPermissions()
{
    const QString target = m_dir.filePath("real.ini");
    QVERIFY(writeBytes(target, "[A]\nk=1\n"));
    QVERIFY(setMode(target, 0640));
    QVERIFY(QFile::link("real.ini", m_path)); // relative link, resolved against its folder

    QVERIFY(IniFile::writeString("A", "k", "2", m_path));
    QVERIFY(QFileInfo(m_path).isSymLink());
    QCOMPARE(readBytes(target), QByteArray("[A]\nk=2\n"));
    QCOMPARE(modeOf(target), mode_t(0640));
    QFile::remove(target);
}

void TestIniFile::worksInLongDirectory()
{
    const QString folder = m_dir.filePath(QString(150, 'd') + "/" + QString(150, 'e'));
    QVERIFY(folder.size() > 300);
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + "/ZARN.INI";
    QVERIFY(IniFile::writeString("Send", "PORT", "3", path));
    QCOMPARE(IniFile::readString("send", "port", "0", 200, path), QString("3"));
}

QTEST_GUILESS_MAIN(TestIniFile)
#include "tst_inifile.moc"

/*
 * Pins down the text helpers of Utility: trimming, joining paths, reading and writing INI entries,
 * and formatting date and time. Most cases are table rows that a test function fetches and
 * compares, while the INI test writes a real file in a temporary folder and looks at it both raw
 * and through the reader. The path test changes the working directory of the whole process, so it
 * has to put it back before it can fail.
 */
#include "utility.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestUtility : public QObject {
    Q_OBJECT

private slots:
    void rtrimDropsTrailingBlanksOnly_data();
    void rtrimDropsTrailingBlanksOnly();
    void joinPath_data();
    void joinPath();
    void iniTextsPassThroughTwoHundredCharacterBuffers();
    void clockTexts_data();
    void clockTexts();
};

void TestUtility::rtrimDropsTrailingBlanksOnly_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("trailing blanks") << "abc  "
                                     << "abc";
    QTest::newRow("leading and inner blanks stay") << " a b "
                                                   << " a b";
    QTest::newRow("tab stays") << "a\t"
                               << "a\t";
    // Only the space character counts as a blank: trimming stops at the tab and never reaches the
    // space before it.
    QTest::newRow("blank before tab stays") << "a \t"
                                            << "a \t";
    QTest::newRow("blanks only") << "   "
                                 << "";
    QTest::newRow("empty") << ""
                           << "";
}

void TestUtility::rtrimDropsTrailingBlanksOnly()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(Utility::RTrim(text), expected);
}

void TestUtility::joinPath_data()
{
    QTest::addColumn<QString>("directory");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain directory") << "/etc/balo"
                                     << "ZARN.INI"
                                     << "/etc/balo/ZARN.INI";
    QTest::newRow("root") << "/"
                          << "ZARN.INI"
                          << "/ZARN.INI";
    QTest::newRow("directory with trailing slash") << "/etc/"
                                                   << "ZARN.INI"
                                                   << "/etc/ZARN.INI";
    QTest::newRow("trailing blanks dropped") << "/etc/balo   "
                                             << "ZARN.INI"
                                             << "/etc/balo/ZARN.INI";
    // The <cwd> mark stands for a folder known only at run time; joinPath() replaces it before
    // comparing.
    QTest::newRow("empty means current directory") << ""
                                                   << "ZARN.INI"
                                                   << "<cwd>/ZARN.INI";
    QTest::newRow("blanks mean current directory") << "   "
                                                   << "ZARN.INI"
                                                   << "<cwd>/ZARN.INI";
    // Slashes are not merged: /etc gets its separator and the name keeps its own, which gives two
    // in a row.
    QTest::newRow("leading slash of name kept") << "/etc"
                                                << "/ZARN.INI"
                                                << "/etc//ZARN.INI";
}

void TestUtility::joinPath()
{
    QFETCH(QString, directory);
    QFETCH(QString, fileName);
    QFETCH(QString, expected);
    QTemporaryDir cwd;
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(cwd.path()));
    const QString joined = Utility::JoinPath(directory, fileName);
    // Restored before the comparison, since a failing QCOMPARE returns at once and would leave
    // later tests in a folder that is deleted with cwd.
    QDir::setCurrent(before);
    // The canonical path is used because the current directory is reported with symbolic links
    // resolved, and the temporary folder may be reached through one.
    QCOMPARE(joined, expected.replace("<cwd>", QDir(cwd.path()).canonicalPath()));
}

void TestUtility::iniTextsPassThroughTwoHundredCharacterBuffers()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("ZARN.INI");
    // 207 characters, of which the file is expected to hold the first 200.
    const QString longKey = QString(200, 'k') + "IGNORED";
    const QString value = QString(250, 'v');

    QVERIFY(Utility::WriteIniString("Screen", longKey, value, path));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The raw file shows the limit for writing: 200 of the 250 value characters are stored.
    QCOMPARE(file.readAll(), "[Screen]\n" + QByteArray(200, 'k') + "=" + QByteArray(200, 'v') + "\n");

    // Reading returns one character less than was stored, 199. The uncut key still finds the
    // entry, so the lookup has to cut it the same way.
    QCOMPARE(Utility::ReadIniString("Screen", longKey, "", path), QString(199, 'v'));
    // The default text passes through the same limit as a stored value, so 250 becomes 199.
    QCOMPARE(Utility::ReadIniString("Screen", "missing", QString(250, 'd'), path), QString(199, 'd'));

    // A cut never leaves half of a character outside the Basic Multilingual
    // Plane, which no encoding could store.
    const QString emoji = QStringLiteral("\U0001F600");
    // 199 letters and the two UTF-16 units of the emoji make 201, so a cut at 200 would split the
    // pair.
    QVERIFY(Utility::WriteIniString("Screen", "k", QString(199, 'e') + emoji, path));
    QCOMPARE(Utility::ReadIniString("Screen", "k", "", path), QString(199, 'e'));
    // These 200 units fit when written, but the limit of 199 for reading falls inside the pair;
    // the whole emoji goes and 198 letters remain.
    QVERIFY(Utility::WriteIniString("Screen", "k", QString(198, 'e') + emoji, path));
    QCOMPARE(Utility::ReadIniString("Screen", "k", "", path), QString(198, 'e'));
}

void TestUtility::clockTexts_data()
{
    QTest::addColumn<QDateTime>("when");
    QTest::addColumn<QString>("date");
    QTest::addColumn<QString>("time");
    // Seconds are dropped, not rounded: 07:05:59 gives 07:05.
    QTest::newRow("zero padded") << QDateTime(QDate(2001, 3, 9), QTime(7, 5, 59)) << "2001/03/09"
                                 << "07:05";
    QTest::newRow("midnight") << QDateTime(QDate(2024, 12, 31), QTime(0, 0)) << "2024/12/31"
                              << "00:00";
    QTest::newRow("short year") << QDateTime(QDate(999, 1, 1), QTime(23, 59)) << "0999/01/01"
                                << "23:59";
}

void TestUtility::clockTexts()
{
    QFETCH(QDateTime, when);
    QFETCH(QString, date);
    QFETCH(QString, time);
    QCOMPARE(Utility::CurrentDateText(when), date);
    QCOMPARE(Utility::CurrentTimeText(when), time);
}

QTEST_GUILESS_MAIN(TestUtility)
#include "tst_utility.moc"

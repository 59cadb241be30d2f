/*
 * Checks where ProgramStarter finds a program and that it starts it. Each test lays out small
 * scripts in a temporary folder, builds a starter from a launcher folder and a list of search
 * folders, and then compares the located path or the log the scripts write. Starting is
 * asynchronous, so a log is polled instead of read once. The test that replaces PATH and the
 * working directory relies on a guard object to restore them.
 */
#include "programstarter.h"
#include "standins.h"

#include <QTest>

// Builds a search folder from entries such as "first:ZARN" (a stand-in program),
// "first:ZARN/" (a directory under that name) or "first:ZARN-" (a stand-in
// without execute permission).
static void lay(const StandIns& standIns, const QString& entry)
{
    const QString dir = standIns.root() + u'/' + entry.section(u':', 0, 0);
    QString name = entry.section(u':', 1);
    QDir().mkpath(dir);
    if (name.endsWith(u'/')) {
        QDir(dir).mkpath(name);
        return;
    }
    const bool executable = !name.endsWith(u'-');
    // Removes every hyphen and not just the last, so a program name in an entry cannot contain
    // one.
    name.remove(u'-');
    standIns.add(name, name, dir, executable);
}

// Restores the working directory and PATH that a test changes.
class ProcessSurroundings {
public:
    // Both values are taken on construction and put back by the destructor, which also runs when a
    // failing check returns early from the test.
    ProcessSurroundings() : m_dir(QDir::currentPath()), m_path(qgetenv("PATH")) { }
    ~ProcessSurroundings()
    {
        QDir::setCurrent(m_dir);
        qputenv("PATH", m_path);
    }

private:
    QString m_dir;
    QByteArray m_path;
};

class TestProgramStarter : public QObject {
    Q_OBJECT
private slots:
    // "own" is the launcher's folder, "first" and "second" the PATH folders.
    void locatesInSearchOrder_data()
    {
        QTest::addColumn<QStringList>("layout");
        QTest::addColumn<QString>("expected");
        QTest::newRow("own folder before PATH") << QStringList{"own:ZARN", "first:ZARN"} << "own/ZARN";
        QTest::newRow("own folder, lower case, before PATH")
            << QStringList{"own:zarn", "first:ZARN"} << "own/zarn";
        QTest::newRow("own folder, exact before lower case")
            << QStringList{"own:zarn", "own:ZARN"} << "own/ZARN";
        QTest::newRow("first directory wins") << QStringList{"first:ZARN", "second:ZARN"} << "first/ZARN";
        QTest::newRow("later directory") << QStringList{"second:ZARN"} << "second/ZARN";
        QTest::newRow("directory under the name skipped")
            << QStringList{"own:ZARN/", "first:ZARN/", "second:ZARN"} << "second/ZARN";
        QTest::newRow("non-executable file skipped")
            << QStringList{"own:ZARN-", "first:ZARN-", "second:ZARN"} << "second/ZARN";
        QTest::newRow("lower-case fallback") << QStringList{"second:zarn"} << "second/zarn";
        // On PATH the exact spelling is tried in all folders before lower case is tried in any:
        // second/ZARN beats first/zarn. The launcher's own folder is different, as own/zarn beats
        // first/ZARN above.
        QTest::newRow("exact name anywhere on PATH before lower case")
            << QStringList{"first:zarn", "second:ZARN"} << "second/ZARN";
        // The program in elsewhere is usable but its folder is not searched, so finding it would
        // be an error.
        QTest::newRow("nothing usable")
            << QStringList{"own:zarn-", "first:ZARN/", "second:zarn-", "elsewhere:ZARN"} << "";
    }
    void locatesInSearchOrder()
    {
        QFETCH(QStringList, layout);
        QFETCH(QString, expected);
        StandIns standIns;
        for (const QString& entry : layout)
            lay(standIns, entry);
        // The folders are passed whether or not the row created them, so the search also has to
        // get past missing ones; "later directory" creates only second.
        const ProgramStarter starter(standIns.root() + "/own",
                                     {standIns.root() + "/first", standIns.root() + "/second"});

        const QString found = starter.locate("ZARN");

        QCOMPARE(found, expected.isEmpty() ? QString() : standIns.root() + u'/' + expected);
    }

    // An empty or relative PATH entry would mean the folder one stands in.
    void pathIsSearchedButNeverTheCurrentDirectory()
    {
        ProcessSurroundings restore;
        StandIns standIns;
        standIns.add("PLIVO");
        lay(standIns, "here:ZARN");
        lay(standIns, "here/bin:ZARN");
        QVERIFY(QDir::setCurrent(standIns.root() + "/here"));
        // Split at the colons this gives an empty entry, ".", "bin", another empty one, the
        // absolute folder and a last empty one. ZARN lies in both here and here/bin, so following
        // any relative or empty entry would find it.
        qputenv("PATH", QStringLiteral(":.:bin::%1:").arg(standIns.binDir()).toLocal8Bit());

        const ProgramStarter starter = ProgramStarter::forThisProgram();

        QCOMPARE(starter.ownDir(), QCoreApplication::applicationDirPath());
        // Shows that PATH was read at all, without which the empty result for ZARN would prove
        // nothing.
        QCOMPARE(starter.locate("PLIVO"), standIns.binDir() + "/PLIVO");
        QCOMPARE(starter.locate("ZARN"), QString());
    }

    void startsEachTimeWithoutArguments()
    {
        StandIns standIns;
        standIns.add("PLIVO");
        const ProgramStarter starter(standIns.binDir(), {});

        QVERIFY(starter.start("PLIVO"));
        QVERIFY(starter.start("PLIVO"));

        // start() can return before the scripts have written, hence the wait. An argument would
        // appear after the name in its line and break the comparison.
        QTRY_COMPARE_WITH_TIMEOUT(standIns.log(), (QStringList{"PLIVO", "PLIVO"}), 10000);
    }

    void missingProgramIsNotStarted()
    {
        StandIns standIns;
        // The file exists but may not be executed, which has to count as missing.
        lay(standIns, "bin:ZARN-");
        const ProgramStarter starter(standIns.binDir(), {});
        QVERIFY(!starter.start("ZARN"));
        QVERIFY(!ProgramStarter({}, {}).start("sh")); // no directories: not even PATH
    }
};

QTEST_GUILESS_MAIN(TestProgramStarter)
#include "tst_launcher_starter.moc"

// Price guards: the file's every bad line refused by name and number, the most
// particular section winning, and the checks at their edges.

#include "guards.h"

#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

namespace {

const QDateTime kShown(QDate(2026, 12, 16), QTime(6, 0), QTimeZone(3600));

// The text goes in with its padding, so Guards::check has to find the number in "1.0     " by
// itself.
SignMemory::Remembered lastShown(const QString& text)
{
    return {text, SignMemory::Source::Verify, kShown};
}

} // namespace

// Qt Test runs a slot once for each row of the slot with the same name and _data. Guards::parse
// goes on after a bad line and gathers its errors, so one row can hold many bad lines and compare
// the whole list.
class TestGuards : public QObject {
    Q_OBJECT
private slots:
    void everyBadLineIsNamed_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("errors");
        QTest::newRow("good file, comments and blanks") << QByteArray(
            "# fuel\n; also a comment\n\n  [ north / 5 ]  \nline1.min=0.5\r\n line1.max = 9.999 \n"
            "[*/*]\nline6.maxchange = 12.5\n") << QStringList{};
        QTest::newRow("setting before a section")
            << QByteArray("line1.min = 1\n")
            << QStringList{"g.conf line 1: line1.min stands before any section [site/ID]"};
        QTest::newRow("bad sections")
            << QByteArray("[north]\n[north/100]\n[no rth/5]\n[a+b/1]\n[/5]\n[north/5]\n[north/05]\n")
            << QStringList{"g.conf line 1: \"[north]\" is not a section [site/ID] (a site name or *, an ID 0 "
                           "to 99 or *)",
                           "g.conf line 2: \"[north/100]\" is not a section [site/ID] (a site name or *, an "
                           "ID 0 to 99 or *)",
                           "g.conf line 3: \"[no rth/5]\" is not a section [site/ID] (a site name or *, an "
                           "ID 0 to 99 or *)",
                           "g.conf line 4: \"[a+b/1]\" is not a section [site/ID] (a site name or *, an ID 0 "
                           "to 99 or *)",
                           "g.conf line 5: \"[/5]\" is not a section [site/ID] (a site name or *, an ID 0 to "
                           "99 or *)",
                           "g.conf line 7: the section [north/5] appears a second time"};
        QTest::newRow("bad settings")
            << QByteArray(
                   "[*/5]\nline7.min = 1\nline1.low = 1\nline1.min 1\nline1.min = -1\nline1.max = 1e3\n"
                   "line1.maxchange = 0\nline2.min = 1\nline2.min = 2\nline3.min = \x1b[2J\n")
            << QStringList{"g.conf line 2: \"line7.min = 1\" is not a section, a comment or a setting "
                           "lineN.min, lineN.max "
                           "or lineN.maxchange = number (N 1 to 6)",
                           "g.conf line 3: \"line1.low = 1\" is not a section, a comment or a setting "
                           "lineN.min, lineN.max "
                           "or lineN.maxchange = number (N 1 to 6)",
                           "g.conf line 4: \"line1.min 1\" is not a section, a comment or a setting "
                           "lineN.min, lineN.max or "
                           "lineN.maxchange = number (N 1 to 6)",
                           "g.conf line 5: line1.min = \"-1\": a number such as 9.999 is needed",
                           "g.conf line 6: line1.max = \"1e3\": a number such as 9.999 is needed",
                           "g.conf line 7: line1.maxchange = \"0\": a per cent above 0 is needed",
                           "g.conf line 9: line2.min is set a second time in [*/5] (first in line 8)",
                           "g.conf line 10: line3.min = \"\\x1b[2J\": a number such as 9.999 is needed"};
        QTest::newRow("minimum above maximum")
            << QByteArray("[*/5]\nline2.max = 3\nline2.min = 5\n")
            << QStringList{"g.conf line 3: line2.min 5 is above line2.max 3 in [*/5]"};
    }
    void everyBadLineIsNamed()
    {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, errors);
        const Guards guards = Guards::parse(text, QStringLiteral("g.conf"));
        QCOMPARE(guards.errors(), errors);
    }

    void theMostParticularSectionCounts()
    {
        const Guards guards = Guards::parse("[*/*]\nline1.min = 1\nline1.max = 100\nline1.maxchange = 50\n"
                                            "[north/*]\nline1.max = 90\nline1.min = 3\n"
                                            "[*/5]\nline1.max = 80\nline1.min = 2\n"
                                            "[north/5]\nline1.max = 70\n",
                                            QStringLiteral("g.conf"));
        QVERIFY(guards.errors().isEmpty());
        const Guards::LineGuard north5 = guards.guardFor(QStringLiteral("north"), 5, 1);
        QCOMPARE(north5.max->text, QString("70"));
        QCOMPARE(north5.min->text, QString("2")); // a named sign before a whole site
        QCOMPARE(guards.guardFor(QStringLiteral("north"), 6, 1).min->text, QString("3"));
        QCOMPARE(north5.maxChange->section, QString("*/*"));
        QCOMPARE(guards.guardFor(QStringLiteral("south"), 5, 1).max->text, QString("80"));
        QCOMPARE(guards.guardFor(QStringLiteral("north"), 6, 1).max->text, QString("90"));
        QCOMPARE(guards.guardFor(QStringLiteral("south"), 6, 1).max->text, QString("100"));
        QCOMPARE(guards.guardFor(QString(), 5, 1).max->text, QString("80")); // no site: "*" sections only
        QVERIFY(guards.guardFor(QStringLiteral("north"), 5, 2).isEmpty());
    }

    // The rows are checked against a minimum of 0.5, a maximum of 9.999 and a largest change of 10
    // %. The limits themselves still pass.
    void checksAtTheEdges_data()
    {
        QTest::addColumn<QString>("fitted");
        QTest::addColumn<QString>("shown"); // empty: nothing known
        QTest::addColumn<bool>("passes");
        QTest::newRow("the minimum itself") << " 0.5"
                                            << "" << true;
        QTest::newRow("just below") << " 0.499"
                                    << "" << false;
        QTest::newRow("the maximum itself") << " 9.999"
                                            << "" << true;
        QTest::newRow("just above") << "10.0"
                                    << "" << false;
        // In binary floating point 1.1 - 1.0 comes out slightly above 0.1, so a plain comparison
        // of doubles would refuse this row.
        QTest::newRow("exactly 10 % up") << " 1.1"
                                         << "1.0     " << true;
        QTest::newRow("exactly 10 % down") << " 0.9"
                                           << "  1     " << true;
        QTest::newRow("a little more than 10 %") << " 1.101"
                                                 << "1.0     " << false;
        // Without a number there is no percentage to work out. The range still counts, and 5 lies
        // in it.
        QTest::newRow("last value no number: unchecked") << " 5"
                                                         << "ABC     " << true;
        // 0.5 is the minimum and would pass the range, so the refusal comes from the change: no
        // percentage of 0 covers a step away from it.
        QTest::newRow("any change from 0") << " 0.5"
                                           << "0       " << false;
        // A value without digits cannot be compared with the limits, and is refused instead of let
        // through.
        QTest::newRow("blank") << "    .  "
                               << "" << false;
        QTest::newRow("letters") << "ABC"
                                 << "" << false;
    }
    void checksAtTheEdges()
    {
        QFETCH(QString, fitted);
        QFETCH(QString, shown);
        QFETCH(bool, passes);
        const Guards guards = Guards::parse(
            "[*/*]\nline3.min = 0.5\nline3.max = 9.999\nline3.maxchange = 10\n", QStringLiteral("g"));
        // nullopt stands for a sign whose last value is not known; the change check then has
        // nothing to compare with.
        const std::optional<SignMemory::Remembered> last =
            shown.isEmpty() ? std::nullopt : std::optional(lastShown(shown));
        const QString refusal = guards.check(QStringLiteral("north"), 1, 3, fitted, last);
        QCOMPARE(refusal.isEmpty(), passes);
        if (!passes)
            QVERIFY2(refusal.startsWith("line 3: ") && refusal.contains("(guard line3."),
                     qPrintable(refusal));
        // Another line is not guarded at all.
        QVERIFY(guards.check(QStringLiteral("north"), 1, 2, fitted, last).isEmpty());
    }

    // Guards are optional, so no file means no limits. A path that is there but cannot be read
    // must not pass for that, or its limits would be lost unnoticed.
    void aMissingFileGuardsNothingAnUnreadableOneIsAnError()
    {
        const Guards none = Guards::load(QStringLiteral("/nonexistent/guards.conf"));
        QVERIFY(none.isEmpty());
        QVERIFY(none.errors().isEmpty());
        QTemporaryDir dir;
        const Guards folder = Guards::load(dir.path()); // a folder cannot be read as a file
        QCOMPARE(folder.errors().size(), 1);
        QVERIFY2(folder.errors().first().startsWith(dir.path() + ": cannot be read"),
                 qPrintable(folder.errors().first()));
    }
};

// The moc file has to follow the class, since Q_OBJECT stands in a .cpp file and the generated
// code needs the full definition.
QTEST_GUILESS_MAIN(TestGuards)
#include "tst_guards.moc"

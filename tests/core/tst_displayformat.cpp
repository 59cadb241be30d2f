/*
 * Checks the conversion between display formats and edit masks in both directions, and the check
 * that refuses bad formats. In a format 8 is a free digit, while 1, 9 and the point are fixed; in
 * a mask 9 is the free digit and a backslash makes the next character literal. The conversions
 * silently drop what they cannot use, whereas CheckDisplayFormat throws EMaskError.
 */
#include "displayformat.h"

#include <QTest>

// Qt Test calls each _data slot first, then runs the slot of the same name once for every row.
class TestDisplayFormat : public QObject {
    Q_OBJECT

private slots:
    void formatToMaskAndBack_data();
    void formatToMaskAndBack();
    void maskToFormat_data();
    void maskToFormat();
    void check_data();
    void check();
};

void TestDisplayFormat::formatToMaskAndBack_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("mask");
    QTest::addColumn<QString>("formatAgain");

    QTest::newRow("default") << "8888.88"
                             << R"(9999\.99)"
                             << "8888.88";
    QTest::newRow("fixed one first") << "1888.8"
                                     << R"(\1999\.9)"
                                     << "1888.8";
    // A bare 9 in a mask would mean any digit, so fixed nines must be escaped or they would come
    // back as 8.
    QTest::newRow("nines are fixed") << "99.8"
                                     << R"(\9\9\.9)"
                                     << "99.8";
    // Dropped characters do not return, so a round trip may shorten the format: "8 8" comes back
    // as "88".
    QTest::newRow("blank dropped") << "8 8"
                                   << "99"
                                   << "88";
    QTest::newRow("letter dropped") << "8a8"
                                    << "99"
                                    << "88";
    QTest::newRow("trailing backslash dropped") << R"(88\)"
                                                << "99"
                                                << "88";
    QTest::newRow("empty") << ""
                           << ""
                           << "";
    QTest::newRow("nothing usable") << "ab ;_"
                                    << ""
                                    << "";
    // 400 characters grow to a mask of 600, as each point gains a backslash; cutting either string
    // at 255 would fail here.
    QTest::newRow("past 255 characters")
        << QString("8.").repeated(200) << QString(R"(9\.)").repeated(200) << QString("8.").repeated(200);
}

void TestDisplayFormat::formatToMaskAndBack()
{
    QFETCH(QString, format);
    QFETCH(QString, mask);
    QFETCH(QString, formatAgain);

    QCOMPARE(FormatToEditMask(format), mask);
    QCOMPARE(EditMaskToFormat(mask), formatAgain);
}

void TestDisplayFormat::maskToFormat_data()
{
    QTest::addColumn<QString>("mask");
    QTest::addColumn<QString>("format");

    QTest::newRow("escaped one and nine") << R"(\1\9)"
                                          << "19";
    QTest::newRow("separators dropped") << "9;0;_"
                                        << "8";
    QTest::newRow("escape takes any character") << R"(\a\\9)"
                                                << R"(a\8)";
    QTest::newRow("lone backslash at end") << R"(99\)"
                                           << "88";
    QTest::newRow("only a backslash") << R"(\)"
                                      << "";
}

void TestDisplayFormat::maskToFormat()
{
    QFETCH(QString, mask);
    QFETCH(QString, format);

    QCOMPARE(EditMaskToFormat(mask), format);
}

void TestDisplayFormat::check_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<bool>("passes");

    QTest::newRow("empty") << "" << true;
    QTest::newRow("default") << "8888.88" << true;
    QTest::newRow("all allowed characters") << " 1 9 8 . " << true;
    // The conversion would drop this letter and go on; the check must refuse the whole format
    // instead.
    QTest::newRow("letter in the middle") << "8a8" << false;
    QTest::newRow("trailing backslash") << R"(88\)" << false;
    QTest::newRow("comma as decimal point") << "88,8" << false;
    QTest::newRow("digit other than 1 8 9") << "0" << false;
    QTest::newRow("tab is not a blank") << "8\t8" << false;
}

void TestDisplayFormat::check()
{
    QFETCH(QString, format);
    QFETCH(bool, passes);

    // Both ways out are tested: returning normally is right only for a row that passes, and
    // throwing only for one that does not.
    try {
        CheckDisplayFormat(format);
        QVERIFY2(passes, "a bad format passed the check");
    } catch (const EMaskError& error) {
        QVERIFY2(!passes, "a good format was refused");
        QCOMPARE(error.message(), QStringLiteral("Mask error!"));
    }
}

QTEST_APPLESS_MAIN(TestDisplayFormat)
#include "tst_displayformat.moc"

/*
 * Checks how a design length becomes a screen length by the ratio of measured to designed text
 * height. Table rows feed one test that asks scaledToTextHeight and both call forms of FormScale
 * for the same answer; a second test covers scaled fonts.
 */
#include "formscale.h"

#include <QTest>

class TestFormScaling : public QObject {
    Q_OBJECT
private slots:
    void scalesByMeasuredTextHeight_data()
    {
        QTest::addColumn<int>("design");
        QTest::addColumn<int>("measured");
        QTest::addColumn<int>("designTextHeight");
        QTest::addColumn<int>("expected");
        QTest::newRow("as designed") << 429 << 17 << 17 << 429;
        QTest::newRow("twice the text") << 368 << 34 << 17 << 736;
        QTest::newRow("larger, rounded down") << 40 << 20 << 17 << 47;  // 47.06
        QTest::newRow("larger, rounded up") << 54 << 20 << 17 << 64;    // 63.53
        QTest::newRow("smaller, rounded up") << 40 << 16 << 17 << 38;   // 37.65
        QTest::newRow("smaller, rounded down") << 27 << 16 << 17 << 25; // 25.41
        // 1 * 1 / 2 is 0.5 and must give 1. Adding a half and flooring would pass here but turn
        // the -0.5 of the next row into 0.
        QTest::newRow("half rounds away from zero") << 1 << 1 << 2 << 1;
        QTest::newRow("negative half too") << -1 << 1 << 2 << -1;
        // Plain arithmetic would give 72 * 0 / 17 = 0 and collapse the form.
        QTest::newRow("no measurement keeps the design") << 72 << 0 << 17 << 72;
    }
    void scalesByMeasuredTextHeight()
    {
        QFETCH(int, design);
        QFETCH(int, measured);
        QFETCH(int, designTextHeight);
        QFETCH(int, expected);
        QCOMPARE(scaledToTextHeight(design, measured, designTextHeight), expected);
        // A form's controls take the same rule on each edge of their place.
        const FormScale scale(measured, designTextHeight);
        QCOMPARE(scale(design), expected);
        QCOMPARE(scale(QRect(design, design, design, design)), QRect(expected, expected, expected, expected));
    }
    void scaledFontKeepsAPixel()
    {
        // 15 * 1 / 40 is 0.375 and rounds to 0, which is no valid pixel size for a QFont.
        QCOMPARE(FormScale(1, 40).font(QStringLiteral("Times New Roman"), 15).pixelSize(), 1);
        QCOMPARE(FormScale(40, 20).font(QStringLiteral("Times New Roman"), 15, true).pixelSize(), 30);
        QVERIFY(FormScale(40, 20).font(QStringLiteral("Times New Roman"), 15, true).bold());
    }
};

QTEST_MAIN(TestFormScaling)
#include "tst_formscale.moc"

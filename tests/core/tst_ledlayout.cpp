/*
 * Checks ledText() row by row, from a line's format and value to the text its display shows, with
 * the odd formats and values among the rows.
 */
#include "ledlayout.h"

#include <QTest>

// Each line as ledText() writes it: the glyph, then "." when its point is lit.
class TestLedLayout : public QObject {
    Q_OBJECT
private slots:
    void cells_data()
    {
        QTest::addColumn<QByteArray>("format");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QByteArray>("shown");
        QTest::newRow("console's value with padding")
            << QByteArray("8888.88 ") << QByteArray("12  .5  ") << QByteArray("12  .5 ");
        QTest::newRow("untouched line")
            << QByteArray("8888.88") << QByteArray("    .  ") << QByteArray("    .  ");
        // The fixed 1 still uses up a character of the value: the leading blank goes to it, so 2
        // and 3 land on the next two positions.
        QTest::newRow("fixed 1 lit whatever the value")
            << QByteArray("1888.8") << QByteArray(" 23 .4") << QByteArray("123 .4");
        // With no value the 8 stays dark, while the nines and the format's own point are lit.
        QTest::newRow("fixed nines, no value") << QByteArray("99.8") << QByteArray() << QByteArray("99. ");
        QTest::newRow("blank in format takes no position")
            << QByteArray("88 88") << QByteArray("1234") << QByteArray("1234");
        QTest::newRow("other characters take no position")
            << QByteArray("8a8") << QByteArray("12") << QByteArray("12");
        // Unlike other characters in the format, those in the value use up a position, so 3 stays
        // in the fourth place.
        QTest::newRow("non-digits are dark")
            << QByteArray("8888") << QByteArray("1-x3") << QByteArray("1  3");
        QTest::newRow("value longer than format")
            << QByteArray("88") << QByteArray("12345") << QByteArray("12");
        QTest::newRow("value shorter than format")
            << QByteArray("8888") << QByteArray("1") << QByteArray("1   ");
        QTest::newRow("leading point on a dark digit")
            << QByteArray(".88") << QByteArray(".12") << QByteArray(" .12");
        // The first point joins the 1; the second gets a dark position of its own, giving three
        // positions.
        QTest::newRow("two points in a row")
            << QByteArray("8..8") << QByteArray("1..2") << QByteArray("1. .2");
        QTest::newRow("nine positions")
            << QByteArray("888888888") << QByteArray("123456789") << QByteArray("123456789");
        QTest::newRow("empty format shows nothing") << QByteArray() << QByteArray("1234") << QByteArray();
    }
    void cells()
    {
        QFETCH(QByteArray, format);
        QFETCH(QByteArray, value);
        QFETCH(QByteArray, shown);
        QCOMPARE(ledText(format, value), QString::fromLatin1(shown));
    }
};

// No widgets are used, so the test runs without a GUI application.
QTEST_GUILESS_MAIN(TestLedLayout)
#include "tst_ledlayout.moc"

// Whether a read-back shows what was written, as the sign's customers see it.

#include "readback.h"
#include "systemdata.h"

#include <QTest>

// QTest keeps the cells of a data table by meta type, so this type is registered before addColumn
// and QFETCH name it below.
Q_DECLARE_METATYPE(ReadBack::ExpectedLines)

namespace {

// Line 1 as given, the other five blank under "8888" on both sides.
ReadBack::ExpectedLines lineOne(const std::optional<QString>& value, const std::optional<QString>& format)
{
    ReadBack::ExpectedLines lines;
    for (ReadBack::Expected& line : lines)
        line = {QStringLiteral("    "), QStringLiteral("8888")};
    lines[0] = {value, format};
    return lines;
}

} // namespace

class TestReadBack : public QObject {
    Q_OBJECT
private slots:
    // A cell of value or format is the sign's eight-character, blank-padded reply, while the
    // expected side is the text as it was sent. Lines are judged by what the digit positions would
    // light, so padding alone is no mismatch.
    void judgedAsTheCustomerSeesIt_data()
    {
        QTest::addColumn<ReadBack::ExpectedLines>("expected");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("mismatch"); // empty: the line passes

        QTest::newRow("as written") << lineOne("1.899", "8.888") << "1.899   "
                                    << "8.888   "
                                    << "";
        // The reply is laid under the format character by character: the 1 lights, the point falls
        // on a digit position and shows blank, 8 and 9 light, the last 9 falls on the format's
        // point and is lost, and two blanks follow. That gives "1 89.  ".
        QTest::newRow("the same value under another format")
            << lineOne("1.899", "8.888") << "1.899   "
            << "8888.88 "
            << "line 1: the sign shows \"1 89.  \" under 8888.88; sent \"1.899\" for 8.888";
        QTest::newRow("a value shown cut by a shorter format")
            << lineOne("12.345", "88.888") << "12.345  "
            << "88.88   "
            << "line 1: the sign shows \"12.34\" under 88.88; sent \"12.345\" for 88.888";
        QTest::newRow("the format right, the value wrong")
            << lineOne("  12.5 ", "8888.88") << "  12.4  "
            << "8888.88 "
            << "line 1: the sign shows \"  12.4 \" under 8888.88; sent \"  12.5\" for 8888.88";
        QTest::newRow("blanks in a format take no position") << lineOne("1234", "88 88") << "1234    "
                                                             << "8888    "
                                                             << "";
        // The minus sits on a digit position but lights nothing there, so "1-23" and "1 23" look
        // the same under 8888.
        QTest::newRow("what lights no digit does not count") << lineOne("1-23", "8888") << "1 23    "
                                                             << "8888    "
                                                             << "";
        QTest::newRow("no digit positions: the value's characters count")
            << lineOne("OPEN", "") << "CLOSED  "
            << "        "
            << "line 1: the sign shows \"CLOSED  \" under no format; sent \"OPEN\" for no format";
        // A missing value means only the format was written, so the difference in format alone is
        // the mismatch, and the message names just the format as sent.
        QTest::newRow("a format written, the value left as it is")
            << lineOne(std::nullopt, "88.88") << "12.5    "
            << "8888.88 "
            << "line 1: the sign shows \"12 5.  \" under 8888.88; sent the format 88.88";
        QTest::newRow("a raw value: only the value is compared, under the sign's format")
            << lineOne("1.5", std::nullopt) << "1.6     "
            << "8.8     "
            << "line 1: the sign shows \"1.6\" under 8.8; sent \"1.5\"";
        QTest::newRow("a reply's control characters are escaped")
            << lineOne("1", "") << "\x1b[2J    "
            << "\x07       "
            << "line 1: the sign shows \"\\x1b[2J    \" under \\x07; sent \"1\" for no format";
    }
    void judgedAsTheCustomerSeesIt()
    {
        QFETCH(ReadBack::ExpectedLines, expected);
        QFETCH(QString, value);
        QFETCH(QString, format);
        QFETCH(QString, mismatch);
        const QList<ReadBack::Mismatch> found = ReadBack::mismatches(expected, lineOneShown(value, format));
        // A passing row must yield no mismatch at all; describe puts the unexpected ones into the
        // failure output.
        if (mismatch.isEmpty()) {
            QVERIFY2(found.isEmpty(), qPrintable(ReadBack::describe(found)));
            return;
        }
        QCOMPARE(found.size(), 1);
        QCOMPARE(found.first().line, 1);
        QCOMPARE(found.first().text, mismatch);
    }

    void everyLineThatDiffersIsNamed()
    {
        ReadBack::ExpectedLines expected = lineOne("12", "8888");
        expected[3].value = QStringLiteral("7");
        Protocol::SystemData shown = lineOneShown("34      ", "8888    ");
        shown.values[3] = QStringLiteral("7       ");
        shown.formats[5] = QStringLiteral("88.8    ");
        const QList<ReadBack::Mismatch> found = ReadBack::mismatches(expected, shown);
        QCOMPARE(found.size(), 2);
        QCOMPARE(found[0].line, 1);
        QCOMPARE(found[1].line, 6);
        QCOMPARE(ReadBack::describe(found), found[0].text + "; " + found[1].text);
    }
};

QTEST_GUILESS_MAIN(TestReadBack)
#include "tst_readback.moc"

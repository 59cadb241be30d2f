/*
 * Checks the text sent to the sign and the parsing of its reply, byte for byte and without a
 * device. The message builders are called directly, and their whole output, or one command cut out
 * by commandsOf(), is compared with a literal. In the other direction parseReply() gets kReply,
 * whose fields all differ, once whole and once cut short. The settings helpers fill the levels
 * that do not apply with decoys, so that a level taken from the wrong field changes the message.
 */
#include "protocol.h"

#include <QTest>

namespace {

// Ten @ characters and an eleven-character command, 21 bytes. commandsOf() cuts by this size and
// does not compare the content, so it needs messages with a header of equal length.
const QByteArray kHeader5 = "@@@@@@@@@@{D05,M=TVQ}";

ConsoleSettings photoSensor(int dayIndex, int nightIndex)
{
    ConsoleSettings settings;
    settings.ManualDim = 0;
    settings.DayLevel = dayIndex;
    settings.NightLevel = nightIndex;
    settings.FixedLevel = 2; // must not show up
    return settings;
}

ConsoleSettings fixedLevel(int index)
{
    ConsoleSettings settings;
    settings.ManualDim = 1;
    settings.FixedLevel = index;
    settings.DayLevel = 2; // must not show up
    settings.NightLevel = 3;
    return settings;
}

// Six texts, all empty except the one on the given line (1..6).
LineTexts oneLine(int line, const QString& text)
{
    LineTexts texts;
    texts[line - 1] = text;
    return texts;
}

// The commands between the header and "{E}", each with its closing brace.
QList<QByteArray> commandsOf(const QByteArray& message)
{
    const QByteArray body = message.mid(kHeader5.size(), message.size() - kHeader5.size() - 3);
    QList<QByteArray> commands;
    for (const QByteArray& part : body.split('}')) {
        // split() also returns the empty piece behind the last brace, which is no command. A text
        // with a closing brace of its own would be cut in two here.
        if (!part.isEmpty())
            commands << part + '}';
    }
    return commands;
}

// Every field of this reply is different, so a field taken from the wrong
// position shows.
const QByteArray kReply = QByteArray("#") + "v1 12.5 " + "8888.88 " + "v2 34.0 " + "88.88   " + "v3 5    "
                          + "1888.8  " + "v4  6.78" + "99.8    " + QByteArray("v5\xE9\x00xx9", 8) + "8 8 8   "
                          + "v6 LAST " + "88888888";

} // namespace

class TestProtocol : public QObject {
    Q_OBJECT

private slots:
    void fixedMessages_data();
    void fixedMessages();
    void lineCommand_data();
    void lineCommand();
    void sixLineMessagesKeepLineOrder();
    void replyFields_data();
    void replyFields();
    void replyTooShortNeverReadsPastEnd();
    void lineTextIsLatin1();
};

void TestProtocol::fixedMessages_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("request, ID 5") << Protocol::systemDataRequest(5)
                                   << QByteArray("@@@@@@@@@@{D05,M=TVQ}{US}{E}");
    QTest::newRow("self test, ID 0") << Protocol::startSelfTest(0)
                                     << QByteArray("@@@@@@@@@@{D00,M=TVQ}{QT}{E}");
    QTest::newRow("request, ID 99") << Protocol::systemDataRequest(99)
                                    << QByteArray("@@@@@@@@@@{D99,M=TVQ}{US}{E}");
    QTest::newRow("photo sensor 1 and 4")
        << Protocol::sendDimming(5, photoSensor(0, 3)) << kHeader5 + "{S DM=A,1,4}{E}";
    QTest::newRow("fixed level 5") << Protocol::sendDimming(5, fixedLevel(4)) << kHeader5 + "{S DM=M,5}{E}";
    // The mode is tested against zero and not against 1: with 7 the message still says M, and
    // level index 0 goes out as 1.
    QTest::newRow("any non-zero ManualDim is fixed") << Protocol::sendDimming(5, [] {
        auto s = fixedLevel(0);
        s.ManualDim = 7;
        return s;
    }()) << kHeader5 + "{S DM=M,1}{E}";
}

void TestProtocol::fixedMessages()
{
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, expected);

    QCOMPARE(message, expected);
}

void TestProtocol::lineCommand_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<int>("line");
    QTest::addColumn<QByteArray>("command");

    auto values = [](int line, const QString& value) {
        return Protocol::sendValues(5, oneLine(line, value));
    };
    QTest::newRow("typed 12 and 5") << values(1, "12  .5 ") << 1 << QByteArray("{N1,12  .5  }");
    QTest::newRow("untouched 8888.88") << values(4, "    .  ") << 4 << QByteArray("{N4,    .   }");
    QTest::newRow("empty, no mask") << values(6, "") << 6 << QByteArray("{N6,        }");
    QTest::newRow("exactly eight") << values(2, "12345678") << 2 << QByteArray("{N2,12345678}");
    QTest::newRow("eleven sent whole") << values(3, "12345678901") << 3 << QByteArray("{N3,12345678901}");
    // The euro sign becomes one question mark, and padding counts characters and not UTF-8 bytes:
    // two characters, then six blanks.
    QTest::newRow("outside Latin-1") << values(5, QString::fromUtf8("1€")) << 5
                                     << QByteArray("{N5,1?      }");

    auto formats = [](int line, const QString& format) {
        return Protocol::downloadFormats(5, oneLine(line, format));
    };
    QTest::newRow("format 88.88") << formats(2, "88.88") << 2 << QByteArray("{F2,88.88   }");
    QTest::newRow("format of nine sent whole")
        << formats(1, "888888.88") << 1 << QByteArray("{F1,888888.88}");
    QTest::newRow("empty format") << formats(6, "") << 6 << QByteArray("{F6,        }");
}

void TestProtocol::lineCommand()
{
    QFETCH(QByteArray, message);
    QFETCH(int, line);
    QFETCH(QByteArray, command);

    const QList<QByteArray> commands = commandsOf(message);
    // A failed QCOMPARE returns from the test, so a wrong count ends it before the index below
    // could pass the end of the list.
    QCOMPARE(commands.size(), kLineCount);
    QCOMPARE(commands[line - 1], command);
}

void TestProtocol::sixLineMessagesKeepLineOrder()
{
    const LineTexts texts = {"a", "b", "c", "d", "e", "f"};

    const QByteArray values = Protocol::sendValues(5, texts);
    QCOMPARE(values, kHeader5
                         + "{N1,a       }{N2,b       }{N3,c       }"
                           "{N4,d       }{N5,e       }{N6,f       }{E}");
    // 21 for the header, 6 times 13 for the commands and 3 for {E} make 102. The photo sensor
    // message below is two bytes longer than the fixed one, as it carries two levels.
    QCOMPARE(values.size(), 102);
    QCOMPARE(Protocol::downloadFormats(5, texts).size(), 102);
    QCOMPARE(Protocol::sendDimming(5, photoSensor(0, 0)).size(), 36);
    QCOMPARE(Protocol::sendDimming(5, fixedLevel(0)).size(), 34);
    QCOMPARE(Protocol::systemDataRequest(5).size(), 28);
    QCOMPARE(Protocol::startSelfTest(5).size(), 28);
}

void TestProtocol::replyFields_data()
{
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("format");

    QTest::newRow("line 1") << 1 << "v1 12.5 "
                            << "8888.88 ";
    QTest::newRow("line 2") << 2 << "v2 34.0 "
                            << "88.88   ";
    QTest::newRow("line 3") << 3 << "v3 5    "
                            << "1888.8  ";
    QTest::newRow("line 4") << 4 << "v4  6.78"
                            << "99.8    ";
    // The length is given because the literal holds a NUL, at which a plain conversion would stop.
    // Eight counts the seven written characters and the literal's own terminating NUL, so the
    // field ends in a second NUL; kReply builds it the same way.
    QTest::newRow("line 5, NUL and high byte") << 5 << QString::fromLatin1("v5\xE9\x00xx9", 8) << "8 8 8   ";
    QTest::newRow("line 6") << 6 << "v6 LAST "
                            << "88888888";
}

void TestProtocol::replyFields()
{
    QFETCH(int, line);
    QFETCH(QString, value);
    QFETCH(QString, format);
    // One lead character and six lines of two 8-character fields give 97. Checked first, so that a
    // slip in the literal is not taken for a parser error.
    QCOMPARE(kReply.size(), Protocol::kReplyLength);

    const Protocol::SystemData data = Protocol::parseReply(kReply);
    QCOMPARE(data.values[line - 1], value);
    QCOMPARE(data.formats[line - 1], format);
}

void TestProtocol::replyTooShortNeverReadsPastEnd()
{
    const Protocol::SystemData data = Protocol::parseReply(kReply.left(21));

    QCOMPARE(data.values[0], "v1 12.5 ");
    QCOMPARE(data.formats[0], "8888.88 ");
    QCOMPARE(data.values[1], "v2 3");
    QCOMPARE(data.formats[5], "");
}

void TestProtocol::lineTextIsLatin1()
{
    QCOMPARE(Protocol::toLine(QString::fromUtf8("é€😀")), QByteArray("\xE9??"));
    const QByteArray everyByte = [] {
        QByteArray bytes;
        for (int b = 0; b < 256; ++b)
            bytes += char(b);
        return bytes;
    }();
    // Latin-1 maps the 256 byte values one to one to characters, so going there and back must
    // change nothing, NUL and high bytes included.
    QCOMPARE(Protocol::toLine(Protocol::fromLine(everyByte)), everyByte);
}

QTEST_APPLESS_MAIN(TestProtocol)
#include "tst_protocol.moc"

/*
 * Exercises the sign's protocol in memory: bytes go into Sign::feed, which hands back a
 * SignReaction with the reply, the log lines and flags for a change or a self-test. The message
 * cases build their input with header and message, and cut single fields out of the 97-byte
 * answer. The resynchronisation cases go one layer lower and read SignParser's results, split into
 * messages and problems. Unfinished input is carried from one feed to the next, so cases never
 * share a Sign or parser, and the order of feeds within a case matters.
 */
#include "sign.h"

#include <QRandomGenerator>
#include <QTest>

namespace {

// Pads the Sign ID to two digits, 5 becoming {D05. rightJustified only pads and does not cut here,
// so callers have to stay within 0 to 99.
QByteArray header(int id)
{
    return QByteArray("@@@@@@@@@@{D") + QByteArray::number(id).rightJustified(2, '0') + ",M=TVQ}";
}

// Nothing is checked or escaped here, which lets the table of bad pieces build malformed messages
// with it too.
QByteArray message(int id, const QByteArray& commands)
{
    return header(id) + commands + "{E}";
}

const QByteArray kRequest5 = "@@@@@@@@@@{D05,M=TVQ}{US}{E}";

// The console's send-values message for sign 5: "%-8s" fields, line 6 longer.
const QByteArray kSixValues = message(5, "{N1,12  .5  }{N2,    .   }{N3,1234.56 }"
                                         "{N4,   7.8  }{N5,        }{N6,12345678901}");
const QByteArray kSixFormats = message(5, "{F1,888888888}{F2,88.88   }{F3,8888.88 }"
                                          "{F4,1888.8  }{F5,99.8    }{F6,8 8     }");

// The value and format fields of line n in a system-data answer.
QByteArray valueField(const QByteArray& answer, int line)
{
    return answer.mid(1 + 16 * (line - 1), 8);
}
QByteArray formatField(const QByteArray& answer, int line)
{
    return answer.mid(9 + 16 * (line - 1), 8);
}

// Keeps the messages in their order and skips the rest; get_if gives null for any other kind of
// result, so nothing throws.
QList<SignMessage> messagesOf(const QList<ParseResult>& results)
{
    QList<SignMessage> messages;
    for (const ParseResult& result : results) {
        if (const auto* message = std::get_if<SignMessage>(&result))
            messages << *message;
    }
    return messages;
}

// Counts whatever is not a SignMessage, so a further kind of ParseResult would count as a problem
// too.
qsizetype problemsIn(const QList<ParseResult>& results)
{
    return results.size() - messagesOf(results).size();
}

struct SplitFeed {
    // Only replies and log lines are joined here. The flags changed and selfTest are not
    // collected, so a case that needs them must look at the single reactions.
    SignReaction all;
    QList<qsizetype> answeredAfter; // indexes of the bytes that brought an answer
};

// Cuts the stream at every possible place. The noted indexes count from 0 over the whole stream,
// so an answer drawn by the last byte stands as size - 1.
SplitFeed feedByteByByte(Sign& sign, const QByteArray& bytes)
{
    SplitFeed feed;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const SignReaction one = sign.feed(bytes.sliced(i, 1));
        if (!one.reply.isEmpty())
            feed.answeredAfter << i;
        feed.all.reply += one.reply;
        feed.all.log += one.log;
    }
    return feed;
}

} // namespace

class TestSign : public QObject {
    Q_OBJECT
private slots:
    // A sign that was sent nothing yet still answers in full, with eight spaces for an empty value
    // and its starting format. Asking only reads, hence changed stays false.
    void answersSystemDataRequest()
    {
        Sign sign(SignModel(5));
        const SignReaction reaction = sign.feed(kRequest5);
        QCOMPARE(reaction.reply.size(), 97);
        QCOMPARE(reaction.reply.at(0), '#');
        for (int line = 1; line <= 6; ++line) {
            QCOMPARE(valueField(reaction.reply, line), QByteArray(8, ' '));
            QCOMPARE(formatField(reaction.reply, line), QByteArray("8888.88 "));
        }
        QVERIFY(!reaction.changed);
    }

    void valuesAndFormatsComeBackInTheAnswer()
    {
        Sign sign(SignModel(5));
        QVERIFY(sign.feed(kSixValues).changed);
        QVERIFY(sign.feed(kSixFormats).changed);
        const QByteArray answer = sign.feed(kRequest5).reply;
        QCOMPARE(answer.size(), 97);
        const QList<QByteArray> values = {"12  .5  ", "    .   ", "1234.56 ",
                                          "   7.8  ", "        ", "12345678"};
        const QList<QByteArray> formats = {"88888888", "88.88   ", "8888.88 ",
                                           "1888.8  ", "99.8    ", "8 8     "};
        for (int line = 1; line <= 6; ++line) {
            QCOMPARE(valueField(answer, line), values[line - 1]);
            QCOMPARE(formatField(answer, line), formats[line - 1]);
        }
        // The sign keeps what it was sent; only the answer cuts to eight.
        QCOMPARE(sign.model().format(1), QByteArray("888888888"));
        QCOMPARE(sign.model().value(6), QByteArray("12345678901"));
    }

    // {US} answers with the state at its own place in the message, not with the final one. Both
    // answers arrive in one reply of 2 * 97 = 194 bytes, the second from offset 97.
    void commandsApplyInOrder()
    {
        Sign sign(SignModel(5));
        const QByteArray answer = sign.feed(message(5, "{N1,1       }{US}{N1,2       }{US}")).reply;
        QCOMPARE(answer.size(), 2 * 97);
        QCOMPARE(valueField(answer, 1), QByteArray("1       "));
        QCOMPARE(valueField(answer.mid(97), 1), QByteArray("2       "));
    }

    // A line without a mask carries the operator's text as typed, in the
    // console's single-byte code page.
    void takesSingleByteTextInAValue()
    {
        Sign sign(SignModel(5));
        // Exactly eight bytes, so the field comes back with neither padding nor a cut. A value
        // takes bytes above 127; a format does not, as the table of bad pieces shows.
        const QByteArray latin1("Caf\xe9 \xa3\x7f\xff", 8);
        const SignReaction reaction = sign.feed(message(5, "{N1," + latin1 + "}{US}"));
        QVERIFY(reaction.changed);
        QCOMPARE(sign.model().value(1), latin1);
        QCOMPARE(valueField(reaction.reply, 1), latin1);
    }

    // Signs sharing a line: each takes its own messages only, and keeps its own lines.
    void severalSignIdsOnOneLine()
    {
        Sign signs(QList<SignModel>{SignModel(3), SignModel(7)});
        const SignReaction seven = signs.feed(message(7, "{N1,7       }{US}"));
        QCOMPARE(valueField(seven.reply, 1), QByteArray("7       "));
        // Sign 3 saw the same feed, yet its model must be untouched by sign 7's message.
        QCOMPARE(signs.models().at(0).value(1), QByteArray());
        QCOMPARE(valueField(signs.feed(message(3, "{US}")).reply, 1), QByteArray(8, ' '));
        const SignReaction five = signs.feed(message(5, "{US}"));
        QVERIFY(five.reply.isEmpty());
        // value(0) gives an empty string when nothing was logged, so the check fails instead of
        // reading past the end of the list.
        QVERIFY2(five.log.value(0).startsWith("not for me (Sign ID 05)"), qPrintable(five.log.join('|')));
    }

    void selfTest()
    {
        Sign sign(SignModel(0));
        const SignReaction reaction = sign.feed("@@@@@@@@@@{D00,M=TVQ}{QT}{E}");
        QVERIFY(reaction.selfTest);
        QVERIFY(reaction.reply.isEmpty());
    }

    void dimming_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<int>("dayLevel");   // level in use in daylight
        QTest::addColumn<int>("nightLevel"); // level in use in the dark
        QTest::newRow("photo sensor 1,4") << QByteArray("{S DM=A,1,4}") << true << 1 << 4;
        QTest::newRow("fixed 5") << QByteArray("{S DM=M,5}") << true << 5 << 5;
        QTest::newRow("fixed level 6") << QByteArray("{S DM=M,6}") << false << 3 << 3;
        QTest::newRow("photo sensor level 0") << QByteArray("{S DM=A,0,2}") << false << 3 << 3;
        QTest::newRow("photo sensor one level") << QByteArray("{S DM=A,2}") << false << 3 << 3;
        QTest::newRow("unknown mode") << QByteArray("{S DM=X,2}") << false << 3 << 3;
    }
    void dimming()
    {
        QFETCH(QByteArray, command);
        QFETCH(bool, accepted);
        QFETCH(int, dayLevel);
        QFETCH(int, nightLevel);
        SignModel model(5);
        // The starting level is 3 by day and by night. No row's command contains a 3, so a refused
        // command that still changed something would show.
        model.setDimming({DimMode::Fixed, 1, 1, 3});
        Sign sign(model);
        const SignReaction reaction = sign.feed(message(5, command));
        QCOMPARE(reaction.changed, accepted);
        QCOMPARE(sign.model().dimming().levelInUse(false), dayLevel);
        QCOMPARE(sign.model().dimming().levelInUse(true), nightLevel);
        if (!accepted)
            QVERIFY(reaction.log.join('\n').contains("cannot parse"));
    }

    void dimPercentages()
    {
        // Levels run from 1 to 5; the entries for 0 and 6 pin that a level outside that range
        // gives 0 percent.
        const QList<int> percent = {0, 100, 60, 30, 15, 8, 0};
        for (int level = 0; level <= 6; ++level)
            QCOMPARE(dimPercent(level), percent[level]);
    }

    // The message carries both a value and a request, so a stray change would show as well as a
    // stray answer.
    void messageForAnotherSignIsIgnored()
    {
        Sign sign(SignModel(5));
        const SignReaction reaction = sign.feed(message(7, "{N1,99999999}{US}"));
        QVERIFY(reaction.reply.isEmpty());
        QVERIFY(!reaction.changed);
        QCOMPARE(sign.model().value(1), QByteArray());
        QVERIFY(reaction.log.join('\n').contains("not for me (Sign ID 07)"));
    }

    void splitByteByByte()
    {
        // The reply to one whole feed is the yardstick: where the stream is cut may not alter the
        // result.
        Sign whole(SignModel(5));
        const QByteArray expected = whole.feed(kSixValues + kSixFormats + kRequest5).reply;
        Sign split(SignModel(5));
        const QByteArray stream = kSixValues + kSixFormats + kRequest5;
        const SplitFeed feed = feedByteByByte(split, stream);
        QCOMPARE(feed.all.reply, expected);
        QCOMPARE(feed.answeredAfter, QList<qsizetype>{stream.size() - 1}); // only with the last '}'
        QCOMPARE(feed.all.log.size(), 3); // one line per message, nothing reported as broken
    }

    void garbageBetweenMessages()
    {
        Sign sign(SignModel(5));
        // The length is explicit because the text starts with a zero byte. It holds commands
        // without a header and ends in nine @, one short of a header; the line break keeps these
        // from running into the ten @ of the message that follows.
        const QByteArray garbage = QByteArray("\x00\xff\x80 noise @@@ {US}{E} @@@@@@@@@", 31) + "\r\n";
        const SignReaction reaction = sign.feed(garbage + kSixValues + garbage + kRequest5 + garbage);
        QCOMPARE(reaction.reply.size(), 97);
        QCOMPARE(valueField(reaction.reply, 1), QByteArray("12  .5  "));
        const QString log = reaction.log.join('\n');
        QVERIFY2(log.contains("\\x00\\xff\\x80 noise"), qPrintable(log));
        QVERIFY(log.contains("\\x0d\\x0a"));
    }

    void unterminatedMessageThenGoodOne()
    {
        Sign sign(SignModel(5));
        const SignReaction reaction =
            sign.feed(message(5, "{N1,11111111}").chopped(3) + message(5, "{N2,22222222}{US}"));
        QCOMPARE(reaction.reply.size(), 97);
        QCOMPARE(valueField(reaction.reply, 1), QByteArray(8, ' '));
        QCOMPARE(valueField(reaction.reply, 2), QByteArray("22222222"));
        QVERIFY(reaction.log.join('\n').contains("without end mark"));
    }

    // Each bad piece is reported, changes nothing, and the parser reads the
    // good message that follows it.
    void reportsAndResynchronises_data()
    {
        QTest::addColumn<QByteArray>("bad");
        QTest::newRow("one-digit Sign ID") << QByteArray("@@@@@@@@@@{D5,M=TVQ}{US}{E}");
        QTest::newRow("wrong header word") << QByteArray("@@@@@@@@@@{D05,M=XYZ}{US}{E}");
        QTest::newRow("nine @") << QByteArray("@@@@@@@@@{D05,M=TVQ}{US}{E}");
        // A valid {US} stands beside the bad command: one bad command spoils the whole message, so
        // the good part may not come through as a message either.
        QTest::newRow("unknown command") << message(5, "{ZZ}{US}");
        QTest::newRow("line 7") << message(5, "{N7,12345678}");
        QTest::newRow("line 0") << message(5, "{F0,8888.88 }");
        QTest::newRow("value without comma") << message(5, "{N1}");
        QTest::newRow("control byte in value") << message(5, QByteArray("{N1,12\x00\x34    }", 14));
        // The literal is split because a hex escape takes every hex digit after it: unsplit, the
        // two 8s would become part of the escape.
        QTest::newRow("byte above 127 in format") << message(5, "{F1,88\xb7"
                                                                "88   }");
        QTest::newRow("stray bytes between commands") << message(5, "{US}xx{US}");
        QTest::newRow("brace inside command") << message(5, "{N1,1{US}");
        QTest::newRow("end mark lower case") << header(5) + "{US}{e}";
        QTest::newRow("value beyond 4 KiB") << message(5, "{N1," + QByteArray(5000, '1') + "}{US}");
        QTest::newRow("header never closed") << QByteArray("@@@@@@@@@@{D05") + QByteArray(5000, '5');
        QTest::newRow("random bytes") << [] {
            QByteArray bytes(64 * 1024, Qt::Uninitialized);
            // The fixed seed gives the same bytes on each run, so a failure can be repeated.
            QRandomGenerator random(97);
            for (char& c : bytes)
                c = char(random.bounded(256));
            return bytes;
        }();
    }
    void reportsAndResynchronises()
    {
        QFETCH(QByteArray, bad);
        const QByteArray good = message(5, "{N2,22222222}{US}");
        SignParser parser;
        // One parser takes both pieces, so whatever state the bad one leaves behind is what the
        // good one has to get past.
        QList<ParseResult> results = parser.feed(bad);
        results += parser.feed(good);
        const QList<SignMessage> messages = messagesOf(results);
        QCOMPARE(messages.size(), 1);
        // The bytes must match the good message exactly, with no leftover of the bad piece in
        // front.
        QCOMPARE(messages[0].bytes, good);
        QVERIFY(problemsIn(results) >= 1);
    }

    void escapedLogText()
    {
        // The backslash itself is doubled, so a typed \x00 in the log cannot be mistaken for a
        // real zero byte.
        QCOMPARE(escapeBytes(QByteArray("a\\b\x00\x7f\xe9}", 7)), QString("a\\\\b\\x00\\x7f\\xe9}"));
        // The limit counts input bytes: 4 of 200 are shown and 196 are reported as left over.
        QCOMPARE(escapeBytes(QByteArray(200, 'x'), 4), QString("xxxx... (196 more bytes)"));
    }
};

QTEST_GUILESS_MAIN(TestSign)
#include "tst_vsign_sign.moc"

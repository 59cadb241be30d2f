// Commands as they come from the broker: what is taken, what is refused and why,
// the request ids already taken, and the JSON of the answers.

#include "orderedjson.h"
#include "requestmemory.h"
#include "rfc3339.h"
#include "signcommand.h"

#include <QJsonArray>
#include <QTest>

namespace {

// Sign 5 is among the IDs that parser() hands over and s1 is its site, so a row on kTopic or
// kSetTopic is refused for its payload, or for an op that belongs on the other kind of topic.
const QString kTopic = QStringLiteral("balo/s1/sign/5/cmd");
const QString kSetTopic = QStringLiteral("balo/s1/priceset/cmd");

// An ID outside 0 to 99 makes std::bitset::set throw std::out_of_range: a negative one turns into
// a huge size_t first. An ID listed twice just sets the same bit again.
std::bitset<100> served(std::initializer_list<int> ids)
{
    std::bitset<100> set;
    for (int id : ids)
        set.set(size_t(id));
    return set;
}

// Builds a fresh parser for each call, so no test can leave state in it for the next. The IDs are
// both ends of the range and one between; tests that use sign 1, 7 or 42 do so with a sign that is
// not in this set.
CommandParser parser()
{
    return CommandParser(QStringLiteral("s1"), served({0, 5, 99}));
}

} // namespace

// The parser, the clock rules and the memory are called directly here, without a broker or a
// gateway process. The class has no fields, so its slots depend on no order; a slot with a _data
// twin runs once for each row of that twin.
class TestZarndCommand : public QObject {
    Q_OBJECT
private slots:
    // The rows mostly come in groups: the JSON and op, the fields of each op, times and names,
    // topics and sizes, then price sets and scans. Each payload should break one rule, because the
    // parser returns one refusal text and a second error could hide the one under test.
    void refusals_data()
    {
        QTest::addColumn<QString>("topic");
        // A bare string literal streamed into a row becomes a QString, so a payload has to be a
        // QByteArray explicitly. Otherwise Qt Test stops on the mismatch of the column's type.
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("refusal");   // a part of the text
        QTest::addColumn<QString>("requestId"); // echoed when readable

        QTest::newRow("bad JSON") << kTopic << QByteArray("{\"op\":\"send\",") << "not valid JSON"
                                  << "";
        QTest::newRow("not an object") << kTopic << QByteArray("[\"send\"]") << "JSON object"
                                       << "";
        // The request_id is echoed although the command fails, so the sender can match the refusal
        // to what it sent. Rows with an empty last column have no readable ID to echo.
        QTest::newRow("op missing") << kTopic << QByteArray("{\"request_id\":\"a\"}") << "op is missing"
                                    << "a";
        QTest::newRow("op a number") << kTopic << QByteArray("{\"op\":1}") << "op must be a string"
                                     << "";
        QTest::newRow("unknown op") << kTopic << QByteArray("{\"op\":\"reboot\",\"request_id\":\"r\"}")
                                    << "unknown op \"reboot\""
                                    << "r";
        // An ID of the wrong type is not turned into the text "7": the sender gets the refusal
        // without an ID.
        QTest::newRow("request_id a number")
            << kTopic << QByteArray("{\"op\":\"fetch\",\"request_id\":7}") << "request_id must be a string"
            << "";
        // The misspelt verify has to be refused by name. If it were skipped, the values would be
        // sent without the verify that the sender asked for.
        QTest::newRow("unknown field")
            << kTopic << QByteArray("{\"op\":\"send\",\"values\":[\"1\"],\"verfy\":true}")
            << "send takes no field \"verfy\""
            << "";
        // The fields allowed depend on the op: values is good in a send and refused in a fetch.
        QTest::newRow("field of another op") << kTopic << QByteArray("{\"op\":\"fetch\",\"values\":[\"1\"]}")
                                             << "fetch takes no field \"values\""
                                             << "";
        QTest::newRow("send without values")
            << kTopic << QByteArray("{\"op\":\"send\"}") << "needs \"values\""
            << "";
        QTest::newRow("values not an array")
            << kTopic << QByteArray("{\"op\":\"send\",\"values\":\"1.2\"}") << "values must be an array"
            << "";
        QTest::newRow("seven values")
            << kTopic
            << QByteArray("{\"op\":\"send\",\"values\":[\"1\",\"2\",\"3\",\"4\",\"5\",\"6\",\"7\"]}")
            << "1 to 6 entries"
            << "";
        // An empty array is not the same error as a missing field: the row above for a send
        // without values expects another text.
        QTest::newRow("no values") << kTopic << QByteArray("{\"op\":\"send\",\"values\":[]}")
                                   << "1 to 6 entries"
                                   << "";
        QTest::newRow("value a number") << kTopic << QByteArray("{\"op\":\"send\",\"values\":[1.25]}")
                                        << "values line 1 must be a string or null"
                                        << "";
        QTest::newRow("verify a string")
            << kTopic << QByteArray("{\"op\":\"send\",\"values\":[\"1\"],\"verify\":\"yes\"}")
            << "verify must be true or false"
            << "";
        QTest::newRow("dim with neither") << kTopic << QByteArray("{\"op\":\"dim\"}") << "either \"auto\""
                                          << "";
        // Shares its text with the row before it: exactly one of auto and level must be given, so
        // none and both fail alike.
        QTest::newRow("dim with both")
            << kTopic << QByteArray("{\"op\":\"dim\",\"auto\":[1,4],\"level\":3}") << "either \"auto\""
            << "";
        // Whole is judged by value and not by spelling: 2.5 fails here, while commandsAreRead()
        // has 3.0 taken as level 3.
        QTest::newRow("level 2.5") << kTopic << QByteArray("{\"op\":\"dim\",\"level\":2.5}")
                                   << "level must be a whole"
                                   << "";
        QTest::newRow("level a string")
            << kTopic << QByteArray("{\"op\":\"dim\",\"level\":\"3\"}") << "level must be a whole"
            << "";
        QTest::newRow("day level 1.5") << kTopic << QByteArray("{\"op\":\"dim\",\"auto\":[1.5,4]}")
                                       << "the day level must be a whole number"
                                       << "";
        QTest::newRow("force a string")
            << kTopic << QByteArray("{\"op\":\"send\",\"values\":[\"1\"],\"force\":1}")
            << "force must be true or false"
            << "";
        QTest::newRow("force on a dim") << kTopic << QByteArray("{\"op\":\"dim\",\"level\":3,\"force\":true}")
                                        << "dim takes no field \"force\""
                                        << "";
        QTest::newRow("auto of one") << kTopic << QByteArray("{\"op\":\"dim\",\"auto\":[1]}")
                                     << "auto must be [DAY,NIGHT]"
                                     << "";
        // A null is refused here although it is allowed in values, where it keeps the line. A
        // format that is to stay out can only be left off the end of the list.
        QTest::newRow("format null") << kTopic << QByteArray("{\"op\":\"formats\",\"formats\":[null]}")
                                     << "formats line 1 must be a string"
                                     << "";
        QTest::newRow("expires without its offset")
            << kTopic << QByteArray("{\"op\":\"fetch\",\"expires\":\"2026-12-17T06:00:00\"}")
            << "expires must be an RFC 3339 time with its offset"
            << "";
        QTest::newRow("expires a number") << kTopic << QByteArray("{\"op\":\"fetch\",\"expires\":1781672400}")
                                          << "expires must be an RFC 3339 time"
                                          << "";
        // A cancel names its command by request_id, so a command set for later has to carry one.
        QTest::newRow("at without a request_id")
            << kTopic << QByteArray("{\"op\":\"selftest\",\"at\":\"2026-12-17T06:00:00+01:00\"}")
            << "a command with \"at\" needs a request_id"
            << "";
        QTest::newRow("at without its offset")
            << kTopic << QByteArray("{\"op\":\"selftest\",\"request_id\":\"a\",\"at\":\"2026-12-17T06:00\"}")
            << "at must be an RFC 3339 time"
            << "a";
        QTest::newRow("by a number") << kTopic << QByteArray("{\"op\":\"fetch\",\"by\":7}")
                                     << "by must be a string"
                                     << "";
        // 65 characters is one past the limit of 64, so this row pins the boundary.
        QTest::newRow("by too long") << kTopic << "{\"op\":\"fetch\",\"by\":\"" + QByteArray(65, 'a') + "\"}"
                                     << "by must be a name of at most 64 printable characters"
                                     << "";
        // The doubled backslash reaches the parser as a JSON escape, so the payload is valid JSON
        // and the line break appears only once the string is decoded. The check must therefore
        // look at the decoded name and not at the raw bytes.
        QTest::newRow("by with a line break")
            << kTopic << QByteArray("{\"op\":\"selftest\",\"by\":\"alice\\n2026-12-17 zarnd\"}")
            << "by must be a name of at most 64 printable characters"
            << "";
        QTest::newRow("cancel without a request_id")
            << kTopic << QByteArray("{\"op\":\"cancel\"}") << "cancel needs the request_id"
            << "";
        QTest::newRow("cancel at a time")
            << kTopic
            << QByteArray("{\"op\":\"cancel\",\"request_id\":\"r1\",\"at\":\"2026-12-17T06:00:00Z\"}")
            << "cancel takes no field \"at\""
            << "r1";
        QTest::newRow("ID 100") << "balo/s1/sign/100/cmd" << QByteArray("{\"op\":\"fetch\"}")
                                << "not a number from 0 to 99"
                                << "";
        // The number in a topic must be in its one plain form, so 05 is refused even though sign 5
        // is served. The keys of a price set are read more freely: priceSetsAreRead() has "05"
        // taken as sign 5.
        QTest::newRow("ID with a leading zero")
            << "balo/s1/sign/05/cmd" << QByteArray("{\"op\":\"fetch\"}") << "not a number from 0 to 99"
            << "";
        // The frame around the x's adds 30 bytes, which makes 4126 in all. The ID inside is not
        // echoed: an oversized payload yields no request_id, even when it is well-formed JSON.
        QTest::newRow("payload over 4 KiB")
            << kTopic << QByteArray("{\"op\":\"fetch\",\"request_id\":\"") + QByteArray(4096, 'x') + "\"}"
            << "at most 4096"
            << "";

        QTest::newRow("priceset on a sign's topic")
            << kTopic << QByteArray("{\"op\":\"priceset\",\"name\":\"n\",\"signs\":{\"5\":[\"1\"]}}")
            << "priceset is a command of the site's own: it goes to balo/s1/priceset/cmd"
            << "";
        // The refusal lists the ops this topic does take, and the ID still comes back.
        QTest::newRow("send on the price set topic")
            << kSetTopic << QByteArray("{\"op\":\"send\",\"values\":[\"1\"],\"request_id\":\"r\"}")
            << "balo/s1/priceset/cmd takes cancel, priceset, scan; a sign's own commands go to balo/s1/sign/+/cmd"
            << "r";
        QTest::newRow("price set without a name")
            << kSetTopic << QByteArray("{\"op\":\"priceset\",\"signs\":{\"5\":[\"1\"]}}")
            << "the price set has no \"name\""
            << "";
        // In a set with many signs the text has to lead to the bad entry, so it names the key, the
        // line counted from 1 and the number itself.
        QTest::newRow("price set, a number for a value")
            << kSetTopic << QByteArray("{\"op\":\"priceset\",\"name\":\"n\",\"signs\":{\"5\":[1.1]}}")
            << "\"signs\": \"5\", line 1: 1.1 is a number"
            << "";
        QTest::newRow("price set, Sign ID 100")
            << kSetTopic << QByteArray("{\"op\":\"priceset\",\"name\":\"n\",\"signs\":{\"100\":[\"1\"]}}")
            << "\"signs\": \"100\" is not a Sign ID 0 to 99"
            << "";
        // signs is empty here as well, yet the text expected is the one about the unknown field.
        QTest::newRow("price set, unknown field")
            << kSetTopic << QByteArray("{\"op\":\"priceset\",\"name\":\"n\",\"signs\":{},\"ids\":[1]}")
            << "priceset takes no field \"ids\""
            << "";
        QTest::newRow("scan on a sign's topic")
            << kTopic << QByteArray("{\"op\":\"scan\"}")
            << "scan is a command of the site's own: it goes to balo/s1/priceset/cmd"
            << "";
        // A repeated ID is an error and is not quietly merged; it shares its text with an ID out
        // of range, as in the next row.
        QTest::newRow("scan, an ID twice")
            << kSetTopic << QByteArray("{\"op\":\"scan\",\"ids\":[1,1]}")
            << "ids must be a list of distinct Sign IDs 0 to 99"
            << "";
        QTest::newRow("scan, Sign ID 100")
            << kSetTopic << QByteArray("{\"op\":\"scan\",\"ids\":[100]}")
            << "ids must be a list of distinct Sign IDs 0 to 99"
            << "";
        QTest::newRow("price set, dry_run not a flag")
            << kSetTopic << QByteArray("{\"op\":\"priceset\",\"name\":\"n\",\"signs\":{\"5\":[\"1\"]},\"dry_run\":1}")
            << "dry_run must be true or false"
            << "";
        QTest::newRow("price set at a time without a request_id")
            << kSetTopic
            << QByteArray("{\"op\":\"priceset\",\"name\":\"n\",\"signs\":{\"5\":[\"1\"]},"
                          "\"at\":\"2026-12-17T06:00:00+01:00\"}")
            << "needs a request_id"
            << "";
        // The last of two would win in the JSON reader: a command that says two things is refused.
        QTest::newRow("op given twice")
            << kTopic << QByteArray("{\"op\":\"fetch\",\"request_id\":\"r\",\"op\":\"selftest\"}")
            << "\"op\" is given twice"
            << "r";
        QTest::newRow("op given twice, once escaped")
            << kTopic << QByteArray("{\"op\":\"fetch\",\"\\u006fp\":\"selftest\"}") << "\"op\" is given twice"
            << "";
        // The search for repeated keys must go down into nested objects too. Otherwise sign 5
        // would silently get one of the two values, "1" or "9".
        QTest::newRow("a sign given twice in a price set")
            << kSetTopic
            << QByteArray("{\"op\":\"priceset\",\"name\":\"n\",\"signs\":{\"5\":[\"1\"],\"5\":[\"9\"]}}")
            << "\"5\" is given twice"
            << "";
        // The price set topic allows 65536 bytes, sixteen times what a sign's topic does. This
        // payload has 27 bytes around the x's, so it is 65563 long.
        QTest::newRow("price set over 64 KiB")
            << kSetTopic << QByteArray("{\"op\":\"priceset\",\"name\":\"") + QByteArray(65536, 'x') + "\"}"
            << "at most 65536"
            << "";
    }

    void refusals()
    {
        QFETCH(QString, topic);
        QFETCH(QByteArray, payload);
        QFETCH(QString, refusal);
        QFETCH(QString, requestId);
        const ParsedCommand parsed = parser().parse(topic, payload);
        QVERIFY(!parsed.command);
        QVERIFY2(parsed.refusal.contains(refusal), qPrintable(parsed.refusal));
        // An absent ID and an empty one look the same in this comparison, so an empty column does
        // not tell which of the two the parser returned.
        QCOMPARE(parsed.requestId.value_or(QString()), requestId);
        // Every refusal is answered beside the command's own topic.
        QCOMPARE(parsed.replyTopic, QString(topic).replace("/cmd", "/result"));
    }

    void payloadOfExactly4KiBIsTaken()
    {
        QByteArray payload = "{\"op\":\"fetch\"";
        // The opening text is 13 bytes, so 4096 - 13 - 1 = 4082 spaces and the brace bring it to
        // the limit exactly. Spaces before a closing brace are legal JSON, so size is the only
        // thing on trial.
        payload += QByteArray(4096 - payload.size() - 1, ' ') + "}";
        QCOMPARE(payload.size(), 4096);
        QVERIFY(parser().parse(kTopic, payload).command);
        // insert() changes payload in place: one more space after the opening brace gives 4097
        // bytes of JSON that is still valid, so the refusal can only come from the size.
        QVERIFY(!parser().parse(kTopic, payload.insert(1, ' ')).command);
    }

    // A topic that is not a command topic of this site gets an empty replyTopic, where a refused
    // command gets its result topic. A caller can tell from this that there is nobody to answer.
    void otherTopicsAreNoCommands()
    {
        for (const char* topic :
             {"balo/s2/sign/5/cmd", "balo/s1/sign/5/result", "balo/s1/status", "balo/s1/sign/5/cmd/x"}) {
            const ParsedCommand parsed = parser().parse(topic, "{\"op\":\"fetch\"}");
            QVERIFY(!parsed.command);
            QVERIFY2(parsed.replyTopic.isEmpty(), topic);
        }
    }

    void commandsAreRead()
    {
        const CommandParser p = parser();
        // The name holds a letter beyond ASCII, so the rule of printable characters must not be
        // narrowed to ASCII.
        ParsedCommand send = p.parse(kTopic, "{\"op\":\"send\",\"values\":[\"1.239\",\"1.299\",null],"
                                             "\"verify\":true,\"request_id\":\"r-17\",\"by\":\"J. Müller\"}");
        QVERIFY(send.command);
        QCOMPARE(send.command->by, QString("J. Müller"));
        QCOMPARE(send.command->op, SignCommand::Op::Send);
        QCOMPARE(send.command->signId, 5);
        QCOMPARE(send.command->requestId.value_or(""), QString("r-17"));
        QVERIFY(send.command->verify);
        QVERIFY(!send.command->force);
        // value_or("?") turns a missing line into a plain mismatch in the test's output, where
        // reading an empty optional would be undefined.
        QCOMPARE(send.command->values[0].value_or("?"), QString("1.239"));
        QCOMPARE(send.command->values[1].value_or("?"), QString("1.299"));
        for (int line = 2; line < 6; ++line)
            QVERIFY(!send.command->values[line]); // null and lines not given: kept

        // Signs 0 and 99 are the two ends of the ID range, so the topic reader must take both.
        ParsedCommand dimAuto = p.parse("balo/s1/sign/0/cmd", "{\"op\":\"dim\",\"auto\":[1,4]}");
        QVERIFY(dimAuto.command && !dimAuto.command->dimFixed);
        QCOMPARE(dimAuto.command->dayLevel, 1);
        QCOMPARE(dimAuto.command->nightLevel, 4);
        ParsedCommand dimFixed = p.parse("balo/s1/sign/99/cmd", "{\"op\":\"dim\",\"level\":3.0}");
        QVERIFY(dimFixed.command && dimFixed.command->dimFixed);
        QCOMPARE(dimFixed.command->fixedLevel, 3);

        ParsedCommand formats = p.parse(kTopic, "{\"op\":\"formats\",\"formats\":[\"88.88\"]}");
        QVERIFY(formats.command);
        QCOMPARE(formats.command->formats[0].value_or("?"), QString("88.88"));
        QVERIFY(!formats.command->formats[1]);
        // Unlike a send without values, formats without its list is a valid command.
        QVERIFY(p.parse(kTopic, "{\"op\":\"formats\"}").command);
        QVERIFY(p.parse(kTopic, "{\"op\":\"selftest\"}").command);
        // With no request_id sent, the field is nullopt and not an empty string.
        QCOMPARE(p.parse(kTopic, "{\"op\":\"fetch\"}").command->requestId, std::nullopt);

        // The two times use different offsets on purpose: at is 05:00 UTC and expires is 06:05
        // UTC, 65 minutes later, although the clock digits look five minutes apart.
        ParsedCommand scheduled =
            p.parse(kTopic, "{\"op\":\"selftest\",\"request_id\":\"r1\","
                            "\"at\":\"2026-12-17T06:00:00+01:00\",\"expires\":\"2026-12-17T06:05:00Z\"}");
        QVERIFY(scheduled.command);
        QCOMPARE(scheduled.command->at->toUTC(), QDateTime(QDate(2026, 12, 17), QTime(5, 0), Qt::UTC));
        // The offset as sent, 3600 seconds, must survive the parsing; a time converted to UTC
        // would pass the line above and fail here.
        QCOMPARE(scheduled.command->at->offsetFromUtc(), 3600);
        QCOMPARE(scheduled.command->expires->toUTC(), QDateTime(QDate(2026, 12, 17), QTime(6, 5), Qt::UTC));
        ParsedCommand cancel = p.parse(kTopic, "{\"op\":\"cancel\",\"request_id\":\"r1\"}");
        QVERIFY(cancel.command);
        QCOMPARE(cancel.command->op, SignCommand::Op::Cancel);
        QCOMPARE(cancel.command->requestId.value_or(""), QString("r1"));
    }

    // Forcing is a topic of its own, so that an ACL can grant it: a forced
    // command only there, and only forced ones there; the gateway's journal
    // holds forced commands from either.
    void forcedCommandsComeOnTheirOwnTopic_data()
    {
        QTest::addColumn<QString>("topic");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<bool>("fromJournal");
        QTest::addColumn<QString>("refusal"); // empty: taken, forced
        const QByteArray forced = R"({"op":"send","values":["1"],"force":true})";
        // Sign 1 is not among the IDs the parser was given, and the set is still taken.
        const QByteArray forcedSet = R"({"op":"priceset","name":"n","signs":{"1":["1"]},"force":true})";
        QTest::newRow("forced on its topic") << "balo/s1/sign/5/force" << forced << false << "";
        QTest::newRow("a forced set on its topic") << "balo/s1/priceset/force" << forcedSet << false << "";
        QTest::newRow("forced on the plain topic")
            << kTopic << forced << false << "\"force\":true is taken only on balo/s1/sign/+/force";
        QTest::newRow("a forced set on the plain topic")
            << kSetTopic << forcedSet << false << "balo/s1/priceset/force for a price set";
        // A send without the flag is refused on the force topic, neither forced because of where
        // it came nor sent as a plain one.
        QTest::newRow("not forced on the force topic")
            << "balo/s1/sign/5/force" << QByteArray(R"({"op":"send","values":["1"]})") << false
            << "is a forced one and says \"force\":true";
        QTest::newRow("a fetch on the force topic")
            << "balo/s1/sign/5/force" << QByteArray(R"({"op":"fetch"})") << false << "is a forced one";
        QTest::newRow("another site's force topic")
            << "balo/s2/sign/5/force" << forced << false << "not a command topic";
        // Topic and payload are those of "forced on the plain topic"; the source alone turns the
        // refusal into a command.
        QTest::newRow("from the journal") << kTopic << forced << true << "";
    }
    void forcedCommandsComeOnTheirOwnTopic()
    {
        QFETCH(QString, topic);
        QFETCH(QByteArray, payload);
        QFETCH(bool, fromJournal);
        QFETCH(QString, refusal);
        const ParsedCommand parsed = parser().parse(
            topic, payload, fromJournal ? CommandParser::Source::Journal : CommandParser::Source::Broker);
        if (refusal.isEmpty()) {
            QVERIFY2(parsed.command, qPrintable(parsed.refusal));
            QVERIFY(parsed.command->force);
            // The answer to a forced command goes to the same result topic as that of a plain one,
            // so a listener needs no second subscription.
            QVERIFY(parsed.replyTopic.endsWith("/result"));
        } else {
            QVERIFY(!parsed.command);
            QVERIFY2(parsed.refusal.contains(refusal), qPrintable(parsed.refusal));
        }
    }

    // The board's payload as it publishes it, with the gateway's own fields.
    void priceSetsAreRead()
    {
        const CommandParser p = parser();
        const ParsedCommand set = p.parse(
            "balo/s1/priceset/force",
            "{\"op\":\"priceset\",\"request_id\":\"b-1\",\"name\":\"2026-12-17 morning\","
            "\"signs\":{\"7\":[\"1.239\"],\"05\":[null,\"1.299\"]},\"verify\":false,"
            "\"force\":true,\"at\":\"2026-12-17T06:00:00+01:00\",\"expires\":\"2026-12-17T07:00:00+01:00\"}");
        QVERIFY2(set.command, qPrintable(set.refusal));
        QCOMPARE(set.command->op, SignCommand::Op::PriceSet);
        // A price set belongs to no single sign, so signId holds a reserved value, which the topic
        // functions accept in place of a Sign ID.
        QCOMPARE(set.command->signId, SignCommand::kPriceSetId);
        QCOMPARE(set.replyTopic, QString("balo/s1/priceset/result"));
        QCOMPARE(set.command->priceSet->name, QString("2026-12-17 morning"));
        QCOMPARE(set.command->priceSet->signs.size(), 2);
        // The payload names sign 7 first and writes 5 as "05"; the result has 5 in front and the
        // zero gone.
        QCOMPARE(set.command->priceSet->signs[0].signId, 5); // ascending Sign ID
        QCOMPARE(set.command->priceSet->signs[0].values[1].value_or("?"), QString("1.299"));
        // force is true and verify false in the payload, so swapping the two would show here.
        QVERIFY(set.command->priceSet->force && !set.command->priceSet->verify);
        QVERIFY(set.command->at && set.command->expires);
        // Sign IDs this gateway does not serve are the planner's to refuse.
        QVERIFY(
            p.parse(kSetTopic, "{\"op\":\"priceset\",\"name\":\"n\",\"signs\":{\"42\":[\"1\"]}}").command);
        // This is the same op as a sign's cancel; signId is what tells the two apart.
        const ParsedCommand cancel = p.parse(kSetTopic, "{\"op\":\"cancel\",\"request_id\":\"b-1\"}");
        QVERIFY(cancel.command);
        QCOMPARE(cancel.command->signId, SignCommand::kPriceSetId);
    }

    void rfc3339Times_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("utc"); // empty: refused
        QTest::addColumn<QString>("written");
        QTest::newRow("offset east") << "2026-12-17T06:00:00+01:00"
                                     << "2026-12-17T05:00:00Z"
                                     << "2026-12-17T06:00:00+01:00";
        // West of UTC the offset is added: 02:30 plus 3:30 is 06:00 UTC. The half hour catches a
        // reader that takes the hours alone.
        QTest::newRow("offset west, half hour") << "2026-12-17T02:30:00-03:30"
                                                << "2026-12-17T06:00:00Z"
                                                << "2026-12-17T02:30:00-03:30";
        // Z is written back as Z and not as +00:00.
        QTest::newRow("Z") << "2026-12-17T05:00:00Z"
                           << "2026-12-17T05:00:00Z"
                           << "2026-12-17T05:00:00Z";
        QTest::newRow("lower case, fraction") << "2026-12-17t05:00:00.5z"
                                              << "2026-12-17T05:00:00.500Z"
                                              << "2026-12-17T05:00:00.500Z";
        QTest::newRow("no offset") << "2026-12-17T06:00:00"
                                   << ""
                                   << "";
        QTest::newRow("space for T") << "2026-12-17 06:00:00+01:00"
                                     << ""
                                     << "";
        // A date that does not exist is refused, not rolled over into March.
        QTest::newRow("30 February") << "2026-02-30T06:00:00Z"
                                     << ""
                                     << "";
        QTest::newRow("hour 24") << "2026-12-17T24:00:00Z"
                                 << ""
                                 << "";
        // A leap second counts as the second after it.
        QTest::newRow("leap second") << "2016-12-31T23:59:60Z"
                                     << "2017-01-01T00:00:00Z"
                                     << "2017-01-01T00:00:00Z";
        // 00:59:60.25 at +01:00 is 23:59:60.25 UTC on 31 December, so the test for the end of the
        // day has to be made in UTC. The result moves to the next second and keeps both its
        // fraction and its offset.
        QTest::newRow("leap second east, fraction") << "2017-01-01T00:59:60.25+01:00"
                                                    << "2017-01-01T00:00:00.250Z"
                                                    << "2017-01-01T01:00:00.250+01:00";
        QTest::newRow("second 60 not at the end of a UTC day") << "2026-12-17T05:59:60Z"
                                                               << ""
                                                               << "";
        QTest::newRow("offset 24 h") << "2026-12-17T06:00:00+24:00"
                                     << ""
                                     << "";
        QTest::newRow("time alone") << "06:00:00+01:00"
                                    << ""
                                    << "";
        // The whole text must be the time: even one space after it is refused and not trimmed.
        QTest::newRow("trailing text") << "2026-12-17T06:00:00+01:00 "
                                       << ""
                                       << "";
    }
    void rfc3339Times()
    {
        QFETCH(QString, text);
        QFETCH(QString, utc);
        QFETCH(QString, written);
        const std::optional<QDateTime> time = Rfc3339::parse(text);
        QCOMPARE(time.has_value(), !utc.isEmpty());
        // A row that expects a refusal ends here, after the comparison above has confirmed it;
        // below, time holds a value.
        if (!time)
            return;
        // Qt::ISODate drops the milliseconds, so the form with them is chosen when there are some.
        // The utc column has to follow this: .500Z for a fraction, no fraction for a whole second.
        QCOMPARE(time->toUTC().toString(time->time().msec() ? Qt::ISODateWithMs : Qt::ISODate), utc);
        QCOMPARE(Rfc3339::format(*time), written);
    }

    void aCommandExpiresByItsOwnTimeOrByItsAge()
    {
        const QDateTime received = *Rfc3339::parse("2026-12-17T06:00:00+01:00");
        SignCommand command;
        // The limit itself still counts as in time: at exactly 60 seconds the command lives, one
        // millisecond later it has expired.
        QVERIFY(!command.expiredAt(received.addSecs(60), received, 60));
        QVERIFY(command.expiredAt(received.addMSecs(60001), received, 60));
        // With its own expires the command ends after 10 seconds, though its age is far below the
        // 60 allowed. This boundary is inclusive too.
        command.expires = received.addSecs(10);
        QVERIFY(!command.expiredAt(received.addSecs(10), received, 60));
        QVERIFY(command.expiredAt(received.addMSecs(10001), received, 60));
        // A scheduled command's wait starts at its time.
        SignCommand scheduled;
        // The age is counted from at, one hour after receipt: 3600 + 60 = 3660 seconds is still in
        // time and 3661 is not. Counted from receipt, the command would have expired before it was
        // due.
        scheduled.at = received.addSecs(3600);
        QVERIFY(!scheduled.expiredAt(received.addSecs(3660), received, 60));
        QVERIFY(scheduled.expiredAt(received.addSecs(3661), received, 60));
    }

    void topicsOfTheSite()
    {
        const CommandParser p = parser();
        // The + stands for one topic level, so this filter does not match balo/s1/priceset/cmd;
        // commands for price sets need a subscription of their own.
        QCOMPARE(p.commandFilter(), QString("balo/s1/sign/+/cmd"));
        QCOMPARE(p.resultTopic(5), QString("balo/s1/sign/5/result"));
        QCOMPARE(p.stateTopic(0), QString("balo/s1/sign/0/state"));
        QCOMPARE(p.statusTopic(), QString("balo/s1/status"));
        QCOMPARE(p.scheduleFilter(), QString("balo/s1/sign/+/schedule"));
        QCOMPARE(p.scheduleTopic(7), QString("balo/s1/sign/7/schedule"));
        // scheduleSignOf() undoes scheduleTopic(), for price sets as well, and gives -1 for a
        // topic that is no schedule of this site.
        QCOMPARE(p.scheduleSignOf("balo/s1/sign/7/schedule"), 7);
        QCOMPARE(p.priceSetCommandTopic(), QString("balo/s1/priceset/cmd"));
        QCOMPARE(p.commandTopic(SignCommand::kPriceSetId), QString("balo/s1/priceset/cmd"));
        QCOMPARE(p.resultTopic(SignCommand::kPriceSetId), QString("balo/s1/priceset/result"));
        QCOMPARE(p.scheduleTopic(SignCommand::kPriceSetId), QString("balo/s1/priceset/schedule"));
        QCOMPARE(p.scheduleSignOf("balo/s1/priceset/schedule"), SignCommand::kPriceSetId);
        for (const char* other :
             {"balo/s1/sign/7/cmd", "balo/s2/sign/7/schedule", "balo/s1/sign/07/schedule"})
            QCOMPARE(p.scheduleSignOf(other), -1);
    }

    void requestMemoryKeepsTheLastThousandAnswersPerSignAndEveryWaitingCommand()
    {
        RequestMemory memory;
        QVERIFY(!memory.recall(5, "r-0"));
        memory.waiting(5, "r-0");
        QCOMPARE(memory.recall(5, "r-0")->finished, false);
        QVERIFY(memory.recall(5, "r-0")->answer.isEmpty());
        // A second call for the same ID updates the entry, here from no answer to "scheduled", and
        // leaves it unfinished.
        memory.waiting(5, "r-0", "scheduled");
        QCOMPARE(memory.recall(5, "r-0")->answer, QByteArray("scheduled"));
        QVERIFY(!memory.recall(6, "r-0")); // another sign, another command

        // This command stays waiting through all that follows, to show that a thousand finished
        // ones do not push it out.
        memory.waiting(5, "long");
        memory.finished(5, "r-0", "done 0");
        QCOMPARE(memory.recall(5, "r-0")->finished, true);
        QCOMPARE(memory.recall(5, "r-0")->answer, QByteArray("done 0"));
        // With r-0 this makes 1001 finished answers, one more than is kept, so exactly one has to
        // go.
        for (int i = 1; i <= RequestMemory::kRemembered; ++i)
            memory.finished(5, QString("r-%1").arg(i), QByteArray::number(i));
        QCOMPARE(memory.finishedCount(), RequestMemory::kRemembered);
        // r-0 was the oldest answer and is forgotten; a waiting command never is.
        QVERIFY(!memory.recall(5, "r-0"));
        QCOMPARE(memory.recall(5, "r-1000")->answer, QByteArray("1000"));
        QCOMPARE(memory.recall(5, "long")->finished, false);
        // The answers come oldest first, in the order they finished, and without the command that
        // still waits.
        const std::vector<RequestMemory::Finished> answers = memory.finishedAnswers();
        QCOMPARE(answers.front().requestId, QString("r-1"));
        QCOMPARE(answers.back().requestId, QString("r-1000"));
    }

    void orderedJsonKeepsTheKeyOrder()
    {
        OrderedJson json;
        // QJsonObject would sort these keys as ok, op, request_id, values, so the expected text
        // fails if the object is built through it. The quote inside the ID also shows that strings
        // are escaped.
        json.add("request_id", "r\"1")
            .add("op", "send")
            .add("ok", true)
            .add("values", QJsonArray{"1", QJsonValue()});
        QCOMPARE(
            json.toJson(),
            QByteArray("{\"request_id\":\"r\\\"1\",\"op\":\"send\",\"ok\":true,\"values\":[\"1\",null]}"));
        QCOMPARE(OrderedJson().toJson(), QByteArray("{}"));
    }
};

// Runs on a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestZarndCommand)
#include "tst_zarnd_command.moc"

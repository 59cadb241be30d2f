// What the gateway answers, publishes and logs for each command, in process:
// the sign session over a line in memory with its pause cut to nothing, the
// broker replaced by a list of what would be published.

#include "filebytes.h"
#include "gatewayfixture.h"
#include "manualclock.h"

#include <QJsonArray>
#include <QTemporaryDir>

namespace {

// The gateway with a take() that waits until the queue has run empty, and the
// last payload published on a topic.
struct InProcessGateway : GatewayFixture {
    bool take(const QString& topic, const QByteArray& payload)
    {
        gateway.take(topic, payload);
        return waitIdle();
    }
    QJsonObject lastOn(const QString& topic) const
    {
        for (auto it = published.crbegin(); it != published.crend(); ++it)
            if (it->topic == topic)
                return QJsonDocument::fromJson(it->payload).object();
        return {};
    }
};

} // namespace

class TestZarndAnswers : public QObject {
    Q_OBJECT
private slots:
    // A publisher's text reaches the journal escaped: a request id, an op, a
    // field name or a topic level with a line break cannot forge a line.
    void publisherTextCannotForgeALogLine_data()
    {
        QTest::addColumn<QString>("topic");
        QTest::addColumn<QByteArray>("payload");
        const QByteArray forged = "x\\nzarnd: stopping"; // as JSON writes a line feed
        QTest::newRow("request_id of a job that runs")
            << "balo/s1/sign/5/cmd"
            << "{\"op\":\"selftest\",\"request_id\":\"" + forged + "\"}";
        QTest::newRow("request_id of a refused job") << "balo/s1/sign/5/cmd"
                                                     << "{\"op\":\"dim\",\"request_id\":\"" + forged + "\"}";
        QTest::newRow("op") << "balo/s1/sign/5/cmd"
                            << "{\"op\":\"" + forged + "\"}";
        QTest::newRow("field name") << "balo/s1/sign/5/cmd"
                                    << "{\"op\":\"fetch\",\"" + forged + "\":1}";
        QTest::newRow("Sign ID level")
            << "balo/s1/sign/x\nzarnd: stopping/cmd" << QByteArray("{\"op\":\"fetch\"}");
        QTest::newRow("escape sequence in the op")
            << "balo/s1/sign/5/cmd" << QByteArray("{\"op\":\"\\u001b[2J\\r\"}");
    }
    void publisherTextCannotForgeALogLine()
    {
        QFETCH(QString, topic);
        QFETCH(QByteArray, payload);
        InProcessGateway g;
        QVERIFY(g.take(topic, payload));
        QCOMPARE(g.log.size(), 1);
        const QString line = g.log.first();
        for (QChar c : line)
            QVERIFY2(c.unicode() >= 0x20 && c.unicode() != 0x7f, qPrintable(line));
        QVERIFY2(line.contains("x\\nzarnd: stopping") || line.contains("\\x1b[2J\\x0d"), qPrintable(line));
    }

    // Formats go out as the console and zarnctl send them: through the edit
    // mask and back, blanks dropped.
    void formatsGoOutWithoutBlanks()
    {
        InProcessGateway g;
        QVERIFY(g.take("balo/s1/sign/5/cmd", "{\"op\":\"formats\",\"formats\":[\"88 88\",\" 8.88 \",\"\"]}"));
        QCOMPARE(g.line.messages.last(),
                 QByteArray("@@@@@@@@@@{D05,M=TVQ}{F1,8888    }{F2,8.88    }{F3,        }"
                            "{F4,8888.88 }{F5,8888.88 }{F6,8888.88 }{E}"));
        QVERIFY(g.lastOn("balo/s1/sign/5/result")["ok"].toBool());
    }

    // A refusal for the topic itself still answers with the request's id and op.
    void aRefusedTopicKeepsTheRequestId_data()
    {
        QTest::addColumn<QString>("idLevel");
        QTest::addColumn<QString>("error");
        QTest::newRow("leading zero") << "05"
                                      << "Sign ID \"05\"";
        QTest::newRow("out of range") << "100"
                                      << "Sign ID \"100\"";
        QTest::newRow("not a number") << "x"
                                      << "Sign ID \"x\"";
    }
    void aRefusedTopicKeepsTheRequestId()
    {
        QFETCH(QString, idLevel);
        QFETCH(QString, error);
        InProcessGateway g;
        QVERIFY(g.take("balo/s1/sign/" + idLevel + "/cmd", "{\"op\":\"fetch\",\"request_id\":\"r-5\"}"));
        const QJsonObject answer = g.lastOn("balo/s1/sign/" + idLevel + "/result");
        QCOMPARE(answer["request_id"].toString(), QString("r-5"));
        QCOMPARE(answer["op"].toString(), QString("fetch"));
        QCOMPARE(answer["ok"].toBool(true), false);
        QVERIFY2(answer["error"].toString().contains(error), qPrintable(answer["error"].toString()));
        QVERIFY(g.line.messages.isEmpty());
    }

    // A reply that is no sign's fails the fetch, naming what came, and changes
    // nothing: neither the retained state nor the sign memory.
    void aReplyThatIsNoSignsChangesNothing()
    {
        InProcessGateway g;
        QTemporaryDir dir;
        const QString memory = dir.filePath("signs.json");
        g.gateway.keepSignMemory(memory);
        QVERIFY(
            g.take("balo/s1/sign/5/cmd", "{\"op\":\"send\",\"values\":[\"1.23\",\"\",\"\",\"\",\"\",\"\"]}"));
        const QJsonObject sent = g.lastOn("balo/s1/sign/5/state");
        const SignMemory::Sign remembered = *SignMemory::load(memory).memory.sign("COM1", 5);
        QByteArray noise(97, '\0');
        for (int i = 0; i < noise.size(); ++i)
            noise[i] = char(i * 53 + 7);
        g.line.reply = noise;
        QVERIFY(g.take("balo/s1/sign/5/cmd", "{\"op\":\"fetch\"}"));
        const QJsonObject answer = g.lastOn("balo/s1/sign/5/result");
        QCOMPARE(answer["ok"].toBool(true), false);
        QVERIFY2(
            answer["error"].toString().startsWith("sign 05: not a sign's system data: the format of line 1"),
            qPrintable(answer["error"].toString()));
        QVERIFY(!answer.contains("values"));
        QCOMPARE(g.lastOn("balo/s1/sign/5/state"), sent);
        // Its values and formats; the watch only counts the read-back as missed.
        const SignMemory::Sign now = *SignMemory::load(memory).memory.sign("COM1", 5);
        QCOMPARE(now.values, remembered.values);
        QCOMPARE(now.formats, remembered.formats);
        QCOMPARE(now.state.missedReadBacks, 1);
    }

    // The retained state shows each line as the sign keeps it, eight
    // characters, whether it was sent or fetched: a send and a fetch of the
    // same values give the same state.
    void stateReadsTheSameAfterASendAndAFetch()
    {
        InProcessGateway g;
        QVERIFY(g.take("balo/s1/sign/5/cmd",
                       "{\"op\":\"send\",\"values\":[\"1.23\",\"12.5\",\"\",\"0\",\"9999.99\",\"7\"]}"));
        const QJsonObject sent = g.lastOn("balo/s1/sign/5/state");
        QCOMPARE(sent["source"].toString(), QString("send"));

        QByteArray reply = "#";
        for (int line = 0; line < 6; ++line)
            reply += sent["values"][line].toString().toLatin1() + sent["formats"][line].toString().toLatin1();
        QCOMPARE(reply.size(), 97);
        g.line.reply = reply;
        QVERIFY(g.take("balo/s1/sign/5/cmd", "{\"op\":\"fetch\"}"));
        const QJsonObject fetched = g.lastOn("balo/s1/sign/5/state");
        QCOMPARE(fetched["source"].toString(), QString("fetch"));
        QCOMPARE(fetched["values"], sent["values"]);
        QCOMPARE(fetched["formats"], sent["formats"]);
        QCOMPARE(sent["values"][0].toString(), QString("   1.23 "));
        QVERIFY(g.lastOn("balo/s1/sign/5/state").contains("time"));
        QVERIFY(std::all_of(g.published.begin(), g.published.end(), [](const GatewayFixture::Published& p) {
            return p.retained == p.topic.endsWith("/state");
        }));
    }

    // The line is taken for a burst and let go once the queue has stayed
    // empty for the let-go delay; a command within the delay keeps it.
    void theLineIsLetGoOnceTheQueueHasStayedEmpty()
    {
        ManualClock clock; // outlives the gateway, whose let-go timer it made
        InProcessGateway g;
        g.gateway.setTimerClock(clock);
        int taken = 0;
        int letGo = 0;
        g.gateway.setLineHolding([&] { ++taken; }, [&] { ++letGo; });
        QVERIFY(!g.gateway.holdsLine());

        QVERIFY(g.take("balo/s1/sign/5/cmd", "{\"op\":\"selftest\"}"));
        QCOMPARE(taken, 1);
        QVERIFY(g.gateway.holdsLine());
        clock.advance(Gateway::kLetGoDelayMs - 1);
        QCOMPARE(letGo, 0);
        QVERIFY(g.take("balo/s1/sign/5/cmd", "{\"op\":\"selftest\"}"));
        clock.advance(Gateway::kLetGoDelayMs - 1);
        QCOMPARE(letGo, 0);
        clock.advance(1);
        QCOMPARE(letGo, 1);
        QVERIFY(!g.gateway.holdsLine());
        QVERIFY(g.gateway.atRest());
        clock.advance(10 * Gateway::kLetGoDelayMs);
        QCOMPARE(letGo, 1);
        QCOMPARE(g.line.messages.size(), 2);
    }

    // After a fetch that timed out the sign may still answer, and another
    // program's request would count its answer: the line is let go only once it
    // has been quiet for a reply's 102 ms at 9600 bit/s and 2 s.
    void theLineIsLetGoQuietAfterAReplyTimedOut()
    {
        ManualClock clock;
        InProcessGateway g;
        g.session.setClock(clock);
        g.gateway.setTimerClock(clock);
        int letGo = 0;
        g.gateway.setLineHolding([] {}, [&] { ++letGo; });
        g.gateway.take("balo/s1/sign/5/cmd", "{\"op\":\"fetch\"}");
        clock.advance(0); // the pause
        QCOMPARE(g.line.messages.size(), 1);
        clock.advance(SignSession::kReplyTimeoutMs);
        QVERIFY(g.waitIdle());
        QVERIFY(g.lastOn("balo/s1/sign/5/result")["error"].toString().endsWith("(timed out)"));
        clock.advance(1000);
        QByteArray late = "#"; // the sign's answer, a second after the time-out
        for (int line = 0; line < 6; ++line)
            late += "   1.5  8888.88 ";
        emit g.line.received(late);
        clock.advance(2101); // past the let-go delay, which ended 2 s after the time-out
        QCOMPARE(letGo, 0);
        clock.advance(1);
        QCOMPARE(letGo, 1);
    }

    // A line that cannot be taken fails the job with the cause, each sign of a
    // price set once, and publishes no state: nothing reached a sign. The next
    // job tries again.
    void aLineThatCannotBeTakenFailsTheJob_data()
    {
        QTest::addColumn<QString>("topic");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("signs");
        QTest::newRow("self test") << "balo/s1/sign/5/cmd" << QByteArray("{\"op\":\"selftest\"}") << "busy"
                                   << 0;
        QTest::newRow("send") << "balo/s1/sign/5/cmd" << QByteArray("{\"op\":\"send\",\"values\":[\"1.23\"]}")
                              << "busy" << 0;
        QTest::newRow("fetch") << "balo/s1/sign/5/cmd" << QByteArray("{\"op\":\"fetch\"}") << "busy" << 0;
        QTest::newRow("price set of two signs")
            << "balo/s1/priceset/cmd"
            << QByteArray(
                   "{\"op\":\"priceset\",\"name\":\"m\",\"signs\":{\"5\":[\"1.23\"],\"6\":[\"4.56\"]}}")
            << "2 of 2 signs failed" << 2;
    }
    void aLineThatCannotBeTakenFailsTheJob()
    {
        QFETCH(QString, topic);
        QFETCH(QByteArray, payload);
        QFETCH(QString, error);
        QFETCH(int, signs);
        InProcessGateway g;
        bool busy = true;
        g.gateway.setLineHolding(
            [&] {
                if (busy)
                    throw std::runtime_error("COM1 (/dev/ttyS0): busy (another program holds the line)");
            },
            [] {});
        QVERIFY(g.take(topic, payload));
        const QString resultTopic = QString(topic).replace("/cmd", "/result");
        QJsonObject answer = g.lastOn(resultTopic);
        QCOMPARE(answer["ok"].toBool(true), false);
        QVERIFY2(answer["error"].toString().contains(error), qPrintable(answer["error"].toString()));
        QCOMPARE(answer["signs"].toArray().size(), signs);
        for (const QJsonValue& sign : answer["signs"].toArray())
            QVERIFY2(sign["error"].toString().contains("busy"), qPrintable(sign["error"].toString()));
        for (const GatewayFixture::Published& p : g.published)
            QVERIFY2(!p.topic.endsWith("/state"), qPrintable(p.topic));
        QVERIFY(g.line.messages.isEmpty());
        busy = false;
        QVERIFY(g.take("balo/s1/sign/5/cmd", "{\"op\":\"selftest\",\"request_id\":\"b\"}"));
        QVERIFY(g.lastOn("balo/s1/sign/5/result")["ok"].toBool());
        QCOMPARE(g.line.messages.size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestZarndAnswers)
#include "tst_zarnd_answers.moc"

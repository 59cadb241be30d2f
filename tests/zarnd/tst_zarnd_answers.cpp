// What the gateway answers, publishes and logs for each command, in process:
// the sign session over a line in memory with its pause cut to nothing, the
// broker replaced by a list of what would be published.

#include "gateway.h"
#include "recordingline.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

namespace {

struct Published {
    QString topic;
    QJsonObject payload;
    bool retained;
};

// A gateway for site s1 serving every Sign ID, with ZARN.INI's formats all 8888.88.
struct InProcessGateway {
    InProcessGateway()
    {
        session.setSendPause(0);
        LineTexts formats;
        formats.fill("8888.88");
        std::bitset<100> ids;
        ids.set();
        gateway = std::make_unique<Gateway>(
            CommandParser("s1", ids), session, formats,
            [this](const QString& topic, const QByteArray& payload, bool retain) {
                published.append({topic, QJsonDocument::fromJson(payload).object(), retain});
            },
            [this](const QString& line) { log.append(line); });
    }

    // Takes the message and waits until the queue has run empty.
    bool take(const QString& topic, const QByteArray& payload)
    {
        gateway->take(topic, payload);
        return QTest::qWaitFor([this] { return gateway->idle(); }, 10000);
    }
    QJsonObject lastOn(const QString& topic) const
    {
        for (auto it = published.crbegin(); it != published.crend(); ++it)
            if (it->topic == topic)
                return it->payload;
        return {};
    }

    RecordingLine line;
    SignSession session{line, "zarnd"};
    std::unique_ptr<Gateway> gateway;
    QList<Published> published;
    QStringList log;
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
};

QTEST_GUILESS_MAIN(TestZarndAnswers)
#include "tst_zarnd_answers.moc"

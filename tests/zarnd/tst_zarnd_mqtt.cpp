// The MQTT client against a real mosquitto on a loopback port: connection,
// subscriptions, publishing, the Last Will, reconnecting, and passwords.

#include "mosquittobroker.h"
#include "mqttclient.h"

#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>

Q_DECLARE_METATYPE(MqttClient::Event)

namespace {

struct EventLog {
    explicit EventLog(MqttClient& client)
    {
        QObject::connect(&client, &MqttClient::event, [this](MqttClient::Event event, const QString& detail) {
            events.append({event, detail});
        });
    }
    int count(MqttClient::Event kind) const
    {
        return int(
            std::count_if(events.begin(), events.end(), [kind](const auto& e) { return e.first == kind; }));
    }
    QStringList details(MqttClient::Event kind) const
    {
        QStringList texts;
        for (const auto& [event, detail] : events)
            if (event == kind)
                texts.append(detail);
        return texts;
    }
    QList<QPair<MqttClient::Event, QString>> events;
};

MqttClient::Options optionsFor(const MosquittoBroker& broker, const QString& clientId)
{
    MqttClient::Options options;
    QString error;
    options.broker = BrokerAddress::parse(broker.url(), &error);
    options.clientId = clientId;
    options.cleanSession = false;
    options.willTopic = "t/status";
    options.willPayload = "offline";
    options.willRetain = true;
    options.subscriptions = {"t/+/cmd"};
    return options;
}

// What the broker holds retained on a topic now, read by a fresh subscriber;
// empty when nothing comes.
QByteArray retained(const MosquittoBroker& broker, const QString& topic)
{
    TopicWatcher watcher(broker, topic, {"--retained-only"});
    if (!watcher.waitReady())
        return {};
    if (!QTest::qWaitFor([&] { return !watcher.payloadsOn(topic).isEmpty(); }, 2000))
        return {};
    return watcher.payloadsOn(topic).value(0);
}

} // namespace

class TestZarndMqtt : public QObject {
    Q_OBJECT
private slots:
    void brokerAddresses_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("shown"); // empty: refused
        QTest::newRow("plain with port") << "mqtt://broker.example:1884"
                                         << "mqtt://broker.example:1884";
        QTest::newRow("plain default port") << "mqtt://10.0.0.1"
                                            << "mqtt://10.0.0.1:1883";
        QTest::newRow("tls default port") << "mqtts://broker.example/"
                                          << "mqtts://broker.example:8883";
        QTest::newRow("IPv6") << "mqtt://[::1]:1990"
                              << "mqtt://[::1]:1990";
        QTest::newRow("other scheme") << "http://broker.example"
                                      << "";
        QTest::newRow("no host") << "mqtt://:1883"
                                 << "";
        QTest::newRow("a path") << "mqtt://broker.example/x"
                                << "";
        QTest::newRow("password in the address") << "mqtt://u:secret@broker.example"
                                                 << "";
        QTest::newRow("no scheme") << "broker.example:1883"
                                   << "";
    }
    void brokerAddresses()
    {
        QFETCH(QString, url);
        QFETCH(QString, shown);
        QString error;
        const BrokerAddress address = BrokerAddress::parse(url, &error);
        QCOMPARE(error.isEmpty(), !shown.isEmpty());
        if (!shown.isEmpty())
            QCOMPARE(address.toString(), shown);
        QVERIFY(!error.contains("secret"));
    }

    void retryDelaysStartAtOnceThenDoubleUpTo30Seconds()
    {
        QList<int> delays;
        for (int failures = 1; failures <= 8; ++failures)
            delays.append(MqttClient::retryDelaySeconds(failures));
        QCOMPARE(delays, (QList<int>{0, 1, 2, 4, 8, 16, 30, 30}));
    }

    void receivesCommandsAndPublishes()
    {
        MosquittoBroker broker;
        QVERIFY(broker.isRunning());
        TopicWatcher watcher(broker, "t/out");
        QVERIFY(watcher.waitReady());
        // Held retained before the client subscribes: it comes marked as retained.
        QVERIFY(broker.publish("t/9/cmd", "held", {"-r"}));
        MqttClient client(optionsFor(broker, "c-receive"));
        EventLog log(client);
        QSignalSpy received(&client, &MqttClient::messageReceived);
        QString error;
        QVERIFY2(client.start(&error), qPrintable(error));
        QTRY_COMPARE_WITH_TIMEOUT(log.count(MqttClient::Event::Connected), 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!received.isEmpty(), 10000);
        QCOMPARE(received.first().at(1).toByteArray(), QByteArray("held"));
        QCOMPARE(received.first().at(2).toBool(), true);
        received.clear();

        QVERIFY(broker.publish("t/7/cmd", "{\"op\":\"fetch\"}"));
        QTRY_VERIFY_WITH_TIMEOUT(!received.isEmpty(), 10000);
        QCOMPARE(received.first().at(0).toString(), QString("t/7/cmd"));
        QCOMPARE(received.first().at(1).toByteArray(), QByteArray("{\"op\":\"fetch\"}"));
        QCOMPARE(received.first().at(2).toBool(), false);

        client.publish("t/out", "one", 1, false);
        client.publish("t/out", "two", 1, false);
        QTRY_COMPARE_WITH_TIMEOUT(watcher.payloadsOn("t/out"), (QList<QByteArray>{"one", "two"}), 10000);
    }

    // More retained messages than the broker queues for a client, in more
    // bytes than the sockets hold, as a chain's snapshot is: taken a filter
    // at a time, each piece within the queue, it comes whole by Synced.
    void aSnapshotBeyondTheBrokersQueueComesWhole()
    {
        MosquittoBroker::Config config;
        config.maxQueuedMessages = 100;
        MosquittoBroker broker(config);
        QVERIFY(broker.isRunning());
        constexpr int kPieces = 40;
        constexpr int kPerPiece = 80;
        MqttClient filler(optionsFor(broker, "c-filler"));
        EventLog fillerLog(filler);
        QString error;
        QVERIFY(filler.start(&error));
        QTRY_COMPARE_WITH_TIMEOUT(fillerLog.count(MqttClient::Event::Connected), 1, 10000);
        const QByteArray payload(4096, 'x'); // 13 MB in all
        for (int piece = 0; piece < kPieces; ++piece)
            for (int n = 0; n < kPerPiece; ++n)
                filler.publish(QStringLiteral("s/%1/%2").arg(piece).arg(n), payload, 1, true);
        filler.finish(60000);
        QTRY_COMPARE_WITH_TIMEOUT(fillerLog.count(MqttClient::Event::Stopped), 1, 60000);

        MqttClient::Options options = optionsFor(broker, "c-snapshot");
        options.cleanSession = true;
        for (int piece = 0; piece < kPieces; ++piece)
            options.snapshotSubscriptions << QStringLiteral("s/%1/+").arg(piece);
        MqttClient client(options);
        EventLog log(client);
        int received = 0;
        QObject::connect(&client, &MqttClient::messageReceived, [&] { ++received; });
        QVERIFY(client.start(&error));
        QTRY_COMPARE_WITH_TIMEOUT(log.count(MqttClient::Event::Synced), 1, 30000);
        QCOMPARE(received, kPieces * kPerPiece);
    }

    // A receiver that dies while it holds a QoS 1 message (here: the client is
    // destroyed inside the slot, as a kill would leave it) has not acknowledged
    // it: the broker sends it again to the next connection of the session.
    void aMessageIsAcknowledgedOnlyAfterItsReceiverReturned()
    {
        MosquittoBroker broker;
        QVERIFY(broker.isRunning());
        auto first = std::make_unique<MqttClient>(optionsFor(broker, "c-ack"));
        EventLog log(*first);
        QString error;
        QVERIFY(first->start(&error));
        QTRY_COMPARE_WITH_TIMEOUT(log.count(MqttClient::Event::Synced), 1, 10000);
        QByteArray seen;
        QObject::connect(first.get(), &MqttClient::messageReceived,
                         [&](const QString&, const QByteArray& payload) {
                             seen = payload;
                             first.reset();
                         });
        QVERIFY(broker.publish("t/1/cmd", "taken, never acknowledged"));
        QTRY_COMPARE_WITH_TIMEOUT(seen, QByteArray("taken, never acknowledged"), 10000);

        MqttClient second(optionsFor(broker, "c-ack"));
        QSignalSpy received(&second, &MqttClient::messageReceived);
        QVERIFY(second.start(&error));
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 10000);
        QCOMPARE(received.first().at(1).toByteArray(), QByteArray("taken, never acknowledged"));
        QVERIFY(second.sessionPresent());

        // Acknowledged this time: a third connection gets nothing more.
        QTest::qWait(200);
        MqttClient third(optionsFor(broker, "c-ack"));
        EventLog thirdLog(third);
        QSignalSpy again(&third, &MqttClient::messageReceived);
        second.finish();
        QTRY_VERIFY_WITH_TIMEOUT(!second.isConnected(), 10000);
        QVERIFY(third.start(&error));
        QTRY_COMPARE_WITH_TIMEOUT(thirdLog.count(MqttClient::Event::Synced), 1, 10000);
        QCOMPARE(again.size(), 0);
    }

    // A broker that comes back without the session (no persistence) is said
    // once per loss; a clean session expects none.
    void aSessionTheBrokerLostIsSaid()
    {
        MosquittoBroker broker;
        MqttClient client(optionsFor(broker, "c-session"));
        EventLog log(client);
        QString error;
        QVERIFY(client.start(&error));
        QTRY_COMPARE_WITH_TIMEOUT(log.count(MqttClient::Event::Connected), 1, 10000);
        QVERIFY(broker.restart()); // persistence keeps it
        QTRY_COMPARE_WITH_TIMEOUT(log.count(MqttClient::Event::Connected), 2, 15000);
        QCOMPARE(log.count(MqttClient::Event::SessionLost), 0);

        QVERIFY(broker.stop());
        QVERIFY(QFile::remove(broker.dir() + "/mosquitto.db"));
        QVERIFY(broker.start());
        QTRY_COMPARE_WITH_TIMEOUT(log.count(MqttClient::Event::Connected), 3, 15000);
        QCOMPARE(log.count(MqttClient::Event::SessionLost), 1);
        QVERIFY(log.details(MqttClient::Event::SessionLost).first().contains("persistence true"));
        // Back at once after the loss: the first try comes without a pause.
        QCOMPARE(log.details(MqttClient::Event::RetryScheduled).first(), QString("0"));
    }

    // What a broker (or whatever answers on its port) sends is outside input:
    // a packet that breaks the protocol ends the connection with its reason.
    void malformedPacketsFromTheBrokerAreRefused_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("reason");
        QTest::newRow("length of five bytes") << QByteArray::fromHex("30ffffffff7f") << "four bytes";
        QTest::newRow("larger than allowed") << QByteArray::fromHex("30ffffff7f") << "more than";
        QTest::newRow("topic past the end") << QByteArray::fromHex("300400ff6162") << "valid topic";
        QTest::newRow("topic not UTF-8") << QByteArray::fromHex("30040002c328") << "valid topic";
        QTest::newRow("QoS 3") << QByteArray::fromHex("36050001610001") << "QoS 3";
        QTest::newRow("no packet id") << QByteArray::fromHex("3206000161000000") << "packet identifier";
        QTest::newRow("properties past the end")
            << QByteArray::fromHex("300400016109") << "malformed properties";
        QTest::newRow("unknown property")
            << QByteArray::fromHex("3006000161" "02ff00") << "malformed properties";
        QTest::newRow("a topic alias") << QByteArray::fromHex("3008000161032300017a") << "topic alias";
        QTest::newRow("a second CONNACK") << QByteArray::fromHex("20020000") << "second CONNACK";
        QTest::newRow("an AUTH packet") << QByteArray::fromHex("f000") << "does not take";
    }
    void malformedPacketsFromTheBrokerAreRefused()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, reason);
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        MqttClient::Options options;
        QString error;
        options.broker = BrokerAddress::parse(QStringLiteral("mqtt://127.0.0.1:%1").arg(server.serverPort()), &error);
        options.clientId = "c-fake";
        MqttClient client(options);
        EventLog log(client);
        QSignalSpy received(&client, &MqttClient::messageReceived);
        QVERIFY(client.start(&error));
        QTRY_VERIFY_WITH_TIMEOUT(server.hasPendingConnections(), 10000);
        QTcpSocket* fake = server.nextPendingConnection();
        QTRY_VERIFY_WITH_TIMEOUT(fake->bytesAvailable() > 0 || fake->waitForReadyRead(100), 10000);
        fake->readAll();
        fake->write(QByteArray::fromHex("2003000000") + bytes); // accepted, then the fault
        QTRY_VERIFY_WITH_TIMEOUT(log.count(MqttClient::Event::Lost) >= 1, 10000);
        const QString why = log.details(MqttClient::Event::Lost).first();
        QVERIFY2(why.contains(reason), qPrintable(why));
        QCOMPARE(received.size(), 0);
    }

    void lastWillWhenTheConnectionDropsButNotOnACleanFinish()
    {
        MosquittoBroker broker;
        {
            MqttClient client(optionsFor(broker, "c-will"));
            EventLog log(client);
            QString error;
            QVERIFY(client.start(&error));
            QTRY_COMPARE_WITH_TIMEOUT(log.count(MqttClient::Event::Connected), 1, 10000);
            client.publish("t/status", "online", 1, true);
            QTRY_COMPARE_WITH_TIMEOUT(retained(broker, "t/status"), QByteArray("online"), 10000);
            client.finish();
            QTRY_COMPARE_WITH_TIMEOUT(log.count(MqttClient::Event::Stopped), 1, 10000);
        }
        // A clean disconnect: the Will stays unsaid.
        QCOMPARE(retained(broker, "t/status"), QByteArray("online"));

        {
            MqttClient client(optionsFor(broker, "c-will"));
            EventLog log(client);
            QString error;
            QVERIFY(client.start(&error));
            QTRY_COMPARE_WITH_TIMEOUT(log.count(MqttClient::Event::Connected), 1, 10000);
        } // destroyed without a DISCONNECT, as a crash would leave it
        QTRY_COMPARE_WITH_TIMEOUT(retained(broker, "t/status"), QByteArray("offline"), 15000);
    }

    void reconnectsAfterTheBrokerRestartsAndSendsWhatWaited()
    {
        MosquittoBroker broker;
        MqttClient client(optionsFor(broker, "c-restart"));
        EventLog log(client);
        QString error;
        QVERIFY(client.start(&error));
        QTRY_COMPARE_WITH_TIMEOUT(log.count(MqttClient::Event::Connected), 1, 10000);

        QVERIFY(broker.stop());
        QTRY_VERIFY_WITH_TIMEOUT(log.count(MqttClient::Event::Lost) >= 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(log.count(MqttClient::Event::RetryScheduled) >= 2, 10000);
        QCOMPARE(log.details(MqttClient::Event::RetryScheduled).mid(0, 2), (QStringList{"0", "1"}));
        client.publish("t/out", "while away", 1, true);

        QVERIFY(broker.start());
        QTRY_COMPARE_WITH_TIMEOUT(log.count(MqttClient::Event::Connected), 2, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(retained(broker, "t/out"), QByteArray("while away"), 10000);
    }

    void passwordIsRequiredAndChecked()
    {
        MosquittoBroker::Config config;
        config.users = {{"site-s1", "right horse"}};
        MosquittoBroker broker(config);
        QVERIFY2(broker.isRunning(), broker.log().constData());

        MqttClient::Options wrong = optionsFor(broker, "c-wrong");
        wrong.username = "site-s1";
        wrong.password = "wrong";
        MqttClient refused(wrong);
        EventLog refusedLog(refused);
        QString error;
        QVERIFY(refused.start(&error));
        QTRY_VERIFY_WITH_TIMEOUT(refusedLog.count(MqttClient::Event::Refused) >= 1, 10000);
        QVERIFY2(refusedLog.details(MqttClient::Event::Refused).first().contains("(0x87)"),
                 qPrintable(refusedLog.details(MqttClient::Event::Refused).first()));
        QCOMPARE(refusedLog.count(MqttClient::Event::Connected), 0);

        MqttClient::Options anonymous = optionsFor(broker, "c-anonymous");
        MqttClient nobody(anonymous);
        EventLog nobodyLog(nobody);
        QVERIFY(nobody.start(&error));
        QTRY_VERIFY_WITH_TIMEOUT(nobodyLog.count(MqttClient::Event::Refused) >= 1, 10000);

        MqttClient::Options right = optionsFor(broker, "c-right");
        right.username = "site-s1";
        right.password = "right horse";
        MqttClient accepted(right);
        EventLog acceptedLog(accepted);
        QVERIFY(accepted.start(&error));
        QTRY_COMPARE_WITH_TIMEOUT(acceptedLog.count(MqttClient::Event::Connected), 1, 10000);
        QVERIFY(!broker.log().contains("right horse"));
    }

    // A broker whose certificate a private CA signed: without --cafile the
    // client says the certificate was not trusted and what to do, on every
    // try; with the CA it connects.
    void privateCaIsNamedWithCafile()
    {
        MosquittoBroker::Config config;
        config.tls = true;
        MosquittoBroker broker(config);
        QVERIFY2(broker.isRunning(), broker.log().constData());
        QString error;

        MqttClient::Options systemCas = optionsFor(broker, "c-system-cas");
        systemCas.broker = BrokerAddress::parse(broker.tlsUrl(), &error);
        MqttClient untrusted(systemCas);
        EventLog untrustedLog(untrusted);
        QVERIFY2(untrusted.start(&error), qPrintable(error));
        QTRY_VERIFY_WITH_TIMEOUT(untrustedLog.count(MqttClient::Event::Lost) >= 2, 15000);
        for (const QString& why : untrustedLog.details(MqttClient::Event::Lost)) {
            QVERIFY2(why.contains("certificate was not trusted") && why.contains("--cafile"),
                     qPrintable(why));
        }
        QCOMPARE(untrustedLog.count(MqttClient::Event::Connected), 0);

        MqttClient::Options withCa = systemCas;
        withCa.clientId = "c-with-ca";
        withCa.caFile = broker.caFile();
        MqttClient trusted(withCa);
        EventLog trustedLog(trusted);
        QVERIFY2(trusted.start(&error), qPrintable(error));
        QTRY_COMPARE_WITH_TIMEOUT(trustedLog.count(MqttClient::Event::Connected), 1, 10000);
    }

    void aNulInTheUserNameIsRefusedAtStart()
    {
        MqttClient::Options options;
        QString error;
        options.broker = BrokerAddress::parse("mqtt://127.0.0.1:1", &error);
        options.clientId = "c-nul";
        options.username = QStringLiteral("south") + QChar(0) + QStringLiteral("zz");
        MqttClient client(options);
        QVERIFY(!client.start(&error));
        QVERIFY2(error.contains("U+0000"), qPrintable(error));
    }

    void unreadableCaFileIsRefusedAtStart()
    {
        MqttClient::Options options;
        QString error;
        options.broker = BrokerAddress::parse("mqtts://127.0.0.1:1", &error);
        options.clientId = "c-tls";
        options.caFile = "/nonexistent/ca.pem";
        MqttClient client(options);
        QVERIFY(!client.start(&error));
        QVERIFY(error.contains("/nonexistent/ca.pem"));
    }
};

QTEST_GUILESS_MAIN(TestZarndMqtt)
#include "tst_zarnd_mqtt.moc"

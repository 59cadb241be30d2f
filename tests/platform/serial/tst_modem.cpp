/*
 * Runs Modem and ModemDialer against a peer on the far end of a line, and checks command expansion
 * and answer recognition on their own. Two kinds of time are at work: bytes travel in real time
 * and have to be waited for, while pauses and time limits follow a manual clock that the tests
 * advance. An answer has to arrive before the clock moves on, or the timers it starts are not yet
 * running. Since hangUp returns only after its pauses, whileClockTicks moves the clock while it
 * runs.
 */
#include "dialer.h"
#include "manualclock.h"
#include "modem.h"
#include "peerline.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using Transcript = QList<QPair<qint64, QByteArray>>;

// The result's value is the index into names, so their order must match ModemResult. CONNECT is
// there only to hold its place, since a Connect is written with its speed, or with 0 if the answer
// named none.
static QString describe(const std::vector<ModemResponse>& responses)
{
    static const char* const names[] = {"OK",         "CONNECT",     "BUSY", "VOICE",
                                        "NO CARRIER", "NO DIALTONE", "ERROR"};
    QStringList out;
    for (const auto& r : responses)
        out << (r.result == ModemResult::Connect ? QString("CONNECT %1").arg(r.speed) : names[int(r.result)]);
    return out.join('|');
}

class TestModem : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void commandExpansion_data();
    void commandExpansion();
    void responseRecognition_data();
    void responseRecognition();

    void hangUpSendsCommandWithPausesAndRefusesMeanwhile();
    void hangUpKeepsGuardTimeFromLastWrite();
    void hangUpAnswerOrTimeoutEndsBusy_data();
    void hangUpAnswerOrTimeoutEndsBusy();
    void dialReportsConnectSplitAcrossReads();
    void dialNumberCutToDialPath();
    void modemOnlyWatchesTheLine();
    void unopenablePortRaisesPortError();

    void dialerRetriesThenConnects();
    void dialerCancelSendsDialCancel();
    void dialerPortErrorLeavesNoSequence();
    void dialerStallsWhileModemBusy();

private:
    // Runs action while the clock moves one tick per turn of the event loop and
    // records what the peer received, stamped with the clock's time.
    Transcript whileClockTicks(const std::function<void()>& action);
    void answerIn(int ms, const QByteArray& result);

    // Holds both the peer and the port, so m_peer and m_port are valid only between init and
    // cleanup.
    std::unique_ptr<PeerLine> m_line;
    HayesPeer* m_peer = nullptr;
    ComPort* m_port = nullptr;
    std::unique_ptr<ManualClock> m_clock;
    std::unique_ptr<Modem> m_modem;
};

void TestModem::init()
{
    m_line = std::make_unique<PeerLine>();
    m_peer = &m_line->peer;
    m_port = &m_line->port;
    m_clock = std::make_unique<ManualClock>();
    m_modem = std::make_unique<Modem>(m_port);
    m_modem->setClock(*m_clock);
}

void TestModem::cleanup()
{
    // The modem was given a pointer to the port inside m_line, so it must go first.
    m_modem.reset();
    m_line.reset();
}

Transcript TestModem::whileClockTicks(const std::function<void()>& action)
{
    Transcript transcript;
    // The stamp is the clock's time when the bytes are picked up, not when they were sent;
    // recording before each advance keeps the two close.
    auto record = [&] {
        const QByteArray bytes = m_peer->readAvailable();
        if (!bytes.isEmpty())
            transcript.append({m_clock->now(), bytes});
    };
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [&] {
        record();
        m_clock->advance(kTickMs);
    });
    ticker.start(5);
    // The ticker fires only while action runs an event loop, as hangUp does during its pauses. An
    // action that returns at once leaves the clock where it was.
    action();
    ticker.stop();
    // Gives the last bytes real time to reach the peer. The ticker is stopped, so they are stamped
    // with the clock's time at which action returned.
    QTest::qWait(20);
    record();
    return transcript;
}

void TestModem::answerIn(int ms, const QByteArray& result)
{
    QTimer::singleShot(ms, this, [this, result] { m_peer->answer(result); });
}

void TestModem::commandExpansion_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<int>("charDelay");
    QTest::addColumn<QStringList>("pieces"); // text pieces as is, pauses as "<ms>"

    // Each tilde is one pause of the 9 units that the test passes, at 55 ms a unit: 9 * 55 = 495.
    QTest::newRow("hang up") << QByteArray("+++~~~ATH0^M") << 0
                             << QStringList{"+++", "<495>", "<495>", "<495>", "ATH0\r"};
    QTest::newRow("dial term") << QByteArray("^M") << 0 << QStringList{"\r"};
    // A caret and a letter of either case make a control character: M is the 13th letter and gives
    // CR, j the 10th and gives LF. Before a digit or at the end the caret stays as it is.
    QTest::newRow("lower case letter") << QByteArray("^j") << 0 << QStringList{"\n"};
    QTest::newRow("caret without letter") << QByteArray("A^1^") << 0 << QStringList{"A^1^"};
    // With a character delay the text is split into single characters, and a pause follows the
    // last one too: 2 * 55 = 110.
    QTest::newRow("char delay") << QByteArray("AT") << 2 << QStringList{"A", "<110>", "T", "<110>"};
    QTest::newRow("empty") << QByteArray() << 0 << QStringList{};
}

void TestModem::commandExpansion()
{
    QFETCH(QByteArray, command);
    QFETCH(int, charDelay);
    QFETCH(QStringList, pieces);
    QStringList got;
    for (const auto& piece : expandCommand(command, 9, charDelay))
        got << (piece.pauseMs > 0 ? QString("<%1>").arg(piece.pauseMs) : QString::fromLatin1(piece.text));
    QCOMPARE(got, pieces);
}

void TestModem::responseRecognition_data()
{
    QTest::addColumn<QByteArrayList>("chunks");
    QTest::addColumn<QString>("found");

    QTest::newRow("echo then busy") << QByteArrayList{"ATDT555\r", "\r\nBUSY\r\n"} << "BUSY";
    QTest::newRow("connect with speed, split")
        << QByteArrayList{"\r\nCON", "NECT 96", "00", "\r", "\n"} << "CONNECT 9600";
    QTest::newRow("connect with protocol") << QByteArrayList{"CONNECT 14400/ARQ\r"} << "CONNECT 14400";
    QTest::newRow("plain connect") << QByteArrayList{"CONNECT\r"} << "CONNECT 0";
    QTest::newRow("two words, LF only") << QByteArrayList{"\nNO DIAL", "TONE\n"} << "NO DIALTONE";
    QTest::newRow("several in one read")
        << QByteArrayList{"OK\r\nNO CARRIER\r\nVOICE\r\nERROR\r\n"} << "OK|NO CARRIER|VOICE|ERROR";
    // An answer must fill its line: OKAY and BUSYX merely begin like one. After CONNECT the line
    // may go on, as the rows above show.
    QTest::newRow("unknown lines and noise")
        << QByteArrayList{"RING\r\n\x01\xff@@\r\nOKAY\r\nBUSYX\r\n"} << "";
    QTest::newRow("unfinished line") << QByteArrayList{"\r\nBUSY"} << "";
    // BUSY stands on the same line as the 300 characters, so it goes with them.
    QTest::newRow("noise without line end is dropped")
        << QByteArrayList{QByteArray(300, 'x'), "BUSY\r"} << "";
    // A line longer than any answer is noise to its end; the next whole line counts.
    QTest::newRow("answer after 256 noise on the same line, then a whole line")
        << QByteArrayList{QByteArray(256, 'x') + "OK\r\nBUSY\r\n"} << "BUSY";
    QTest::newRow("same, split inside the noise and at the answer")
        << QByteArrayList{QByteArray(200, '@'), QByteArray(56, '@') + "CONN", "ECT 9600\nNO CARRIER\n"}
        << "NO CARRIER";
    QTest::newRow("over-long line ended by LF, then CR line")
        << QByteArrayList{QByteArray(400, ' ') + "ERROR\n", "ERROR\r"} << "ERROR";
    // OK padded to 255 characters is still recognised, its trailing spaces ignored; one character
    // more, at 256, makes the line noise.
    QTest::newRow("longest line kept")
        << QByteArrayList{QByteArray("OK").leftJustified(255, ' ') + "\r"} << "OK";
    QTest::newRow("one past the longest")
        << QByteArrayList{QByteArray("OK").leftJustified(256, ' ') + "\r"} << "";
}

void TestModem::responseRecognition()
{
    QFETCH(QByteArrayList, chunks);
    QFETCH(QString, found);
    // One parser takes all chunks of a row, because it holds the unfinished line between calls.
    ModemResponseParser parser(ModemSettings().Responses);
    std::vector<ModemResponse> responses;
    for (const auto& chunk : chunks)
        for (const auto& response : parser.feed(chunk))
            responses.push_back(response);
    QCOMPARE(describe(responses), found);
}

void TestModem::hangUpSendsCommandWithPausesAndRefusesMeanwhile()
{
    QStringList refusals;
    // Fires from the event loop that the outer hangUp runs during its pauses, so both calls meet a
    // modem in the middle of a command.
    QTimer::singleShot(20, this, [&] {
        refusals << portErrorOf([&] { m_modem->hangUp(); }) << portErrorOf([&] { m_modem->dial("1"); });
    });
    const Transcript transcript = whileClockTicks([&] { m_modem->hangUp(); });

    QCOMPARE(refusals, QStringList(2, "Modem is busy elsewhere"));
    QCOMPARE(transcript.size(), 2);
    QCOMPARE(transcript[0].second, QByteArray("+++"));
    // Nothing was written to the port before, so the escape goes out without a wait. Three pauses
    // then hold ATH0 back for 3 * 495 = 1485 ms.
    QVERIFY(transcript[0].first < 495);
    QCOMPARE(transcript[1].second, QByteArray("ATH0\r"));
    QVERIFY(transcript[1].first >= 3 * 495);
    // hangUp returns once the command is sent; the modem stays busy until an answer or the time
    // limit ends it.
    QVERIFY(m_modem->isBusy());
}

// A modem takes "+++" as an escape only after a second or so of silence: the
// same silence as HangupCmd keeps after it, counted from the last byte on the
// port, whoever wrote it.
void TestModem::hangUpKeepsGuardTimeFromLastWrite()
{
    QCOMPARE(m_modem->escapeGuardMs(), 3 * 495);
    m_modem->setActive(true);
    m_clock->advance(10000);
    m_port->putString("{E}");
    QCOMPARE(m_peer->readExactly(3), QByteArray("{E}"));
    m_clock->advance(1000);
    const Transcript transcript = whileClockTicks([&] { m_modem->hangUp(); });
    QCOMPARE(transcript.size(), 2);
    QCOMPARE(transcript[0].second, QByteArray("+++"));
    // The last write was at 10000 and hangUp starts at 11000, so 485 of the 1485 ms are left and
    // the escape is due at 11485. Counting from the call would give 12485, which the upper bound
    // rules out; the 100 ms allow for the clock's coarse steps.
    QVERIFY(transcript[0].first >= 10000 + 3 * 495);
    QVERIFY(transcript[0].first < 10000 + 3 * 495 + 100);
    QCOMPARE(transcript[1].second, QByteArray("ATH0\r"));
    QVERIFY(transcript[1].first - transcript[0].first >= 3 * 495);
}

void TestModem::hangUpAnswerOrTimeoutEndsBusy_data()
{
    QTest::addColumn<QByteArray>("answer"); // empty: the modem stays silent
    QTest::addColumn<HangUpEnd>("end");
    QTest::addColumn<QByteArray>("result"); // the result text reported
    QTest::addColumn<QString>("failure");
    QTest::newRow("modem answers OK")
        << QByteArray("OK") << HangUpEnd::Confirmed << QByteArray("OK") << QString();
    QTest::newRow("modem answers NO CARRIER")
        << QByteArray("NO CARRIER") << HangUpEnd::Confirmed << QByteArray("NO CARRIER") << QString();
    QTest::newRow("modem answers ERROR") << QByteArray("ERROR") << HangUpEnd::Refused << QByteArray("ERROR")
                                         << QString("The modem answered ERROR.");
    QTest::newRow("modem answers CONNECT") << QByteArray("CONNECT 9600") << HangUpEnd::Refused
                                           << QByteArray("CONNECT") << QString("The modem answered CONNECT.");
    QTest::newRow("modem stays silent") << QByteArray() << HangUpEnd::Unanswered << QByteArray()
                                        << QString("The modem did not answer the hang-up command.");
}

void TestModem::hangUpAnswerOrTimeoutEndsBusy()
{
    QFETCH(QByteArray, answer);
    QFETCH(HangUpEnd, end);
    QFETCH(QByteArray, result);
    QFETCH(QString, failure);
    QSignalSpy ended(m_modem.get(), &Modem::hangUpEnded);
    whileClockTicks([&] { m_modem->hangUp(); });
    if (!answer.isEmpty()) {
        m_peer->write("ATH0\r"); // the echo counts for nothing
        m_peer->answer(answer);
        // The clock stands still here, so it is the answer that ends the wait and not the time
        // limit.
        QTRY_VERIFY(!m_modem->isBusy());
    } else {
        // The ticker stopped when hangUp returned, so the limit can be checked to the millisecond:
        // one short of 182 ticks the modem still waits, and the next one ends it.
        m_clock->advance(182 * kTickMs - 1);
        QVERIFY(m_modem->isBusy());
        QCOMPARE(ended.count(), 0);
        m_clock->advance(1);
        QVERIFY(!m_modem->isBusy());
    }
    QCOMPARE(ended.count(), 1);
    QCOMPARE(ended.first().at(0).value<HangUpEnd>(), end);
    const QByteArray said = ended.first().at(1).toByteArray();
    QCOMPARE(said, result);
    QCOMPARE(hangUpFailureText(end, said), failure);
    QCOMPARE(portErrorOf([&] { whileClockTicks([&] { m_modem->hangUp(); }); }), QString());
}

void TestModem::dialReportsConnectSplitAcrossReads()
{
    QSignalSpy responses(m_modem.get(), &Modem::dialResponse);
    QSignalSpy ready(m_modem.get(), &Modem::connectionReady);
    qsizetype arrived = 0;
    connect(m_port, &ComPort::dataReceived, this, [&](const QByteArray& chunk) { arrived += chunk.size(); });
    m_modem->dial("5551234");
    QCOMPARE(m_peer->command(), QByteArray("ATDT5551234\r"));
    qsizetype written = 0;
    // Each piece is taken before the next goes out, so the result arrives in pieces.
    for (const QByteArray chunk : {"ATDT5551234\r", "\r\nCONN", "ECT 24", "00\r\n"}) {
        m_peer->write(chunk);
        written += chunk.size();
        QTRY_COMPARE(arrived, written);
    }
    QTRY_COMPARE(responses.count(), 1);
    QCOMPARE(responses.first().first().value<ModemResult>(), ModemResult::Connect);
    // Connect has been reported, yet the call is not finished: the modem refuses other work until
    // connectionReady, which comes as the clock advances.
    QCOMPARE(portErrorOf([&] { m_modem->hangUp(); }), QString("Modem is busy elsewhere"));
    QCOMPARE(ready.count(), 0);
    m_clock->advance(2000);
    QCOMPARE(ready.count(), 1);
    QCOMPARE(ready.first().first().toInt(), 2400);
    QVERIFY(!m_modem->isBusy());
    // The call runs at 2400, but the port keeps its configured speed.
    QCOMPARE(m_port->baud(), 9600);
    QCOMPARE(m_peer->lineSpeed(), speed_t(B9600));
}

void TestModem::dialNumberCutToDialPath()
{
    const QString number = QString("1234567890").repeated(30);
    m_modem->dial(number);
    // Of 300 digits 255 are kept. The limit covers the number alone, so with ATDT and CR 260 bytes
    // go out.
    QCOMPARE(m_peer->command(), "ATDT" + number.left(255).toLatin1() + "\r");
}

void TestModem::modemOnlyWatchesTheLine()
{
    QByteArray taken;
    // This handler is the one that takes characters from the port; the modem must recognise
    // answers without taking them away from it.
    connect(m_port, &ComPort::triggerAvail, this, [&](quint16 count) {
        for (int i = 0; i < count; ++i)
            taken += m_port->getChar();
    });
    QSignalSpy responses(m_modem.get(), &Modem::dialResponse);
    m_modem->setActive(true);
    m_peer->answer("BUSY");
    QTRY_COMPARE(taken, QByteArray("\r\nBUSY\r\n"));
    QCOMPARE(responses.count(), 0);

    m_modem->dial("7");
    m_peer->answer("VOICE");
    QTRY_COMPARE(responses.count(), 1);
    QCOMPARE(taken, QByteArray("\r\nBUSY\r\n\r\nVOICE\r\n"));
}

void TestModem::unopenablePortRaisesPortError()
{
    // The link's target does not exist, so the port has an entry but cannot be opened.
    QVERIFY(QFile::link("/nonexistent/ttyS6", m_line->config.baloDir() + "/COM7"));
    m_port->setComNumber(7);
    const QString expected = "COM7 (" + m_line->config.baloDir() + "/COM7): no such device";
    QCOMPARE(portErrorOf([&] { m_modem->setActive(true); }), expected);
    // Neither failure may leave its state behind: not active after the first, not busy after the
    // second.
    QVERIFY(!m_modem->isActive());
    QCOMPARE(portErrorOf([&] { m_modem->hangUp(); }), expected);
    QVERIFY(!m_modem->isBusy());
}

void TestModem::dialerRetriesThenConnects()
{
    ModemDialer dialer(m_modem.get());
    QStringList events;
    connect(&dialer, &ModemDialer::progress, this, [&](DialerEvent event, int value) {
        switch (event) {
        case DialerEvent::DialStart:
            events << "start";
            break;
        case DialerEvent::Busy:
            events << "busy";
            break;
        case DialerEvent::RetryEnd:
            events << "retry end";
            break;
        case DialerEvent::Connect:
            events << "connect";
            break;
        case DialerEvent::GotLineSpeed:
            events << QString::number(value);
            break;
        default:
            break;
        }
    });
    dialer.setPhoneNumber("0212345678");
    dialer.dial();
    QVERIFY(dialer.isDialing());

    m_clock->advance(200);
    QCOMPARE(m_peer->command(), QByteArray("ATDT0212345678\r"));
    m_peer->answer("BUSY");
    // Waits for start and busy. The retry wait begins only when the answer has arrived, so the
    // clock must not move earlier.
    QTRY_COMPARE(events.size(), 2);
    m_clock->advance(2200);
    QCOMPARE(m_peer->command(), QByteArray("ATDT0212345678\r"));
    m_peer->answer("CONNECT 9600");
    // Retry end, the second start and connect make five; the speed comes as the sixth once the
    // clock moves on.
    QTRY_COMPARE(events.size(), 5);
    QVERIFY(dialer.isDialing());
    m_clock->advance(1000);
    QCOMPARE(events, (QStringList{"start", "busy", "retry end", "start", "connect", "9600"}));
    QVERIFY(!dialer.isDialing());
}

void TestModem::dialerCancelSendsDialCancel()
{
    ModemDialer dialer(m_modem.get());
    dialer.setPhoneNumber("5");
    dialer.dial();
    m_clock->advance(200);
    QCOMPARE(m_peer->command(), QByteArray("ATDT5\r"));
    dialer.cancel();
    // The cancel reaches the modem as a bare CR.
    QCOMPARE(m_peer->command(), QByteArray("\r"));
    QVERIFY(!dialer.isDialing());
    QVERIFY(!m_modem->isBusy());
    QVERIFY_THROWS_EXCEPTION(EPortError, dialer.cancel());
}

void TestModem::dialerPortErrorLeavesNoSequence()
{
    QVERIFY(QFile::link("/nonexistent/ttyS7", m_line->config.baloDir() + "/COM8"));
    m_port->setComNumber(8);
    ModemDialer dialer(m_modem.get());
    dialer.setPhoneNumber("5");
    // The error comes out of dial itself and not from a later attempt, as the clock has not moved.
    QCOMPARE(portErrorOf([&] { dialer.dial(); }),
             "COM8 (" + m_line->config.baloDir() + "/COM8): no such device");
    QVERIFY(!dialer.isDialing());
}

void TestModem::dialerStallsWhileModemBusy()
{
    // The hang-up is left unanswered, which keeps the modem busy when the dialer makes its attempt
    // 200 ms later.
    whileClockTicks([&] { m_modem->hangUp(); });
    m_peer->readAvailable();
    ModemDialer dialer(m_modem.get());
    int started = 0;
    connect(&dialer, &ModemDialer::progress, this,
            [&](DialerEvent event) { started += event == DialerEvent::DialStart; });
    dialer.setPhoneNumber("5");
    dialer.dial();
    m_clock->advance(200);
    QCOMPARE(m_peer->rest(50), QByteArray());
    // A refused attempt is not repeated: two more minutes bring no DialStart, and the dialer
    // counts as dialing until it is cancelled.
    m_clock->advance(120000);
    QCOMPARE(started, 0);
    QVERIFY(dialer.isDialing());
    dialer.cancel();
    QVERIFY(!dialer.isDialing());
}

QTEST_GUILESS_MAIN(TestModem)
#include "tst_modem.moc"

/*
 * Checks when a DialSequence dials, retries, gives up and stops, with no modem and no waiting in
 * real time. Tests move a manual clock and hand in modem results themselves, while FakeLine
 * records the numbers and cancels it is given. The sequence's callback turns events into text in
 * m_events, and takeEvents empties that list, so a comparison covers just what happened since the
 * last one. A number is dialled only 200 ms after start, so tests advance the clock that far
 * before handing in a result.
 */
#include "dialsequence.h"
#include "exception.h"
#include "manualclock.h"

#include <QTest>

namespace {

// A modem that takes every dial and records what it was told.
class FakeLine : public DialLine {
public:
    // The number is recorded before the answer is given, so a refused attempt shows in dialled as
    // well.
    bool startDial(const QString& number) override
    {
        dialled.append(number);
        return accepts;
    }
    void cancelDial() override { ++cancels; }

    QStringList dialled;
    int cancels = 0;
    bool accepts = true;
};

// The enumerator's value is the index, so the names must stand in the order of DialerEvent, and a
// new event needs its name at the same position.
const char* nameOf(DialerEvent event)
{
    static const char* const names[] = {
        "DialStart",  "DialCount", "Connect",    "GotLineSpeed", "Busy",     "Voice",       "NoCarrier",
        "NoDialTone", "Error",     "RetryStart", "RetryCount",   "RetryEnd", "TooManyTries"};
    return names[int(event)];
}

// For events not named here the value is dropped from the recorded text, so no comparison looks at
// it.
bool carriesValue(DialerEvent event)
{
    return event == DialerEvent::DialCount || event == DialerEvent::RetryCount
           || event == DialerEvent::GotLineSpeed;
}

} // namespace

class TestDialSequence : public QObject {
    Q_OBJECT

private slots:
    void init();

    void firstAttemptStartsAfterShortWait();
    void busyRemoteGetsExactlyFifteenAttempts();
    void resultsRetryOrEnd_data();
    void resultsRetryOrEnd();
    void silentModemCountsDownAndRetries();
    void connectOnThirdAttempt();
    void cancelDuringRetryWaitEndsEverything();
    void cancelWhileDialingStopsTheModem();
    void handlerCancellingStopsTheRest();
    void emptyNumberStartsAndStalls();
    void refusingModemStallsWithoutEvents();
    void refusals();
    void laterAttemptsDialTheNewNumber();

private:
    void advanceSeconds(int seconds) { m_clock.advance(qint64(seconds) * 1000); }
    QStringList takeEvents() { return std::exchange(m_events, {}); }

    // Clock and line stand before m_sequence because members are destroyed in reverse order: the
    // sequence, which was given both, goes first.
    ManualClock m_clock;
    FakeLine m_line;
    QStringList m_events;
    std::unique_ptr<DialSequence> m_sequence;
};

void TestDialSequence::init()
{
    // The clock is not reset along with the line and runs on from test to test, so the tests here
    // count in steps, not in absolute times.
    m_line = FakeLine();
    m_events.clear();
    m_sequence = std::make_unique<DialSequence>(m_line, m_clock, [this](DialerEvent event, qint32 value) {
        m_events << (carriesValue(event) ? QString("%1 %2").arg(nameOf(event)).arg(value) : nameOf(event));
    });
    m_sequence->setPhoneNumber("5551234");
}

void TestDialSequence::firstAttemptStartsAfterShortWait()
{
    m_sequence->start();
    QVERIFY(m_sequence->isRunning());
    m_clock.advance(199);
    QVERIFY(m_line.dialled.isEmpty());
    m_clock.advance(1);
    QCOMPARE(m_line.dialled, QStringList{"5551234"});
    QCOMPARE(takeEvents(), QStringList{"DialStart"});
}

void TestDialSequence::busyRemoteGetsExactlyFifteenAttempts()
{
    m_sequence->start();
    const QStringList betweenAttempts = {"Busy", "RetryStart", "RetryCount 1", "RetryEnd", "DialStart"};
    m_clock.advance(200);
    QCOMPARE(takeEvents(), QStringList{"DialStart"});
    // Fourteen rounds end in another attempt, which with the first dial makes 15. The 2200 ms
    // cover the retry wait with its single count and the 200 ms before the next dial. The
    // fifteenth Busy, after the loop, brings TooManyTries in place of RetryStart.
    for (int attempt = 1; attempt < 15; ++attempt) {
        m_sequence->onModemResponse(ModemResult::Busy);
        m_clock.advance(2200);
        QCOMPARE(takeEvents(), betweenAttempts);
    }
    m_sequence->onModemResponse(ModemResult::Busy);
    QCOMPARE(takeEvents(), (QStringList{"Busy", "TooManyTries"}));
    QCOMPARE(m_line.dialled.size(), 15);
    QVERIFY(!m_sequence->isRunning());
    advanceSeconds(600);
    QCOMPARE(m_line.dialled.size(), 15);
}

void TestDialSequence::resultsRetryOrEnd_data()
{
    QTest::addColumn<ModemResult>("result");
    QTest::addColumn<QString>("event");
    QTest::addColumn<bool>("retries");
    QTest::newRow("busy") << ModemResult::Busy << "Busy" << true;
    QTest::newRow("voice") << ModemResult::Voice << "Voice" << true;
    QTest::newRow("no carrier") << ModemResult::NoCarrier << "NoCarrier" << true;
    QTest::newRow("no dial tone") << ModemResult::NoDialTone << "NoDialTone" << false;
    QTest::newRow("error") << ModemResult::Error << "Error" << false;
}

void TestDialSequence::resultsRetryOrEnd()
{
    QFETCH(ModemResult, result);
    QFETCH(QString, event);
    QFETCH(bool, retries);
    m_sequence->start();
    m_clock.advance(200);
    takeEvents();
    m_sequence->onModemResponse(result);
    QCOMPARE(m_sequence->isRunning(), retries);
    QCOMPARE(takeEvents(), (retries ? QStringList{event, "RetryStart"} : QStringList{event}));
    // Longer than the 2200 ms a retry needs, so a second dial has happened by now if the result
    // allows one.
    advanceSeconds(3);
    QCOMPARE(m_line.dialled.size(), retries ? 2 : 1);
}

void TestDialSequence::silentModemCountsDownAndRetries()
{
    m_sequence->start();
    m_clock.advance(200);
    QStringList expected = {"DialStart"};
    // The count shows 59 one second after dialling and 1 at second 59. Second 60 brings no
    // "DialCount 0": the modem is cancelled and RetryStart follows, with no result event before
    // it.
    for (int remaining = 59; remaining >= 1; --remaining)
        expected << QString("DialCount %1").arg(remaining);
    advanceSeconds(59);
    QCOMPARE(takeEvents(), expected);
    QCOMPARE(m_line.cancels, 0);
    advanceSeconds(1);
    QCOMPARE(m_line.cancels, 1);
    QCOMPARE(takeEvents(), QStringList{"RetryStart"});
    m_clock.advance(2200);
    QCOMPARE(m_line.dialled.size(), 2);
}

void TestDialSequence::connectOnThirdAttempt()
{
    m_sequence->start();
    for (int failed = 0; failed < 2; ++failed) {
        m_clock.advance(200);
        m_sequence->onModemResponse(ModemResult::NoCarrier);
        advanceSeconds(2);
    }
    m_clock.advance(200);
    takeEvents();
    m_sequence->onModemResponse(ModemResult::Connect);
    QCOMPARE(takeEvents(), QStringList{"Connect"});
    // Connect alone does not end the sequence; it runs until onConnectionReady delivers the speed.
    QVERIFY(m_sequence->isRunning());
    m_sequence->onConnectionReady(9600);
    QCOMPARE(takeEvents(), QStringList{"GotLineSpeed 9600"});
    QVERIFY(!m_sequence->isRunning());
    QCOMPARE(m_line.dialled.size(), 3);
}

void TestDialSequence::cancelDuringRetryWaitEndsEverything()
{
    m_sequence->start();
    m_clock.advance(200);
    m_sequence->onModemResponse(ModemResult::Busy);
    advanceSeconds(1);
    takeEvents();
    m_sequence->cancel();
    QVERIFY(!m_sequence->isRunning());
    advanceSeconds(120);
    QCOMPARE(takeEvents(), QStringList());
    QCOMPARE(m_line.dialled.size(), 1);
    // The modem was between attempts, so there was no dial to cancel.
    QCOMPARE(m_line.cancels, 0);
}

void TestDialSequence::cancelWhileDialingStopsTheModem()
{
    m_sequence->start();
    m_clock.advance(200);
    m_sequence->cancel();
    QCOMPARE(m_line.cancels, 1);
    // A result that comes in after the cancel is ignored: neither Busy nor a retry follows.
    m_sequence->onModemResponse(ModemResult::Busy);
    advanceSeconds(120);
    QCOMPARE(takeEvents(), QStringList{"DialStart"});
}

void TestDialSequence::handlerCancellingStopsTheRest()
{
    // The callback needs the very sequence it is handed to, so it captures this pointer by
    // reference; the pointer is set after construction but before start, when no event has come
    // yet.
    DialSequence* sequence = nullptr;
    DialSequence cancelling(m_line, m_clock, [&](DialerEvent event, qint32) {
        m_events << nameOf(event);
        if (event == DialerEvent::Busy)
            sequence->cancel();
    });
    sequence = &cancelling;
    cancelling.setPhoneNumber("1");
    cancelling.start();
    m_clock.advance(200);
    cancelling.onModemResponse(ModemResult::Busy);
    advanceSeconds(10);
    // RetryStart otherwise follows Busy at once; it must be missing here because the callback
    // cancelled in between.
    QCOMPARE(takeEvents(), (QStringList{"DialStart", "Busy"}));
    QVERIFY(!cancelling.isRunning());
}

void TestDialSequence::emptyNumberStartsAndStalls()
{
    // DialStart is reported though the line is never asked to dial, and neither countdown nor
    // retry follows, so only cancel ends the sequence.
    m_sequence->setPhoneNumber("");
    m_sequence->start();
    advanceSeconds(600);
    QCOMPARE(takeEvents(), QStringList{"DialStart"});
    QVERIFY(m_line.dialled.isEmpty());
    QVERIFY(m_sequence->isRunning());
    m_sequence->cancel();
    QVERIFY(!m_sequence->isRunning());
}

void TestDialSequence::refusingModemStallsWithoutEvents()
{
    m_line.accepts = false;
    m_sequence->start();
    advanceSeconds(600);
    QCOMPARE(takeEvents(), QStringList());
    // The refused attempt is recorded once and not repeated. Nothing is dialling, so the cancel
    // below leaves the modem alone.
    QCOMPARE(m_line.dialled.size(), 1);
    QVERIFY(m_sequence->isRunning());
    m_sequence->cancel();
    QCOMPARE(m_line.cancels, 0);
}

void TestDialSequence::refusals()
{
    QVERIFY_THROWS_EXCEPTION(EPortError, m_sequence->cancel());
    m_sequence->start();
    try {
        m_sequence->start();
        QFAIL("a second start was taken");
    } catch (const EPortError& e) {
        QCOMPARE(e.message(), QString("Dialer is already dialing"));
    }
    // The refused second start must leave the first one intact: exactly one number goes out.
    m_clock.advance(200);
    QCOMPARE(m_line.dialled.size(), 1);
}

void TestDialSequence::laterAttemptsDialTheNewNumber()
{
    m_sequence->start();
    m_clock.advance(200);
    // Set while the first attempt is under way, the number is used from the second attempt on.
    m_sequence->setPhoneNumber("999");
    m_sequence->onModemResponse(ModemResult::Busy);
    m_clock.advance(2200);
    QCOMPARE(m_line.dialled, (QStringList{"5551234", "999"}));
}

QTEST_GUILESS_MAIN(TestDialSequence)
#include "tst_dialsequence.moc"

/*
 * Drives a JobScheduler by hand, with no timer and no serial line. Raised jobs come out of
 * advance() when a cursor running from 1 to 6 reaches their position, and finish() clears the one
 * that ran. Between beginReplyWait() and endReplyWait(), characters fed through receive() collect
 * into a reply of 97. The two halves meet in one rule: while a reply is awaited, the cursor stands
 * still. The helpers tick() and deliver() play the caller's part in the order the scheduler
 * expects.
 */
#include "scheduler.h"

#include <QTest>

// Lets a SignJob travel through the QVariant-based columns of the data-driven tests.
Q_DECLARE_METATYPE(SignJob)

namespace {

// What the main window's data-available handler does with one delivery: every
// character goes to the scheduler, and a completed reply is taken at once.
QList<QByteArray> deliver(JobScheduler& scheduler, const QByteArray& chars)
{
    QList<QByteArray> replies;
    for (char c : chars) {
        if (scheduler.receive(c)) {
            // The copy has to be taken before endReplyWait(), which empties the buffer. Ending the
            // wait also means that characters left over in the same delivery are dropped.
            replies << scheduler.replyBuffer();
            scheduler.endReplyWait();
        }
    }
    return replies;
}

QByteArray replyOf(int length)
{
    QByteArray reply;
    // The letters repeat after 26, so index 26 is 'A' again and a 97-character reply ends in 'S'.
    // A lost or shifted character therefore shows up in a comparison.
    for (int i = 0; i < length; ++i)
        reply += char('A' + i % 26);
    return reply;
}

// The job tick without its timer: advance, and run (finish) what turns up.
std::optional<SignJob> tick(JobScheduler& scheduler)
{
    // The job is still flagged as pending when advance() returns it; without the finish() below it
    // would stay raised.
    const std::optional<SignJob> job = scheduler.advance();
    if (job)
        scheduler.finish();
    return job;
}

} // namespace

class TestScheduler : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and each data row, so the shared scheduler
    // starts with its cursor at 0, no flags and no wait.
    void init() { m_scheduler.reset(); }

    void cursorCyclesOnePositionPerTick();
    void eachJobRunsAtItsPosition_data();
    void eachJobRunsAtItsPosition();
    void severalFlagsRunInPositionOrderAfterCursor();
    void raisingTwiceRunsOnce();
    void flagStaysRaisedUntilFinish();
    void noJobWhileReplyAwaited();
    void resetClearsEverything();

    void idleCharactersAreDropped();
    void replyCompletesAtExactly97_data();
    void replyCompletesAtExactly97();
    void timeOutDiscardsPartialReply();
    void anEchoAtTheStartIsDroppedWhenExpected_data();
    void anEchoAtTheStartIsDroppedWhenExpected();

private:
    JobScheduler m_scheduler;
};

void TestScheduler::cursorCyclesOnePositionPerTick()
{
    QCOMPARE(m_scheduler.jobCursor(), 0);
    // Thirteen ticks make two full rounds and one step more: after 6 the cursor wraps to 1, and 0
    // is seen only before the first tick.
    for (int expected : {1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6, 1}) {
        QCOMPARE(tick(m_scheduler), std::nullopt);
        QCOMPARE(m_scheduler.jobCursor(), expected);
    }
}

void TestScheduler::eachJobRunsAtItsPosition_data()
{
    QTest::addColumn<SignJob>("job");
    QTest::addColumn<int>("position");

    QTest::newRow("upload") << SignJob::sjUploadSystemData << 1;
    QTest::newRow("values") << SignJob::sjSendValues << 2;
    QTest::newRow("dimming") << SignJob::sjSendDimming << 3;
    QTest::newRow("formats") << SignJob::sjDownloadFormats << 4;
    QTest::newRow("self test") << SignJob::sjStartSelfTest << 5;
}

void TestScheduler::eachJobRunsAtItsPosition()
{
    QFETCH(SignJob, job);
    QFETCH(int, position);

    m_scheduler.raise(job);
    // For position 5, ticks 1 to 4 must find nothing and the fifth returns the job. For position 1
    // the loop does not run at all.
    for (int ticks = 1; ticks < position; ++ticks)
        QCOMPARE(tick(m_scheduler), std::nullopt);
    QCOMPARE(tick(m_scheduler), job);
    QCOMPARE(m_scheduler.jobCursor(), position);
    QVERIFY(!m_scheduler.anyPending());
}

void TestScheduler::severalFlagsRunInPositionOrderAfterCursor()
{
    // Three empty ticks leave the cursor at 3, so the round that follows starts at position 4
    // rather than at 1.
    for (int i = 0; i < 3; ++i)
        tick(m_scheduler);
    m_scheduler.raise(SignJob::sjSendValues);
    m_scheduler.raise(SignJob::sjUploadSystemData);
    m_scheduler.raise(SignJob::sjStartSelfTest);
    m_scheduler.raise(SignJob::sjDownloadFormats);

    QList<std::optional<SignJob>> ran;
    for (int i = 0; i < 6; ++i)
        ran << tick(m_scheduler);

    // The next six ticks visit positions 4, 5, 6, 1, 2 and 3. Nothing was raised for 3, and no job
    // here belongs to 6, hence the two empty entries; the order of the raise() calls plays no
    // part.
    const QList<std::optional<SignJob>> expected = {
        SignJob::sjDownloadFormats,  SignJob::sjStartSelfTest, std::nullopt,
        SignJob::sjUploadSystemData, SignJob::sjSendValues,    std::nullopt};
    QCOMPARE(ran, expected);
}

void TestScheduler::raisingTwiceRunsOnce()
{
    m_scheduler.raise(SignJob::sjSendValues);
    m_scheduler.raise(SignJob::sjSendValues);

    int runs = 0;
    // Eighteen ticks are three full rounds, enough for a second run to show if raises were counted
    // instead of kept as a flag.
    for (int i = 0; i < 18; ++i)
        runs += tick(m_scheduler) == SignJob::sjSendValues;
    QCOMPARE(runs, 1);
}

void TestScheduler::flagStaysRaisedUntilFinish()
{
    m_scheduler.raise(SignJob::sjUploadSystemData);
    QCOMPARE(m_scheduler.advance(), SignJob::sjUploadSystemData);
    QVERIFY(m_scheduler.isPending(SignJob::sjUploadSystemData));

    // Raised between advance() and finish(), as a job might do while it runs: finish() may clear
    // only the job that advance() handed out.
    m_scheduler.raise(SignJob::sjSendDimming);
    m_scheduler.finish();
    QVERIFY(!m_scheduler.isPending(SignJob::sjUploadSystemData));
    QVERIFY(m_scheduler.isPending(SignJob::sjSendDimming));
}

void TestScheduler::noJobWhileReplyAwaited()
{
    m_scheduler.raise(SignJob::sjUploadSystemData);
    QCOMPARE(m_scheduler.advance(), SignJob::sjUploadSystemData);
    m_scheduler.beginReplyWait();
    deliver(m_scheduler, "stale");
    // The wait was begun inside the job, so finishing the job must not end it. The five characters
    // are gone from the buffer by now, and the reply is still awaited.
    m_scheduler.finish();
    QVERIFY(m_scheduler.replyBuffer().isEmpty());
    QVERIFY(m_scheduler.awaitingReply());
    m_scheduler.raise(SignJob::sjSendValues);

    for (int i = 0; i < 10; ++i)
        QCOMPARE(m_scheduler.advance(), std::nullopt);
    // The ten refused calls did not move the cursor. It is still at 1, so the first tick after the
    // wait lands on 2, where sjSendValues runs.
    QCOMPARE(m_scheduler.jobCursor(), 1);

    m_scheduler.endReplyWait();
    QCOMPARE(tick(m_scheduler), SignJob::sjSendValues);
}

void TestScheduler::resetClearsEverything()
{
    m_scheduler.raise(SignJob::sjStartSelfTest);
    tick(m_scheduler);
    m_scheduler.beginReplyWait();
    deliver(m_scheduler, "abc");

    m_scheduler.reset();
    QVERIFY(!m_scheduler.anyPending());
    QVERIFY(!m_scheduler.awaitingReply());
    QVERIFY(m_scheduler.replyBuffer().isEmpty());
    QCOMPARE(m_scheduler.jobCursor(), 0);
    QCOMPARE(tick(m_scheduler), std::nullopt);
    QCOMPARE(m_scheduler.jobCursor(), 1);
}

void TestScheduler::idleCharactersAreDropped()
{
    // With no wait begun, even 200 characters, more than two replies' worth, leave nothing behind.
    QVERIFY(deliver(m_scheduler, replyOf(200)).isEmpty());
    QVERIFY(m_scheduler.replyBuffer().isEmpty());

    // An echo of the request arriving before the wait starts never begins a reply.
    deliver(m_scheduler, "@@@@@@@@@@{D05,M=TVQ}{US}{E}");
    m_scheduler.beginReplyWait();
    QCOMPARE(deliver(m_scheduler, replyOf(97)), QList<QByteArray>{replyOf(97)});
}

void TestScheduler::replyCompletesAtExactly97_data()
{
    QTest::addColumn<QByteArray>("chars");

    QTest::newRow("letters") << replyOf(97);
    // The request has 28 characters, so 69 letters fill it up to 97. Since beginReplyWait() is
    // called without an echo to expect, those 28 count as part of the reply.
    QTest::newRow("starts with the echo of the request")
        << QByteArray("@@@@@@@@@@{D05,M=TVQ}{US}{E}") + replyOf(97 - 28);
    // 40 + 40 + 17 = 97 bytes: a NUL must not end the reply, and bytes above 127 must count like
    // others.
    QTest::newRow("NUL and high bytes")
        << QByteArray(40, '\0') + QByteArray(40, '\xFF') + QByteArray(17, '\x80');
}

void TestScheduler::replyCompletesAtExactly97()
{
    QFETCH(QByteArray, chars);
    m_scheduler.beginReplyWait();

    for (qsizetype i = 0; i < chars.size() - 1; ++i)
        QVERIFY(!m_scheduler.receive(chars[i]));
    QVERIFY(m_scheduler.receive(chars.back()));
    // The completed reply stays readable until endReplyWait(); a further character is refused.
    QCOMPARE(m_scheduler.replyBuffer(), chars);
    QVERIFY2(!m_scheduler.receive('x'), "only the 97th character completes a reply");
}

void TestScheduler::timeOutDiscardsPartialReply()
{
    m_scheduler.beginReplyWait();
    // One character short of a reply. Ending the wait now must throw the 96 away, or the next
    // reply would begin with them.
    QVERIFY(deliver(m_scheduler, replyOf(96)).isEmpty());
    QCOMPARE(m_scheduler.replyBuffer().size(), 96);

    m_scheduler.endReplyWait();
    QVERIFY(m_scheduler.replyBuffer().isEmpty());
    QVERIFY(deliver(m_scheduler, "X").isEmpty());
    QVERIFY(m_scheduler.replyBuffer().isEmpty());
}

// A line that hands back what we send (RS485=1): only a whole, exact copy of
// the request at the very start is dropped; anything else counts as ever.
void TestScheduler::anEchoAtTheStartIsDroppedWhenExpected_data()
{
    const QByteArray echo = "@@@@@@@@@@{D05,M=TVQ}{US}{E}";
    QTest::addColumn<QByteArray>("chars");
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("echo, then the reply") << echo + replyOf(97) << replyOf(97);
    QTest::newRow("no echo") << replyOf(97) << replyOf(97);
    // The first 12 characters match the echo and the 13th does not, so the 12 held so far must be
    // given back to the reply: 12 + 85 letters make 97, and the last 12 letters arrive after the
    // wait has ended.
    QTest::newRow("the echo's start, then other characters")
        << echo.left(12) + replyOf(97) << (echo.left(12) + replyOf(97)).left(97);
    // Only the first copy is dropped; the second, 28 characters, and 69 letters make the 97.
    QTest::newRow("the echo twice: the second counts") << echo + echo + replyOf(69) << echo + replyOf(69);
}

void TestScheduler::anEchoAtTheStartIsDroppedWhenExpected()
{
    QFETCH(QByteArray, chars);
    QFETCH(QByteArray, reply);
    m_scheduler.beginReplyWait("@@@@@@@@@@{D05,M=TVQ}{US}{E}");
    QCOMPARE(deliver(m_scheduler, chars), QList<QByteArray>{reply});
}

// No application object is needed, as the ticks and characters are plain calls and nothing waits
// on an event loop.
QTEST_APPLESS_MAIN(TestScheduler)
#include "tst_scheduler.moc"

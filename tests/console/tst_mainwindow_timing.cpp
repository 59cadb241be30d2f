// The console's main window on its own timers: the 250 ms job tick, the 300 ms
// pause before each write and the 8 s reply time-out, measured on the line with
// bounds wide enough for a busy machine.

#include "consolefixture.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

// When the panel "Data sending, please wait..." shows: the moment a job tick
// begins a job.
class ShowClock : public QObject {
public:
    ShowClock(QWidget* watched, const QElapsedTimer& clock) : m_clock(clock)
    {
        watched->installEventFilter(this);
    }
    qint64 shownAt = -1;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Show && shownAt < 0)
            shownAt = m_clock.elapsed();
        return false;
    }

private:
    const QElapsedTimer& m_clock;
};

} // namespace

class TestMainWindowTiming : public QObject {
    Q_OBJECT

private slots:
    // The console's own 250 ms tick and 300 ms pause, measured on the line with
    // bounds wide enough for a busy machine.
    void realTickAndPauseBeforeEachWrite()
    {
        ConsoleFixture f;
        f.start(0, kNo, ConsoleFixture::Timing::Real);
        QElapsedTimer clock;
        clock.start();
        // Connected after the console's own handler: runs when a tick has ended.
        QList<qint64> tickEnds;
        QObject context;
        connect(f.main()->tmrJob, &QTimer::timeout, &context, [&] { tickEnds << clock.elapsed(); });
        QTRY_VERIFY_WITH_TIMEOUT(tickEnds.size() >= 7, 10000);
        QList<qint64> gaps;
        for (int i = 1; i < tickEnds.size(); ++i)
            gaps << tickEnds[i] - tickEnds[i - 1];
        std::sort(gaps.begin(), gaps.end());
        QVERIFY2(gaps.first() >= 225, qPrintable(QString::number(gaps.first())));
        QVERIFY2(gaps[gaps.size() / 2] <= 400, qPrintable(QString::number(gaps[gaps.size() / 2])));

        // The pause blocks the window's thread, so the first byte is watched from another.
        ShowClock jobStart(f.main()->palWait, clock);
        std::atomic<qint64> firstByteAt{-1};
        std::atomic<bool> stop{false};
        std::thread watcher([&] {
            while (!stop && f.sign.readAvailable().isEmpty())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!stop)
                firstByteAt = clock.elapsed();
        });
        f.answerer.answer(kOk);
        f.main()->spdSend->click();
        const bool boxAnswered = f.answerer.waitDone(10000);
        QTRY_VERIFY_WITH_TIMEOUT(firstByteAt >= 0, 2000);
        stop = true;
        watcher.join();
        QVERIFY(boxAnswered);
        QCOMPARE(f.answerer.seen(), QStringList{QStringLiteral("Send data completely !")});
        QVERIFY(jobStart.shownAt >= 0);
        const qint64 pause = firstByteAt - jobStart.shownAt;
        qInfo("ticks %lld..%lld ms apart, pause %lld ms", gaps.first(), gaps.last(), pause);
        QVERIFY2(pause >= 290 && pause <= 2000, qPrintable(QString::number(pause)));
    }

    // The real 8 s time-out, from the moment the request is on the line.
    void realReplyTimeOut()
    {
        ConsoleFixture f;
        f.start(0, kYes, ConsoleFixture::Timing::Real);
        QCOMPARE(f.sign.readExactly(28, 5000), kHeader00 + "{US}{E}");
        QElapsedTimer sinceRequest;
        sinceRequest.start();
        qint64 boxAfter = -1;
        f.answerer.then([&](QWidget* box) {
            boxAfter = sinceRequest.elapsed();
            QTest::keyClick(box, Qt::Key_Return);
        });
        QVERIFY(f.answerer.waitDone(15000));
        qInfo("time-out after %lld ms", boxAfter);
        QCOMPARE(f.answerer.seen(), QStringList{QStringLiteral("Time Out on serial port!")});
        QVERIFY2(boxAfter >= 7500 && boxAfter <= 11000, qPrintable(QString::number(boxAfter)));
        QVERIFY(!f.main()->scheduler().awaitingReply());
    }
};

QTEST_MAIN(TestMainWindowTiming)
#include "tst_mainwindow_timing.moc"

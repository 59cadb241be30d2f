#include "servicenotifier.h"

#include "notifysocket.h"
#include "scopedenv.h"

#include <QTest>
#include <QTimer>

#include <unistd.h>

using namespace std::chrono_literals;

class TestServiceNotifier : public QObject {
    Q_OBJECT
private slots:
    void readyAndHeartbeat();
    void noBeatWhileTheLoopIsStuck();
    void watchdogForAnotherProcess();
    void outsideSystemd();
};

// READY=1 comes with its status on one line, then WATCHDOG=1 at about half
// the period systemd gave, and STOPPING=1 at the end.
void TestServiceNotifier::readyAndHeartbeat()
{
    NotifySocket systemd;
    QVERIFY(systemd.isBound());
    ScopedEnv socket("NOTIFY_SOCKET", systemd.path());
    ScopedEnv period("WATCHDOG_USEC", "400000");
    ScopedEnv pid("WATCHDOG_PID", QByteArray::number(::getpid()));
    ServiceNotifier notifier;
    QCOMPARE(notifier.heartbeatMs(), 200);
    notifier.ready("site north,\nline COM1");
    QVERIFY(systemd.waitFor("READY=1"));
    QVERIFY(systemd.with("READY=1").first().text.contains("STATUS=site north, line COM1"));
    QVERIFY(systemd.waitFor("WATCHDOG=1", 4, 5000));
    notifier.stopping();
    QVERIFY(systemd.waitFor("STOPPING=1"));
}

// The heartbeat is the event loop's: while a handler holds the loop for three
// periods, nothing beats; when it lets go, the beat is back.
void TestServiceNotifier::noBeatWhileTheLoopIsStuck()
{
    NotifySocket systemd;
    ScopedEnv socket("NOTIFY_SOCKET", systemd.path());
    ScopedEnv period("WATCHDOG_USEC", "200000");
    ScopedEnv pid("WATCHDOG_PID", QByteArray::number(::getpid()));
    ServiceNotifier notifier;
    notifier.ready("running");
    QVERIFY(systemd.waitFor("WATCHDOG=1", 3, 5000));
    NotifySocket::Clock::time_point stuckFrom;
    NotifySocket::Clock::time_point stuckUntil;
    QTimer::singleShot(0, [&] {
        stuckFrom = NotifySocket::Clock::now();
        QThread::msleep(600); // stuck, as a call that never returns would be
        stuckUntil = NotifySocket::Clock::now();
    });
    QTRY_VERIFY(stuckUntil.time_since_epoch().count() != 0);
    const qsizetype before = systemd.with("WATCHDOG=1").size();
    QVERIFY(systemd.waitFor("WATCHDOG=1", int(before) + 2, 5000));
    for (const NotifySocket::Message& beat : systemd.with("WATCHDOG=1"))
        QVERIFY2(beat.at < stuckFrom + 50ms || beat.at >= stuckUntil, "a beat came while the loop was stuck");
}

// WATCHDOG_PID names the process systemd watches: a child that inherited the
// variables must not beat for its parent.
void TestServiceNotifier::watchdogForAnotherProcess()
{
    NotifySocket systemd;
    ScopedEnv socket("NOTIFY_SOCKET", systemd.path());
    ScopedEnv period("WATCHDOG_USEC", "200000");
    ScopedEnv pid("WATCHDOG_PID", QByteArray::number(::getpid() + 1));
    ServiceNotifier notifier;
    QCOMPARE(notifier.heartbeatMs(), 0);
    notifier.ready("running");
    QVERIFY(systemd.waitFor("READY=1"));
    QTest::qWait(500);
    QVERIFY(systemd.with("WATCHDOG=1").isEmpty());
}

void TestServiceNotifier::outsideSystemd()
{
    ScopedEnv socket("NOTIFY_SOCKET", QByteArray());
    ScopedEnv period("WATCHDOG_USEC", QByteArray());
    ServiceNotifier notifier;
    QCOMPARE(notifier.heartbeatMs(), 0);
    notifier.ready("running"); // nothing to tell, and no harm done
    notifier.stopping();
}

QTEST_GUILESS_MAIN(TestServiceNotifier)
#include "tst_servicenotifier.moc"

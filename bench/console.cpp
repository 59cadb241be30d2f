// Console timings on a pseudo-terminal, with the real job timer (250 ms) and the
// real pause before each write (300 ms):
//   send-latency N   Send click to the last byte on the line, N times
//   sends N          N consecutive send jobs, Send clicked as soon as the last completed
//   idle SECONDS     CPU time the console uses while it stands idle
#include "consolefixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QToolButton>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int kValuesMessageLength = 102;

struct Console : ConsoleFixture {
    Console()
    {
        start();
        main()->setSendPause(300);
        main()->tmrJob->setInterval(250);
        main()->tmrJob->start();
    }

    // Clicks Send and waits for the whole message; returns the milliseconds taken.
    qint64 sendOnce()
    {
        answerer.answer(kOk);
        QElapsedTimer clock;
        clock.start();
        main()->spdSend->click();
        const QByteArray line = sign.readExactly(kValuesMessageLength, 10000);
        const qint64 elapsed = clock.elapsed();
        answerer.waitDone();
        return line.size() == kValuesMessageLength ? elapsed : -1;
    }
};

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec
           + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int sendLatency(int runs)
{
    Console console;
    QList<qint64> times;
    for (int i = 0; i < runs; ++i)
        times << console.sendOnce();
    std::sort(times.begin(), times.end());
    std::printf("| Send click to last byte (%d runs) | min %lld ms | median %lld ms | max %lld ms |\n", runs,
                times.first(), times[times.size() / 2], times.last());
    return times.first() < 0 ? 1 : 0;
}

int consecutiveSends(int count)
{
    Console console;
    QElapsedTimer clock;
    clock.start();
    int lost = 0;
    for (int i = 0; i < count; ++i)
        lost += console.sendOnce() < 0;
    std::printf("| %d consecutive send jobs | %.1f s | %.0f ms per job | %d lost |\n", count,
                clock.elapsed() / 1000.0, double(clock.elapsed()) / count, lost);
    return lost ? 1 : 0;
}

int idleCpu(int seconds)
{
    Console console;
    console.answerer.setPolling(false);
    const double before = cpuSeconds();
    QEventLoop idle; // not QTest::qWait, which wakes up every 10 ms by itself
    QTimer::singleShot(seconds * 1000, &idle, &QEventLoop::quit);
    idle.exec();
    const double used = cpuSeconds() - before;
    std::printf("| Idle console, %d s | CPU %.3f s | %.3f s per minute |\n", seconds, used,
                used * 60 / seconds);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    const int amount = argc > 2 ? std::atoi(argv[2]) : 0;
    if (mode == QLatin1String("send-latency"))
        return sendLatency(amount > 0 ? amount : 20);
    if (mode == QLatin1String("sends"))
        return consecutiveSends(amount > 0 ? amount : 100);
    if (mode == QLatin1String("idle"))
        return idleCpu(amount > 0 ? amount : 60);
    std::fprintf(stderr, "usage: %s send-latency [N] | sends [N] | idle [SECONDS]\n", argv[0]);
    return 2;
}

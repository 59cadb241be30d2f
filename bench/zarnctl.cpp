// zarnctl send, from process start to the last byte on the line: a pseudo-terminal
// plays the sign on COM1 of a settings folder of its own; each run starts zarnctl
// and times until the whole message has arrived. The floor is the 300 ms pause
// (a pseudo-terminal adds no wire time; at 9600 baud a real line would add 10 bits
// per character).
//   bench_zarnctl [runs]

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

const QByteArray kMessage =
    "@@@@@@@@@@{D00,M=TVQ}{N1,   1.23 }{N2,   1.29 }{N3,    .   }{N4,    .   }{N5,    .   }"
    "{N6,    .   }{E}";

int openSign(QString* slavePath)
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        return -1;
    *slavePath = QString::fromLocal8Bit(::ptsname(master));
    termios raw{};
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY); // keeps the pair up between runs
    if (slave >= 0 && ::tcgetattr(slave, &raw) == 0) {
        ::cfmakeraw(&raw);
        ::tcsetattr(slave, TCSANOW, &raw);
    }
    return master;
}

// Reads until the whole message is there; the time of its last byte.
qint64 readMessage(int master, const QElapsedTimer& clock)
{
    QByteArray got;
    pollfd wait{master, POLLIN, 0};
    while (got.size() < kMessage.size() && ::poll(&wait, 1, 10000) > 0) {
        char buffer[256];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0)
            break;
        got.append(buffer, n);
    }
    return got.endsWith(kMessage) ? clock.nsecsElapsed() : -1;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
    QTemporaryDir config;
    QDir(config.path()).mkpath(QStringLiteral("balo"));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    qputenv("XDG_STATE_HOME", QFile::encodeName(config.path() + QStringLiteral("/state")));
    QString slave;
    const int master = openSign(&slave);
    if (master < 0 || !QFile::link(slave, config.path() + QStringLiteral("/balo/COM1"))) {
        std::fprintf(stderr, "no pseudo-terminal\n");
        return 1;
    }
    const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/zarnctl");
    std::vector<double> ms;
    for (int run = 0; run < runs; ++run) {
        QProcess ctl;
        QElapsedTimer clock;
        clock.start();
        ctl.start(program, {"send", "1.23", "1.29", "", "", "", ""});
        const qint64 last = readMessage(master, clock);
        ctl.waitForFinished();
        if (last < 0 || ctl.exitCode() != 0) {
            std::fprintf(stderr, "run %d failed: %s\n", run, ctl.readAllStandardError().constData());
            return 1;
        }
        ms.push_back(last / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    const double floor = 300.0;
    std::printf(
        "zarnctl send, process start to last byte, %d runs: min %.1f ms, median %.1f ms, max %.1f ms\n", runs,
        ms.front(), ms[ms.size() / 2], ms.back());
    std::printf("floor %.0f ms (pause; no wire time on a pseudo-terminal): median %.1f ms above it\n", floor,
                ms[ms.size() / 2] - floor);
    std::printf("at 9600 baud the %lld characters would add %.1f ms of wire time to floor and result alike\n",
                static_cast<long long>(kMessage.size()), kMessage.size() * 10 * 1000.0 / 9600);
    return 0;
}

// The VirtualSign program itself, started as a process on the offscreen
// platform with a settings directory of its own; the test plays the console
// on the COMn link.

#include "pty.h"
#include "ser2netserver.h"
#include "tempconfig.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <stdlib.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

const QByteArray kRequest = "@@@@@@@@@@{D00,M=TVQ}{US}{E}";

QString programPath()
{
    return qEnvironmentVariable("BALO_BIN_DIR") + "/VirtualSign";
}

// The console's side of the line: the COMn link opened raw.
class ConsoleEnd {
public:
    explicit ConsoleEnd(const QString& path) : m_fd(::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY))
    {
        termios raw{};
        if (m_fd >= 0 && tcgetattr(m_fd, &raw) == 0) {
            cfmakeraw(&raw);
            tcsetattr(m_fd, TCSANOW, &raw);
        }
    }
    ~ConsoleEnd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isOpen() const { return m_fd >= 0; }
    void setNonBlocking() { ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK); }

    // Writes what the line takes now and throws away what came back, as a
    // console that never stops sending and never looks at the answers does.
    // Gives the count of bytes written.
    qsizetype offer(const QByteArray& bytes)
    {
        const ssize_t sent = ::write(m_fd, bytes.constData(), size_t(bytes.size()));
        char buffer[4096];
        while (::read(m_fd, buffer, sizeof buffer) > 0) { }
        return qMax<ssize_t>(sent, 0);
    }

    void write(const QByteArray& bytes)
    {
        for (qsizetype done = 0; done < bytes.size();) {
            const ssize_t n = ::write(m_fd, bytes.constData() + done, size_t(bytes.size() - done));
            if (n > 0)
                done += n;
            else if (errno != EINTR)
                return;
        }
    }

    // Reads until count bytes have come or nothing comes for a while.
    QByteArray read(qsizetype count, int patienceMs = 10000)
    {
        QByteArray bytes;
        pollfd wait{m_fd, POLLIN, 0};
        while (bytes.size() < count && ::poll(&wait, 1, patienceMs) > 0) {
            char buffer[512];
            const ssize_t n =
                ::read(m_fd, buffer, size_t(qMin<qsizetype>(sizeof buffer, count - bytes.size())));
            if (n <= 0)
                break;
            bytes.append(buffer, n);
        }
        return bytes;
    }

private:
    int m_fd;
};

class SignProcess {
public:
    explicit SignProcess(const QStringList& arguments,
                         QProcess::ProcessChannelMode channels = QProcess::ForwardedErrorChannel)
    {
        m_process.setProcessChannelMode(channels);
        m_process.start(programPath(), arguments);
    }
    ~SignProcess()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
    }
    QProcess& process() { return m_process; }

private:
    QProcess m_process;
};

// Pseudo-terminals opened one after another until one gets the given name (or
// a few dozen are open); they stay open while the object lives.
class Terminals {
public:
    static Terminals until(const QString& name)
    {
        Terminals terminals;
        for (int i = 0; i < 64 && !terminals.got(name); ++i) {
            const int master = posix_openpt(O_RDWR | O_NOCTTY);
            if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
                break;
            terminals.m_masters << master;
            terminals.m_names << QString::fromLocal8Bit(ptsname(master));
        }
        return terminals;
    }
    Terminals(Terminals&& other) noexcept
        : m_masters(std::exchange(other.m_masters, {})), m_names(other.m_names)
    { }
    ~Terminals()
    {
        for (int master : m_masters)
            ::close(master);
    }
    bool got(const QString& name) const { return m_names.contains(name); }

private:
    Terminals() = default;
    QList<int> m_masters;
    QStringList m_names;
};

QByteArray randomBytes(qsizetype count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    QRandomGenerator random(4711);
    for (char& c : bytes)
        c = char(random.bounded(256));
    return bytes;
}

} // namespace

class TestVirtualSignProgram : public QObject {
    Q_OBJECT
private slots:
    void answersSystemDataThroughRandomBytes()
    {
        TempConfig config;
        const QString link = config.baloDir() + "/COM1";
        SignProcess sign({});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(link).isSymLink(), 20000);
        ConsoleEnd console(link);
        QVERIFY(console.isOpen());

        console.write(kRequest);
        const QByteArray answer = console.read(97);
        QCOMPARE(answer.size(), 97);
        QCOMPARE(answer.mid(9, 8), QByteArray("8888.88 "));

        // Noise and near misses: random bytes, a request cut off before its end
        // mark, one for another sign, one with a broken header. None of them may
        // draw an answer. The request after them changes line 1 first, so its
        // answer differs from any answer that the noise could have drawn.
        console.write(randomBytes(64 * 1024));
        console.write(kRequest.chopped(3) + randomBytes(100));
        console.write("@@@@@@@@@@{D01,M=TVQ}{US}{E}@@@@@@@@@@{D0,M=TVQ}{US}{E}");
        console.write("@@@@@@@@@@{D00,M=TVQ}{N1,4711    }{US}{E}");
        const QByteArray next = console.read(97);
        QCOMPARE(next.size(), 97);
        QCOMPARE(next.mid(1, 8), QByteArray("4711    "));
        QCOMPARE(next.mid(9), answer.mid(9));
    }

    void optionsSetUpTheSign()
    {
        TempConfig config;
        const QString link = config.baloDir() + "/COM3";
        SignProcess sign({"--com", "3", "--id", "7", "--delay", "50", "--values", "12  .5 ,,  3", "--formats",
                          "888888888,88.88"});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(link).isSymLink(), 20000);
        ConsoleEnd console(link);
        QVERIFY(console.isOpen());

        console.write(kRequest); // Sign ID 0: not this sign
        console.write("@@@@@@@@@@{D07,M=TVQ}{US}{E}");
        const QByteArray answer = console.read(97);
        QCOMPARE(answer.size(), 97);
        QCOMPARE(answer.mid(1, 16), QByteArray("12  .5  88888888"));
        QCOMPARE(answer.mid(17, 16), QByteArray("        88.88   "));
        QCOMPARE(answer.mid(33, 16), QByteArray("  3     8888.88 "));

        // Standard output is no terminal here: the window's log comes out there too.
        QByteArray log;
        QTRY_VERIFY_WITH_TIMEOUT(
            (log += sign.process().readAllStandardOutput()).contains("answered: #12  .5"), 10000);
        QVERIFY2(log.contains("not for me (Sign ID 00)"), log.constData());
        QVERIFY2(log.contains("received: @@@@@@@@@@{D07,M=TVQ}{US}{E}"), log.constData());
    }

    void dialsUpThroughTheModem()
    {
        TempConfig config;
        const QString link = config.baloDir() + "/COM1";
        SignProcess sign({"--modem", "--modem-script", "BUSY,CONNECT 9600"});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(link).isSymLink(), 20000);
        ConsoleEnd console(link);
        QVERIFY(console.isOpen());

        console.write(kRequest); // no call yet: the modem echoes it, nothing more
        QCOMPARE(console.read(kRequest.size()), kRequest);
        const QByteArray dial = "ATDT5551234\r";
        const QByteArray busy = dial + "\r\nBUSY\r\n";
        console.write(dial);
        QCOMPARE(console.read(busy.size()), busy);
        const QByteArray connect = dial + "\r\nCONNECT 9600\r\n";
        console.write(dial);
        QCOMPARE(console.read(connect.size()), connect);

        console.write(kRequest);
        const QByteArray answer = console.read(97);
        QCOMPARE(answer.size(), 97);
        QCOMPARE(answer.at(0), '#');
    }

    void opensAGivenDevice()
    {
        TempConfig config;
        PtyPeer console;
        SignProcess sign({"--device", console.devicePath(), "--id", "42"});
        QVERIFY(sign.process().waitForReadyRead(20000)); // it reports once the line is open
        QVERIFY(sign.process().readAllStandardOutput().contains(console.devicePath().toLocal8Bit()));
        console.write("@@@@@@@@@@{D42,M=TVQ}{N3,    .  9}{US}{E}");
        const QByteArray answer = console.readExactly(97);
        QCOMPARE(answer.size(), 97);
        QCOMPARE(answer.mid(33, 8), QByteArray("    .  9"));
        QVERIFY(!QFileInfo(config.baloDir() + "/COM1").isSymLink());
    }

    // A sign behind a terminal server: the test's console end is the server's
    // device. Over rfc2217 the sign sets the server's line to its speed.
    void opensAPortOnANetworkServer_data()
    {
        QTest::addColumn<Ser2netServer::Mode>("mode");
        QTest::addColumn<int>("speed");
        QTest::newRow("rfc2217") << Ser2netServer::Mode::Rfc2217 << int(B19200);
        QTest::newRow("tcp") << Ser2netServer::Mode::Raw << int(B9600);
    }
    void opensAPortOnANetworkServer()
    {
        QFETCH(Ser2netServer::Mode, mode);
        QFETCH(int, speed);
        PtyPeer console;
        Ser2netServer server(console.devicePath(), mode);
        QVERIFY2(server.start(), server.log().constData());
        SignProcess sign({"--device", server.url(), "--baud", "19200", "--id", "42"});
        QVERIFY(sign.process().waitForReadyRead(20000));
        QVERIFY(sign.process().readAllStandardOutput().contains(server.url().toLocal8Bit()));
        QCOMPARE(int(console.lineSpeed()), speed);
        console.write("@@@@@@@@@@{D42,M=TVQ}{N3,    .  9}{US}{E}");
        QCOMPARE(console.readExactly(97).mid(33, 8), QByteArray("    .  9"));
    }

    void linkComesAndGoesWithTheProgram()
    {
        TempConfig config;
        const QString link = config.baloDir() + "/COM1";
        {
            SignProcess sign({});
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(link).isSymLink(), 20000);
            QVERIFY(QFileInfo(link).canonicalFilePath().startsWith("/dev/pts/"));
        }
        QVERIFY(!QFileInfo(link).isSymLink());
    }

    // A sign killed outright leaves its link behind; the link must then lead
    // nowhere, even once another terminal gets the number that the sign had.
    void leftoverLinkNeverReachesAReusedTerminal()
    {
        TempConfig config;
        const QString link = config.baloDir() + "/COM1";
        SignProcess sign({});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(link).isSymLink(), 20000);
        const QString device = QFileInfo(link).canonicalFilePath();
        QVERIFY(device.startsWith("/dev/pts/"));
        sign.process().kill();
        QVERIFY(sign.process().waitForFinished(20000));
        QVERIFY(QFileInfo(link).isSymLink()); // no destructor ran

        const Terminals terminals = Terminals::until(device);
        if (!terminals.got(device))
            QSKIP("another program took the terminal's number first");
        QVERIFY(!QFileInfo::exists(link));
    }

    // Whatever stands at COMn is somebody else's: the sign says so, ends with
    // an error, and leaves the entry exactly as it was.
    void leavesAnEntryItDidNotMakeAlone_data()
    {
        QTest::addColumn<QString>("linkTarget"); // empty: a plain file
        QTest::newRow("link in use") << "/dev/null";
        QTest::newRow("dangling link, adapter unplugged") << "/nonexistent-balo-test/ttyUSB0";
        QTest::newRow("dangling link, an old sign's") << "/proc/999999999/fd/600";
        QTest::newRow("plain file") << "";
    }
    void leavesAnEntryItDidNotMakeAlone()
    {
        QFETCH(QString, linkTarget);
        TempConfig config;
        const QString entry = config.baloDir() + "/COM2";
        if (linkTarget.isEmpty()) {
            QFile file(entry);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("mine");
        } else {
            QVERIFY(QFile::link(linkTarget, entry));
        }
        SignProcess sign({"--com", "2"}, QProcess::SeparateChannels);
        QVERIFY(sign.process().waitForFinished(20000));

        QCOMPARE(sign.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(sign.process().exitCode(), 1);
        QVERIFY(sign.process().readAllStandardError().contains(entry.toLocal8Bit()));
        if (linkTarget.isEmpty()) {
            QFile file(entry);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), QByteArray("mine"));
        } else {
            QCOMPARE(QFile::symLinkTarget(entry), linkTarget);
        }
    }

    // A console that never stops sending: the sign still reads its signals.
    void endsOnSigtermUnderAContinuousStream()
    {
        TempConfig config;
        const QString link = config.baloDir() + "/COM1";
        SignProcess sign({});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(link).isSymLink(), 20000);
        ConsoleEnd console(link);
        QVERIFY(console.isOpen());
        console.write(kRequest);
        QCOMPARE(console.read(97).size(), 97);

        QByteArray stream;
        while (stream.size() < 64 * 1024)
            stream += "@@@@@@@@@@{D00,M=TVQ}{N1,1234.56 }{US}{E}";
        console.setNonBlocking();
        while (console.offer(stream) == stream.size()) {
        } // the line is full: the sign has more to read than it can take
        ::kill(pid_t(sign.process().processId()), SIGTERM);
        QElapsedTimer clock;
        clock.start();
        while (sign.process().state() != QProcess::NotRunning && clock.elapsed() < 15000) {
            console.offer(stream);
            sign.process().waitForFinished(1);
        }
        QCOMPARE(sign.process().state(), QProcess::NotRunning);
        QCOMPARE(sign.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(sign.process().exitCode(), 0);
        QVERIFY(!QFileInfo(link).isSymLink());
    }

    void refusesBadOptions_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("Sign ID 100") << QStringList{"--id", "100"};
        QTest::newRow("Sign ID not a number") << QStringList{"--id", "x"};
        QTest::newRow("Sign ID range backwards") << QStringList{"--id", "7-3"};
        QTest::newRow("Sign ID list past 99") << QStringList{"--id", "1,98-100"};
        QTest::newRow("seven values") << QStringList{"--values", "1,2,3,4,5,6,7"};
        QTest::newRow("stray argument") << QStringList{"COM1"};
    }
    void refusesBadOptions()
    {
        QFETCH(QStringList, arguments);
        TempConfig config;
        SignProcess sign(arguments);
        QVERIFY(sign.process().waitForFinished(20000));
        QCOMPARE(sign.process().exitCode(), 2);
        QVERIFY(!QFileInfo(config.baloDir() + "/COM1").isSymLink());
    }
};

QTEST_GUILESS_MAIN(TestVirtualSignProgram)
#include "tst_vsign_program.moc"

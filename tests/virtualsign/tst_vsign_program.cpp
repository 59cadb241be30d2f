// The VirtualSign program itself, started as a process on the offscreen
// platform with a settings directory of its own; the test plays the console
// on the COMn link.

#include "pty.h"
#include "tempconfig.h"

#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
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
    explicit ConsoleEnd(const QString& path)
        : m_fd(::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY))
    {
        termios raw {};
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
        pollfd wait {m_fd, POLLIN, 0};
        while (bytes.size() < count && ::poll(&wait, 1, patienceMs) > 0) {
            char buffer[512];
            const ssize_t n = ::read(m_fd, buffer, size_t(qMin<qsizetype>(sizeof buffer, count - bytes.size())));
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
    explicit SignProcess(const QStringList& arguments)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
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

        console.write(randomBytes(64 * 1024));
        console.write(kRequest);
        // Had the noise drawn any answer, the next 97 bytes would not be this one.
        QCOMPARE(console.read(97), answer);
    }

    void optionsSetUpTheSign()
    {
        TempConfig config;
        const QString link = config.baloDir() + "/COM3";
        SignProcess sign({"--com", "3", "--id", "7", "--delay", "50", "--values", "12  .5 ,,  3",
                          "--formats", "888888888,88.88"});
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

    void linkComesAndGoesWithTheProgram()
    {
        TempConfig config;
        const QString link = config.baloDir() + "/COM1";
        QString device;
        {
            SignProcess sign({});
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(link).isSymLink(), 20000);
            device = QFileInfo(link).symLinkTarget();
            QVERIFY(device.startsWith("/dev/pts/"));
        }
        QVERIFY(!QFileInfo(link).isSymLink());
    }

    void leavesALinkInUseAlone()
    {
        TempConfig config;
        const QString link = config.baloDir() + "/COM2";
        QVERIFY(QFile::link("/dev/null", link));
        SignProcess sign({"--com", "2"});
        QVERIFY(sign.process().waitForFinished(20000));
        QCOMPARE(sign.process().exitCode(), 1);
        QCOMPARE(QFileInfo(link).symLinkTarget(), QString("/dev/null"));
    }

    void refusesBadOptions_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("Sign ID 100") << QStringList{"--id", "100"};
        QTest::newRow("Sign ID not a number") << QStringList{"--id", "x"};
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

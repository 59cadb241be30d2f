// The serial port on a network server, as the programs use it (ComPort given a
// URL), against a real ser2net in front of a pseudo-terminal that plays the sign;
// and against a scripted server for the answers ser2net never gives.

#include "comport.h"
#include "netport.h"
#include "peerline.h"
#include "pty.h"
#include "ser2netserver.h"
#include "tempconfig.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Mode = Ser2netServer::Mode;

// A server's COM-PORT answer to command code: SB COM-PORT code+100 value SE.
QByteArray answer(quint8 code, const QByteArray& value)
{
    return QByteArray("\xff\xfa\x2c") + char(code + 100) + value + "\xff\xf0";
}

// A Telnet server of the test's own, for answers that ser2net never gives (it
// confirms any speed it is asked for): it agrees to the COM-PORT option or
// not (opening) and answers the client's settings with the given bytes. On a
// thread of its own, as the client waits on this one.
class ScriptedTelnetServer {
public:
    ScriptedTelnetServer(const QByteArray& opening, const QByteArray& answers)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), size);
        ::listen(m_listener, 1);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this, opening, answers] { serve(opening, answers); });
    }
    ~ScriptedTelnetServer()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }
    QString url() const { return QStringLiteral("rfc2217://127.0.0.1:%1").arg(m_port); }

private:
    void serve(const QByteArray& opening, const QByteArray& answers)
    {
        const int client = ::accept(m_listener, nullptr, nullptr);
        if (client < 0)
            return;
        ::send(client, opening.constData(), size_t(opening.size()), MSG_NOSIGNAL);
        QByteArray heard;
        char buffer[512];
        for (ssize_t n; (n = ::recv(client, buffer, sizeof buffer, 0)) > 0;) {
            heard.append(buffer, n);
            if (heard.contains("\xff\xfa\x2c\x01")) { // SET-BAUDRATE
                ::send(client, answers.constData(), size_t(answers.size()), MSG_NOSIGNAL);
                heard.clear();
            }
        }
        ::close(client);
    }

    int m_listener = -1;
    quint16 m_port = 0;
    std::thread m_thread;
};

QByteArray everyByteValue()
{
    QByteArray all;
    for (int value = 0; value < 256; ++value)
        all += char(value);
    return all;
}

// What the port has received within ms, taken as its owner does: one getChar
// per character that triggerAvail announces.
QByteArray collect(ComPort& port, int count, int ms = 5000)
{
    QByteArray got;
    QObject::connect(&port, &ComPort::triggerAvail, &port, [&](quint16 n) {
        for (int i = 0; i < n; ++i)
            got += port.getChar();
    });
    [[maybe_unused]] const bool complete = QTest::qWaitFor([&] { return got.size() >= count; }, ms);
    QObject::disconnect(&port, &ComPort::triggerAvail, nullptr, nullptr);
    return got;
}

} // namespace

class TestNetPort : public QObject {
    Q_OBJECT
private slots:
    void urlsAreReadAndRefused_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("url");   // as read back; empty: refused
        QTest::addColumn<QString>("refusal");
        QTest::newRow("rfc2217") << "rfc2217://10.1.2.3:4001" << "rfc2217://10.1.2.3:4001" << "";
        QTest::newRow("tcp, a name") << "TCP://sign-server.local:7000" << "tcp://sign-server.local:7000" << "";
        QTest::newRow("IPv6") << "tcp://[::1]:4001" << "tcp://[::1]:4001" << "";
        QTest::newRow("no port") << "rfc2217://10.1.2.3" << "" << "no port number";
        QTest::newRow("port 0") << "tcp://10.1.2.3:0" << "" << "no port number";
        QTest::newRow("pyserial's socket://") << "socket://10.1.2.3:4001" << ""
                                              << "use rfc2217://HOST:PORT (Telnet with RFC 2217) or tcp://";
        QTest::newRow("a path after it") << "tcp://10.1.2.3:4001/x" << "" << "only a host and a port";
        QTest::newRow("no host") << "tcp://:4001" << "" << "no host";
    }
    void urlsAreReadAndRefused()
    {
        QFETCH(QString, text);
        QFETCH(QString, url);
        QFETCH(QString, refusal);
        QVERIFY(isNetworkPortName(text));
        QString error;
        const std::optional<NetAddress> address = parseNetAddress(text, &error);
        QCOMPARE(address ? address->url() : QString(), url);
        QVERIFY2(error.contains(refusal) && error.isEmpty() == refusal.isEmpty(), qPrintable(error));
    }

    // A COMn link may say a URL instead of leading to a device.
    void comLinkToAUrlIsANetworkPort()
    {
        TempConfig config;
        ComPort port;
        port.setComNumber(2);
        QVERIFY(!port.isNetwork());
        const QString link = config.baloDir() + "/COM2";
        QVERIFY(QFile::link("rfc2217://127.0.0.1:4001", link));
        QCOMPARE(networkPortBehind(link), QString("rfc2217://127.0.0.1:4001"));
        QVERIFY(port.isNetwork());
        QVERIFY(!isNetworkPortName("/dev/serial/by-id/usb-FTDI_FT232R-if00-port0"));
    }

    // rfc2217 sets the server's line: the far end sees 8N1 at our speed, and a
    // new speed on the open port. A raw socket leaves the line at the server's.
    void speedAndFramingReachTheFarEnd_data() { Ser2netServer::addModeRows(); }
    void speedAndFramingReachTheFarEnd()
    {
        QFETCH(Mode, mode);
        PtyPeer sign;
        Ser2netServer server(sign.devicePath(), mode);
        QVERIFY2(server.start(), server.log().constData());
        ComPort port;
        port.setDevicePath(server.url());
        port.setBaud(19200);
        port.setOpen(true);
        const bool telnet = mode == Mode::Rfc2217;
        QTRY_COMPARE(sign.lineSpeed(), telnet ? speed_t(B19200) : speed_t(B9600));
        const termios line = sign.lineSettings();
        QCOMPARE(line.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), tcflag_t(CS8));
        port.setBaud(2400);
        QTRY_COMPARE(sign.lineSpeed(), telnet ? speed_t(B2400) : speed_t(B9600));
    }

    // Every byte value, 0xFF and CR among them, both ways, unchanged.
    void everyByteGoesThroughUnchanged_data() { Ser2netServer::addModeRows(); }
    void everyByteGoesThroughUnchanged()
    {
        QFETCH(Mode, mode);
        PtyPeer sign;
        Ser2netServer server(sign.devicePath(), mode);
        QVERIFY2(server.start(), server.log().constData());
        ComPort port;
        port.setDevicePath(server.url());
        port.putString(everyByteValue());
        QCOMPARE(sign.readExactly(256), everyByteValue());
        sign.write(everyByteValue());
        QCOMPARE(collect(port, 256), everyByteValue());
    }

    // The write returns once the last byte can have left the server's line:
    // 120 bytes at 1200 bit/s take a second on the wire.
    void aWriteLastsAsLongAsTheLineNeeds_data() { Ser2netServer::addModeRows(); }
    void aWriteLastsAsLongAsTheLineNeeds()
    {
        QFETCH(Mode, mode);
        PtyPeer sign;
        Ser2netServer server(sign.devicePath(), mode);
        QVERIFY2(server.start(), server.log().constData());
        ComPort port;
        port.setDevicePath(server.url());
        port.setBaud(1200);
        port.setOpen(true);
        QElapsedTimer clock;
        clock.start();
        port.putString(QByteArray(120, 'x'));
        QVERIFY2(clock.elapsed() >= 1000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(sign.readExactly(120), QByteArray(120, 'x'));
    }

    // Whatever goes wrong, the error names the server's URL and says what happened.
    void faultsNameTheServer_data()
    {
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("cause");
        QTest::newRow("refused") << Mode::Rfc2217 << "no server" << "connection refused";
        QTest::newRow("silent telnet server") << Mode::Rfc2217 << "frozen" << "said nothing for 3 s";
        const QString inUse = "saying \"Port already in use\" at once (is another program connected to it?)";
        QTest::newRow("telnet port in use") << Mode::Rfc2217 << "in use" << inUse;
        QTest::newRow("raw port in use") << Mode::Raw << "in use" << inUse;
        QTest::newRow("raw, no telnet") << Mode::Raw << "telnet to raw" << "said nothing for 3 s";
    }
    void faultsNameTheServer()
    {
        QFETCH(Mode, mode);
        QFETCH(QString, fault);
        QFETCH(QString, cause);
        PtyPeer sign;
        Ser2netServer server(sign.devicePath(), mode);
        QVERIFY2(server.start(), server.log().constData());
        ComPort first;
        QString url = server.url();
        if (fault == "no server")
            server.stop();
        else if (fault == "frozen")
            server.freeze();
        else if (fault == "in use")
            first.setDevicePath(url), first.setOpen(true);
        else if (fault == "telnet to raw")
            url.replace("tcp://", "rfc2217://");
        ComPort port;
        port.setDevicePath(url);
        const QString error = portErrorOf([&] { port.setOpen(true); });
        QVERIFY2(error.startsWith(url + ": ") && error.contains(cause), qPrintable(error));
        QVERIFY(!port.isOpen());
        QCOMPARE(port.turnedAway(), fault == "in use");
    }

    // The server's answers decide: a line other than the sign's is refused.
    void aServerThatSetsAnotherLineIsRefused_data()
    {
        const QByteArray doComPort = "\xff\xfd\x2c";
        const QByteArray speed9600("\x00\x00\x25\x80", 4);
        const QByteArray framing8N1 = answer(2, "\x08") + answer(3, "\x01") + answer(4, "\x01");
        QTest::addColumn<QByteArray>("opening");
        QTest::addColumn<QByteArray>("answers");
        QTest::addColumn<QString>("cause");
        QTest::newRow("another speed") << doComPort << answer(1, speed9600) + framing8N1
                                       << "the server set the line to 9600 bit/s, not 2400";
        QTest::newRow("7 data bits, even parity")
            << doComPort << answer(1, QByteArray("\x00\x00\x09\x60", 4)) + answer(2, "\x07") + answer(3, "\x03")
                                    + answer(4, "\x01")
            << "the server set the line to 7 data bits, even parity, 1 stop bits, not 8 data bits";
        QTest::newRow("no COM-PORT option") << QByteArray("\xff\xfe\x2c") << QByteArray()
                                            << "does not offer RFC 2217's COM-PORT option";
        QTest::newRow("settings not confirmed") << doComPort << QByteArray()
                                                << "did not confirm the speed within 3 s";
    }
    void aServerThatSetsAnotherLineIsRefused()
    {
        QFETCH(QByteArray, opening);
        QFETCH(QByteArray, answers);
        QFETCH(QString, cause);
        ScriptedTelnetServer server(opening, answers);
        ComPort port;
        port.setDevicePath(server.url());
        port.setBaud(2400);
        const QString error = portErrorOf([&] { port.setOpen(true); });
        QVERIFY2(error.startsWith(server.url() + ": ") && error.contains(cause), qPrintable(error));
        QVERIFY(!port.isOpen());
    }

    // A server that goes away is noticed at once; a write after it is back
    // connects again and gets through.
    void aRestartedServerIsReachedAgainByTheNextWrite_data() { Ser2netServer::addModeRows(); }
    void aRestartedServerIsReachedAgainByTheNextWrite()
    {
        QFETCH(Mode, mode);
        PtyPeer sign;
        Ser2netServer server(sign.devicePath(), mode);
        QVERIFY2(server.start(), server.log().constData());
        ComPort port;
        port.setDevicePath(server.url());
        QSignalSpy lost(&port, &ComPort::lost);
        port.putString("one");
        QCOMPARE(sign.readExactly(3), QByteArray("one"));
        server.stop();
        QVERIFY(lost.wait(5000));
        QVERIFY2(lost.first().first().toString().contains("the server closed the connection"),
                 qPrintable(lost.first().first().toString()));
        QVERIFY(!port.isOpen());
        QVERIFY(portErrorOf([&] { port.putString("lost"); }).contains("connection refused"));
        QVERIFY2(server.start(), server.log().constData());
        port.putString("two");
        QCOMPARE(sign.readExactly(3), QByteArray("two"));
    }
};

QTEST_GUILESS_MAIN(TestNetPort)
#include "tst_netport.moc"

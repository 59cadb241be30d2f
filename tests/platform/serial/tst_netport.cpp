// The serial port on a network server, as the programs use it (ComPort given a
// URL), against a real ser2net in front of a pseudo-terminal that plays the sign.

#include "comport.h"
#include "netport.h"
#include "peerline.h"
#include "pty.h"
#include "ser2netserver.h"
#include "tempconfig.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <termios.h>

namespace {

using Mode = Ser2netServer::Mode;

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

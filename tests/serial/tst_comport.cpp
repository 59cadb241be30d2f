/*
 * Runs ComPort against a pseudo-terminal whose far end, a PtyPeer, reads and writes what a device
 * would. Ports are found through links named COM and a number in a temporary configuration folder,
 * so the tests open no real serial hardware. init builds a new line for each test and cleanup
 * drops it; the tests reach its parts through shared pointers into m_line. Errors are compared as
 * text, which portErrorOf returns for the call it is given.
 */
#include "peerline.h"

#include <QSerialPort>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

// Leaves the line as another program might: two stop bits, RTS/CTS and XON/XOFF
// flow control, so that only a port that sets its own framing reads back right.
static void setForeignFraming(const QString& device)
{
    // O_NOCTTY keeps the terminal from becoming the controlling one of the test, and O_NONBLOCK
    // keeps the open from waiting for a carrier.
    const int fd = ::open(device.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios settings{};
    // Reads the present settings first, so that only the framing bits below change.
    tcgetattr(fd, &settings);
    settings.c_cflag |= CSTOPB | CRTSCTS;
    settings.c_iflag |= IXON | IXOFF;
    // The settings belong to the terminal and not to this descriptor, so they are still there when
    // the port opens it later.
    tcsetattr(fd, TCSANOW, &settings);
    ::close(fd);
}

// One stop bit and no flow control, read back from the terminal. A pseudo-terminal
// always reports 8 data bits and no parity, whatever it is told, so those two are
// read from the serial layer beneath the port.
static void verify8N1WithoutFlowControl(const ComPort& port, const PtyPeer& peer)
{
    const termios line = peer.lineSettings();
    QVERIFY(!(line.c_cflag & CSTOPB));
    QVERIFY(!(line.c_cflag & CRTSCTS));
    QVERIFY(!(line.c_iflag & (IXON | IXOFF)));
    // Finds the serial layer as a child object of the port, so this check depends on ComPort being
    // its QObject parent.
    const auto* serial = port.findChild<QSerialPort*>();
    QVERIFY(serial);
    QCOMPARE(serial->dataBits(), QSerialPort::Data8);
    QCOMPARE(serial->parity(), QSerialPort::NoParity);
    QCOMPARE(serial->stopBits(), QSerialPort::OneStop);
    QCOMPARE(serial->flowControl(), QSerialPort::NoFlowControl);
}

class TestComPort : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void comNumberResolvesThroughLink();
    void opensAt8N1AndFollowsSpeedChanges();
    void putStringWritesExactBytesAndAutoOpens();
    void putStringWithoutAutoOpenRaises();
    void receivedDataAnnouncedOnOwningThread();
    void listenerErrorsAreDropped();
    void getCharWithNothingWaitingRaises();
    void missingDeviceNamed_data();
    void missingDeviceNamed();
    void notATerminalRefused();
    void portHeldElsewhereIsBusy();
    void newNumberReopensOpenPort();
    void vanishedDeviceClosesPort();

private:
    // Owns the whole line. The raw pointers below point into it and are valid only between init
    // and cleanup.
    std::unique_ptr<PeerLine> m_line;
    TempConfig* m_config = nullptr;
    PtyPeer* m_peer = nullptr;
    ComPort* m_port = nullptr;
};

void TestComPort::init()
{
    m_line = std::make_unique<PeerLine>(2);
    m_config = &m_line->config;
    m_peer = &m_line->peer;
    m_port = &m_line->port;
}

void TestComPort::cleanup()
{
    // Qt Test calls cleanup after a failed test as well, so an open port does not reach the next
    // one.
    m_line.reset();
}

void TestComPort::comNumberResolvesThroughLink()
{
    // The folder has a link for 2, so that is used. For 3 there is none, and the path falls back
    // to the system's own port, which counts from zero: COM3 is ttyS2.
    QCOMPARE(m_port->devicePath(), m_config->baloDir() + "/COM2");
    m_port->setComNumber(3);
    QCOMPARE(m_port->devicePath(), QString("/dev/ttyS2"));
}

void TestComPort::opensAt8N1AndFollowsSpeedChanges()
{
    // Must come before the port opens; otherwise the right framing could be just what the terminal
    // started with.
    setForeignFraming(m_peer->devicePath());
    QSignalSpy opened(m_port, &ComPort::openChanged);
    m_port->setBaud(19200);
    m_port->setOpen(true);
    QVERIFY(m_port->isOpen());
    QCOMPARE(opened.count(), 1);
    QCOMPARE(m_peer->lineSpeed(), speed_t(B19200));
    verify8N1WithoutFlowControl(*m_port, *m_peer);

    // The speed changes on the open port without closing it, and the framing must survive. The
    // signal count at the end would show a reopening.
    m_port->setBaud(2400);
    QCOMPARE(m_peer->lineSpeed(), speed_t(B2400));
    verify8N1WithoutFlowControl(*m_port, *m_peer);

    // Asking for the state or the speed the port already has must announce nothing.
    m_port->setOpen(true);
    m_port->setBaud(2400);
    QCOMPARE(opened.count(), 1);
}

void TestComPort::putStringWritesExactBytesAndAutoOpens()
{
    // Control bytes and the CR LF pair must pass unchanged; a terminal that still processed output
    // could alter them.
    const QByteArray message("{H01}\x01\x02\r\n{E}");
    m_port->putString(message);
    QVERIFY(m_port->isOpen());
    QCOMPARE(m_peer->readExactly(message.size()), message);
    // Listens a little longer, since readExactly alone would not notice extra bytes behind the
    // message.
    QCOMPARE(m_peer->readFor(20), QByteArray());
}

void TestComPort::putStringWithoutAutoOpenRaises()
{
    m_port->setAutoOpen(false);
    QVERIFY(portErrorOf([&] { m_port->putString("x"); }).contains("COM2"));
    QVERIFY(!m_port->isOpen());
}

void TestComPort::receivedDataAnnouncedOnOwningThread()
{
    m_port->setOpen(true);
    QByteArray seen;
    QThread* deliveredOn = nullptr;
    // Appends, because the three bytes may arrive in more than one piece.
    connect(m_port, &ComPort::dataReceived, this, [&](const QByteArray& chunk) { seen += chunk; });
    connect(m_port, &ComPort::triggerAvail, this, [&](quint16 count) {
        deliveredOn = QThread::currentThread();
        QCOMPARE(int(count), m_port->charReady());
    });
    m_peer->write("ABC");
    // The wait runs the event loop, without which no arrival would be noticed or announced.
    QTRY_COMPARE(m_port->charReady(), 3);
    QCOMPARE(deliveredOn, QThread::currentThread());
    QCOMPARE(seen, QByteArray("ABC"));
    QCOMPARE(m_port->getChar(), 'A');
    QCOMPARE(m_port->getChar(), 'B');
    QCOMPARE(m_port->charReady(), 1);
}

void TestComPort::listenerErrorsAreDropped()
{
    m_port->setOpen(true);
    int calls = 0;
    connect(m_port, &ComPort::triggerAvail, this, [&](quint16) {
        // Counts and takes the character before it throws, so the second call proves that the port
        // goes on announcing after a listener has failed.
        ++calls;
        m_port->getChar();
        throw EPortError("handler failed");
    });
    m_peer->write("1");
    QTRY_COMPARE(calls, 1);
    // The character the handler did not get to is announced with the next arrival.
    m_peer->write("2");
    QTRY_COMPARE(calls, 2);
    QCOMPARE(m_port->charReady(), 0);
}

void TestComPort::getCharWithNothingWaitingRaises()
{
    m_port->setOpen(true);
    QVERIFY(!portErrorOf([&] { m_port->getChar(); }).isEmpty());
}

void TestComPort::missingDeviceNamed_data()
{
    // Links to paths that surely do not exist: whether this machine has a
    // /dev/ttyS8 must not decide the outcome.
    QTest::addColumn<int>("number");
    // Qt Test runs this function before init, so the folder is not known yet. %1 holds its place
    // until the test fills it in.
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("expected");
    QTest::newRow("device gone from its folder") << 9 << "/dev/no-such-tty" << "COM9 (%1/COM9): no such device";
    QTest::newRow("folder gone") << 4 << "/nonexistent/ttyUSB0" << "COM4 (%1/COM4): no such device";
}

void TestComPort::missingDeviceNamed()
{
    QFETCH(int, number);
    QFETCH(QString, target);
    QFETCH(QString, expected);
    // The link itself exists and only its target is missing, so the number resolves to the link
    // and the error names that path.
    QVERIFY(QFile::link(target, m_config->baloDir() + QString("/COM%1").arg(number)));
    m_port->setComNumber(number);
    expected.replace("%1", m_config->baloDir());
    QCOMPARE(portErrorOf([&] { m_port->setOpen(true); }), expected);
    QVERIFY(!m_port->isOpen());
}

void TestComPort::notATerminalRefused()
{
    // An ordinary file exists and can be opened, so the refusal has to come from its not being a
    // terminal and must read differently from a missing device.
    QFile plain(m_config->baloDir() + "/COM3");
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    m_port->setComNumber(3);
    QCOMPARE(portErrorOf([&] { m_port->setOpen(true); }),
             QString("COM3 (%1/COM3): not a serial device").arg(m_config->baloDir()));
}

void TestComPort::portHeldElsewhereIsBusy()
{
    // A second port on the same link, opened first and kept open to the end of the test.
    ComPort holder;
    holder.setComNumber(2);
    holder.setOpen(true);
    QCOMPARE(portErrorOf([&] { m_port->setOpen(true); }),
             QString("COM2 (%1/COM2): busy (in use by another program)").arg(m_config->baloDir()));
    QVERIFY(!m_port->isOpen());
}

void TestComPort::newNumberReopensOpenPort()
{
    PtyPeer other;
    QVERIFY(other.linkAs(m_config->baloDir() + "/COM1"));
    m_port->setOpen(true);
    // Set up after the first open, so it counts only the change of number: one signal for closing
    // and one for opening.
    QSignalSpy changes(m_port, &ComPort::openChanged);
    m_port->setComNumber(1);
    QCOMPARE(changes.count(), 2);
    QVERIFY(m_port->isOpen());
    m_port->putString("to one");
    QCOMPARE(other.readExactly(6), QByteArray("to one"));
    QCOMPARE(m_peer->readFor(20), QByteArray());

    // The same number again must not close and reopen the port, so the count stays at 2.
    m_port->setComNumber(1);
    QCOMPARE(changes.count(), 2);
}

void TestComPort::vanishedDeviceClosesPort()
{
    // A peer of its own, held by pointer so that the test can destroy it while the port is open.
    auto adapter = std::make_unique<PtyPeer>();
    QVERIFY(adapter->linkAs(m_config->baloDir() + "/COM5"));
    m_port->setComNumber(5);
    m_port->setOpen(true);
    QSignalSpy changes(m_port, &ComPort::openChanged);
    adapter.reset(); // the far end goes for good, as a pulled USB adapter does
    QTRY_VERIFY(!m_port->isOpen());
    QCOMPARE(changes.count(), 1);
    QCOMPARE(changes.first().first().toBool(), false);
    // putString tries to open the closed port by itself, finds the target of the link gone and
    // reports that.
    QVERIFY(portErrorOf([&] { m_port->putString("x"); }).endsWith("no such device"));
}

// Creates a QCoreApplication, which gives the event loop the signals need without a display.
QTEST_GUILESS_MAIN(TestComPort)
#include "tst_comport.moc"

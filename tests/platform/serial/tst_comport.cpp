#include "peerline.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QFileInfo>
#include <QRegularExpression>

#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

// Leaves the line as another program might: two stop bits, RTS/CTS and XON/XOFF
// flow control, so that only a port that sets its own framing reads back right.
static void setForeignFraming(const QString& device)
{
    const int fd = ::open(device.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios settings{};
    tcgetattr(fd, &settings);
    settings.c_cflag |= CSTOPB | CRTSCTS;
    settings.c_iflag |= IXON | IXOFF;
    tcsetattr(fd, TCSANOW, &settings);
    ::close(fd);
}

// A pseudo-terminal takes every setting but data bits and parity, which it always
// reports as 8 and none, and it drops a request for anything else. What the port
// asks for those two is therefore seen here: this test program stands between
// the serial layer and the C library's tcsetattr and keeps every request.
namespace {
std::vector<tcflag_t> askedControlFlags;
}

extern "C" int tcsetattr(int fd, int actions, const termios* settings) noexcept
{
    using Real = int (*)(int, int, const termios*);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "tcsetattr"));
    if (settings)
        askedControlFlags.push_back(settings->c_cflag);
    return real(fd, actions, settings);
}

// A pseudo-terminal hands the bytes on at once, where a UART is still sending
// them when the kernel has taken them all. tcdrain here plays that UART: it
// holds the caller for as long as the UART would need.
namespace {
int drainedDescriptor = -1;
int drainHoldMs = 0;
} // namespace

extern "C" int tcdrain(int fd)
{
    drainedDescriptor = fd;
    QThread::msleep(ulong(drainHoldMs));
    return ::ioctl(fd, TCSBRK, 1);
}

// One stop bit and no flow control read back from the terminal; 8 data bits and
// no parity in every request the port made of it.
static void verify8N1WithoutFlowControl(const PtyPeer& peer)
{
    const termios line = peer.lineSettings();
    QVERIFY(!(line.c_cflag & CSTOPB));
    QVERIFY(!(line.c_cflag & CRTSCTS));
    QVERIFY(!(line.c_iflag & (IXON | IXOFF)));
    QVERIFY(!askedControlFlags.empty());
    for (tcflag_t flags : askedControlFlags) {
        QCOMPARE(flags & CSIZE, tcflag_t(CS8));
        QCOMPARE(flags & PARENB, tcflag_t(0));
    }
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
    void putStringReturnsOnceTheLineHasDrained();
    void rs485ModeMissingInTheDriverIsSaidNotRefused();
    void receivedDataAnnouncedOnOwningThread();
    void listenerErrorsAreDropped();
    void getCharWithNothingWaitingRaises();
    void missingDeviceNamed_data();
    void missingDeviceNamed();
    void notATerminalRefused();
    void portHeldElsewhereIsBusy();
    void deniedDeviceSaysWhoMayUseIt();
    void permissionHintSuggestsOnlyAGroupThatMayUseTheDevice_data();
    void permissionHintSuggestsOnlyAGroupThatMayUseTheDevice();
    void hugeComNumberIsAMissingPort_data();
    void hugeComNumberIsAMissingPort();
    void ensureOpenFollowsTheLinkToANewDevice();
    void newNumberReopensOpenPort();
    void vanishedDeviceClosesPort();

private:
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
    m_line.reset();
}

void TestComPort::comNumberResolvesThroughLink()
{
    QCOMPARE(m_port->devicePath(), m_config->baloDir() + "/COM2");
    m_port->setComNumber(3);
    QCOMPARE(m_port->devicePath(), QString("/dev/ttyS2"));
}

void TestComPort::opensAt8N1AndFollowsSpeedChanges()
{
    setForeignFraming(m_peer->devicePath());
    askedControlFlags.clear();
    QSignalSpy opened(m_port, &ComPort::openChanged);
    m_port->setBaud(19200);
    m_port->setOpen(true);
    QVERIFY(m_port->isOpen());
    QCOMPARE(opened.count(), 1);
    QCOMPARE(m_peer->lineSpeed(), speed_t(B19200));
    verify8N1WithoutFlowControl(*m_peer);

    m_port->setBaud(2400);
    QCOMPARE(m_peer->lineSpeed(), speed_t(B2400));
    verify8N1WithoutFlowControl(*m_peer);

    m_port->setOpen(true);
    m_port->setBaud(2400);
    QCOMPARE(opened.count(), 1);
}

void TestComPort::putStringWritesExactBytesAndAutoOpens()
{
    const QByteArray message("{H01}\x01\x02\r\n{E}");
    m_port->putString(message);
    QVERIFY(m_port->isOpen());
    QCOMPARE(m_peer->readExactly(message.size()), message);
    QCOMPARE(m_peer->readFor(20), QByteArray());
}

void TestComPort::putStringWithoutAutoOpenRaises()
{
    m_port->setAutoOpen(false);
    QVERIFY(portErrorOf([&] { m_port->putString("x"); }).contains("COM2"));
    QVERIFY(!m_port->isOpen());
}

// A pause that follows a write is silence on the wire only when the write
// returns after the last byte has left the port.
void TestComPort::putStringReturnsOnceTheLineHasDrained()
{
    QSignalSpy written(m_port, &ComPort::written);
    drainedDescriptor = -1;
    drainHoldMs = 100; // 96 characters at 9600 bit/s
    QElapsedTimer took;
    took.start();
    m_port->putString(QByteArray(96, '8'));
    drainHoldMs = 0;
    QCOMPARE(drainedDescriptor, m_port->descriptor());
    QVERIFY(took.elapsed() >= 100);
    QCOMPARE(written.count(), 1);
}

// A pseudo-terminal has no RS-485 mode: the port says so and works as it is.
void TestComPort::rs485ModeMissingInTheDriverIsSaidNotRefused()
{
    m_port->setRs485(true);
    m_port->setOpen(true);
    QVERIFY(m_port->isOpen());
    const QString said = m_port->rs485Problem();
    QVERIFY2(said.startsWith("COM2 (" + m_config->baloDir() + "/COM2): the driver has no RS-485 mode"),
             qPrintable(said));
    m_port->putString("x");
    QCOMPARE(m_peer->readExactly(1), QByteArray("x"));
}

void TestComPort::receivedDataAnnouncedOnOwningThread()
{
    m_port->setOpen(true);
    QByteArray seen;
    QThread* deliveredOn = nullptr;
    connect(m_port, &ComPort::dataReceived, this, [&](const QByteArray& chunk) { seen += chunk; });
    connect(m_port, &ComPort::triggerAvail, this, [&](quint16 count) {
        deliveredOn = QThread::currentThread();
        QCOMPARE(int(count), m_port->charReady());
    });
    m_peer->write("ABC");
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
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("expected");
    QTest::newRow("device gone from its folder") << 9 << "/dev/no-such-tty"
                                                 << "COM9 (%1/COM9): no such device";
    QTest::newRow("folder gone") << 4 << "/nonexistent/ttyUSB0"
                                 << "COM4 (%1/COM4): no such device";
}

void TestComPort::missingDeviceNamed()
{
    QFETCH(int, number);
    QFETCH(QString, target);
    QFETCH(QString, expected);
    QVERIFY(QFile::link(target, m_config->baloDir() + QString("/COM%1").arg(number)));
    m_port->setComNumber(number);
    expected.replace("%1", m_config->baloDir());
    QCOMPARE(portErrorOf([&] { m_port->setOpen(true); }), expected);
    QVERIFY(!m_port->isOpen());
}

void TestComPort::notATerminalRefused()
{
    QFile plain(m_config->baloDir() + "/COM3");
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    m_port->setComNumber(3);
    QCOMPARE(portErrorOf([&] { m_port->setOpen(true); }),
             QString("COM3 (%1/COM3): not a serial device").arg(m_config->baloDir()));
}

void TestComPort::portHeldElsewhereIsBusy()
{
    ComPort holder;
    holder.setComNumber(2);
    holder.setOpen(true);
    QCOMPARE(portErrorOf([&] { m_port->setOpen(true); }),
             QString("COM2 (%1/COM2): busy (in use by another program)").arg(m_config->baloDir()));
    QVERIFY(!m_port->isOpen());
}

// The usual first-day fault on Linux: the user may not open the device. A
// pseudo-terminal is its owner's alone (0620 or 0600): its group may at most
// write, so joining the group would not help, and the message says who may use it.
void TestComPort::deniedDeviceSaysWhoMayUseIt()
{
    if (::geteuid() != 0)
        QSKIP("takes the place of a user without access, which needs root");
    const QString device = m_peer->devicePath();
    const QFileInfo info(device);
    QVERIFY(!info.group().isEmpty());
    // The user's settings folder is open to them.
    for (const QString& dir : {QFileInfo(m_config->baloDir()).path(), m_config->baloDir()})
        QCOMPARE(::chmod(QFile::encodeName(dir).constData(), 0755), 0);
    constexpr uid_t kNobody = 65534;
    // The link is the user's own, as in their settings folder.
    const QByteArray link = QFile::encodeName(m_config->baloDir() + "/COM3");
    QCOMPARE(::symlink(QFile::encodeName(device).constData(), link.constData()), 0);
    QCOMPARE(::lchown(link.constData(), kNobody, kNobody), 0);
    m_port->setComNumber(3);

    QCOMPARE(::seteuid(kNobody), 0);
    const QString error = portErrorOf([&] { m_port->setOpen(true); });
    QCOMPARE(::seteuid(0), 0);

    struct stat node { };
    QCOMPARE(::stat(QFile::encodeName(device).constData(), &node), 0);
    const uint mode = node.st_mode & 07777;
    QVERIFY((mode & 060) != 060);
    QCOMPARE(error,
             QString("COM3 (%1/COM3): permission denied.\nThe device belongs to %2 (group %3, mode 0%4): "
                     "only %2 may use it.")
                 .arg(m_config->baloDir(), info.owner(), info.group())
                 .arg(mode, 3, 8, QLatin1Char('0')));
    QVERIFY(!m_port->isOpen());
    // Read from the device, through the link.
    const std::optional<DeviceAccess> access = deviceAccessOf(m_config->baloDir() + "/COM3");
    QVERIFY(access);
    QCOMPARE(access->group, info.group());
    QCOMPARE(access->mode, mode);
}

void TestComPort::permissionHintSuggestsOnlyAGroupThatMayUseTheDevice_data()
{
    QTest::addColumn<QString>("owner");
    QTest::addColumn<QString>("group");
    QTest::addColumn<uint>("groupId");
    QTest::addColumn<uint>("mode");
    QTest::addColumn<QString>("hint");
    const QString joinDialout = "The device belongs to the group dialout. Join it with\n"
                                "    sudo usermod -aG dialout $USER\n"
                                "then log out and in again";
    QTest::newRow("adapter, root:dialout 0660") << "root"
                                                << "dialout" << 20u << 0660u << joinDialout;
    QTest::newRow("group may do more") << "root"
                                       << "dialout" << 20u << 0670u << joinDialout;
    QTest::newRow("root:root 0600")
        << "root"
        << "root" << 0u << 0600u
        << "The device belongs to root (group root, mode 0600): only root may use it.";
    QTest::newRow("root's group may read and write: not suggested")
        << "root"
        << "root" << 0u << 0660u
        << "The device belongs to root (group root, mode 0660): only root may use it.";
    QTest::newRow("group may only read")
        << "root"
        << "dialout" << 20u << 0640u
        << "The device belongs to root (group dialout, mode 0640): only root may use it.";
    QTest::newRow("group may only write (a terminal)")
        << "anna"
        << "tty" << 5u << 0620u << "The device belongs to anna (group tty, mode 0620): only anna may use it.";
    QTest::newRow("owner may not write either")
        << "uucp"
        << "uucp" << 10u << 0444u
        << "The device belongs to uucp (group uucp, mode 0444): only root may use it.";
    QTest::newRow("everyone may, yet refused")
        << "root"
        << "root" << 0u << 0666u
        << "The device belongs to root (group root, mode 0666): every user may read and write it, so an "
           "access list or a security module refuses it here.";
}

void TestComPort::permissionHintSuggestsOnlyAGroupThatMayUseTheDevice()
{
    QFETCH(QString, owner);
    QFETCH(QString, group);
    QFETCH(uint, groupId);
    QFETCH(uint, mode);
    QFETCH(QString, hint);
    QCOMPARE(permissionHint(DeviceAccess{owner, group, groupId, mode}), hint);
    QCOMPARE(permissionHint(std::nullopt),
             QString("Its owner, group and mode cannot be read here: ask the administrator who may use it."));
}

// A hand-edited PORT at the top of the 32-bit range gives a COM number past it.
void TestComPort::hugeComNumberIsAMissingPort_data()
{
    QTest::addColumn<qint64>("number");
    QTest::addColumn<QString>("expected");
    QTest::newRow("PORT=2147483647") << qint64(2147483647) + 1
                                     << "COM2147483648 (/dev/ttyS2147483647): no such device";
    QTest::newRow("PORT=-1") << qint64(0) << "COM0 (no device): no such device";
    QTest::newRow("PORT=-2147483648")
        << qint64(-2147483648LL) + 1 << "COM-2147483647 (no device): no such device";
}

void TestComPort::hugeComNumberIsAMissingPort()
{
    QFETCH(qint64, number);
    QFETCH(QString, expected);
    m_port->setComNumber(number);
    QCOMPARE(m_port->comNumber(), number);
    QCOMPARE(portErrorOf([&] { m_port->setOpen(true); }), expected);
    QCOMPARE(portErrorOf([&] { m_port->putString("x"); }), expected);
    QVERIFY(!m_port->isOpen());
}

// The adapter replaced behind the same COMn while the port still holds the old
// one open: the next use reaches the new device.
void TestComPort::ensureOpenFollowsTheLinkToANewDevice()
{
    m_port->setOpen(true);
    PtyPeer replacement;
    QVERIFY(replacement.linkAs(m_config->baloDir() + "/COM2"));
    QVERIFY(m_port->isOpen());
    m_port->putString("new");
    QCOMPARE(replacement.readExactly(3), QByteArray("new"));
    QCOMPARE(m_peer->readFor(20), QByteArray());
}

void TestComPort::newNumberReopensOpenPort()
{
    PtyPeer other;
    QVERIFY(other.linkAs(m_config->baloDir() + "/COM1"));
    m_port->setOpen(true);
    QSignalSpy changes(m_port, &ComPort::openChanged);
    m_port->setComNumber(1);
    QCOMPARE(changes.count(), 2);
    QVERIFY(m_port->isOpen());
    m_port->putString("to one");
    QCOMPARE(other.readExactly(6), QByteArray("to one"));
    QCOMPARE(m_peer->readFor(20), QByteArray());

    m_port->setComNumber(1);
    QCOMPARE(changes.count(), 2);
}

void TestComPort::vanishedDeviceClosesPort()
{
    auto adapter = std::make_unique<PtyPeer>();
    QVERIFY(adapter->linkAs(m_config->baloDir() + "/COM5"));
    m_port->setComNumber(5);
    m_port->setOpen(true);
    QSignalSpy changes(m_port, &ComPort::openChanged);
    adapter.reset(); // the far end goes for good, as a pulled USB adapter does
    QTRY_VERIFY(!m_port->isOpen());
    QCOMPARE(changes.count(), 1);
    QCOMPARE(changes.first().first().toBool(), false);
    QVERIFY(portErrorOf([&] { m_port->putString("x"); }).endsWith("no such device"));
}

QTEST_GUILESS_MAIN(TestComPort)
#include "tst_comport.moc"

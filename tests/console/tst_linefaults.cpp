// Faults on the serial line of a started console: the device vanishing and coming
// back, noise between messages, and a far end that stops reading.

#include "consolefixture.h"

#include <QRandomGenerator>
#include <QTimer>
#include <QToolButton>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

const QByteArray kRequest00 = kHeader00 + "{US}{E}";

QByteArray noise(qsizetype count, quint32 seed)
{
    QByteArray bytes(count, Qt::Uninitialized);
    QRandomGenerator random(seed);
    for (char& c : bytes)
        c = char(random.bounded(256));
    return bytes;
}

// A reply with a value of its own on every line (n.5 on line n, plus offset), in
// the formats the console starts with, so that each value shows as sent.
QByteArray systemData(int offset = 0)
{
    QByteArray reply(1, '#');
    for (int n = 1; n <= kLineCount; ++n)
        reply += QByteArray::number(n + offset).rightJustified(4, ' ') + ".5  " + QByteArray("8888.88 ");
    return reply;
}

// What a line of the console shows for systemData(offset).
QString shownValue(int line, int offset = 0)
{
    return QStringLiteral("%1.5 ").arg(line + offset, 4);
}

// Writes to the device until it takes no more. Returns what went in.
qsizetype writeUntilFull(int fd)
{
    const QByteArray block(4096, 'x');
    qsizetype total = 0;
    // Big blocks first, then single bytes for the last gap, which would still take
    // a short message.
    for (qsizetype size : {block.size(), qsizetype(1)}) {
        for (ssize_t n = 1; n > 0;) {
            n = ::write(fd, block.constData(), size_t(size));
            total += qMax<ssize_t>(n, 0);
        }
    }
    return total;
}

// Fills the line from the console towards the sign until the system takes no
// more, as if the sign had stopped reading. The kernel moves what was written on
// to the far end's buffer a little later, which makes room again; so it is full
// only when a while later nothing more goes in.
qsizetype fillLine(const QString& device)
{
    const int fd = ::open(QFile::encodeName(device).constData(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return 0;
    qsizetype total = 0;
    for (qsizetype added = 1; added > 0; total += added) {
        added = writeUntilFull(fd);
        QTest::qWait(50);
        added += writeUntilFull(fd);
    }
    ::close(fd);
    return total;
}

// The console's own line: a pseudo-terminal that the test can pull out and replace.
struct SwappableLine {
    ConsoleFixture f{false};
    std::unique_ptr<PtyPeer> line = std::make_unique<PtyPeer>();

    SwappableLine() { line->linkAs(com1()); }
    QString com1() const { return f.config.baloDir() + "/COM1"; }

    // One Send, answered with the given button; returns what reached the line.
    QByteArray send(const QString& button = kOk)
    {
        f.answerer.answer(button);
        f.main()->spdSend->click();
        f.ticks(6);
        if (!f.answerer.waitDone())
            return "<no box>";
        return line ? line->readFor(20) : QByteArray();
    }
};

} // namespace

class TestLineFaults : public QObject {
    Q_OBJECT
private slots:
    void deviceGoneAndBack_data();
    void deviceGoneAndBack();
    void noiseIsDroppedAndTheNextReplyReadRight_data();
    void noiseIsDroppedAndTheNextReplyReadRight();
    void stalledPeerIsReportedNotWaitedForForever();
};

void TestLineFaults::deviceGoneAndBack_data()
{
    QTest::addColumn<QString>("goneTo"); // where COM1 points while the device is gone
    QTest::newRow("pseudo-terminal closed, link left dangling") << QString();
    QTest::newRow("adapter pulled out, link to nowhere") << QStringLiteral("/nonexistent/ttyUSB0");
}

// One error box per failed job, no further boxes while nothing is to be sent, and
// the next Send after the device is back reaches it.
void TestLineFaults::deviceGoneAndBack()
{
    QFETCH(QString, goneTo);
    SwappableLine s;
    s.f.start();
    QVERIFY(s.send().startsWith(kHeader00 + "{N1,"));
    s.f.answerer.clearSeen();

    s.line.reset(); // the device vanishes under the open port
    if (!goneTo.isEmpty()) {
        QFile::remove(s.com1());
        QVERIFY(QFile::link(goneTo, s.com1()));
    }
    QTRY_VERIFY(!s.f.main()->comPort()->isOpen());
    for (int failed = 1; failed <= 2; ++failed) {
        s.send();
        QCOMPARE(s.f.answerer.seen().size(), failed);
        QVERIFY2(s.f.answerer.seen().last().startsWith("COM1"), qPrintable(s.f.answerer.seen().last()));
    }
    s.f.ticks(12);                           // a box would show within its tick
    QCOMPARE(s.f.answerer.seen().size(), 2); // no loop of boxes
    QVERIFY(s.f.main()->tmrJob->isActive());

    s.line = std::make_unique<PtyPeer>();
    QVERIFY(s.line->linkAs(s.com1()));
    s.f.answerer.clearSeen();
    const QByteArray message = s.send();
    QCOMPARE(s.f.answerer.seen(), QStringList{"Send data completely !"});
    QVERIFY(message.startsWith(kHeader00 + "{N1,"));
    QCOMPARE(message.size(), 102);
}

void TestLineFaults::noiseIsDroppedAndTheNextReplyReadRight_data()
{
    QTest::addColumn<QByteArray>("noiseBytes");
    QTest::addColumn<bool>("duringBox"); // the noise comes while a completion box is open
    QTest::newRow("a little, while idle") << noise(40, 1) << false;
    // Other values than the real reply's, so that taking it would show.
    QTest::newRow("a would-be reply, while idle") << systemData(10) << false;
    QTest::newRow("64 KiB, while idle") << noise(64 * 1024, 2) << false;
    QTest::newRow("during the completion box") << noise(3000, 3) << true;
}

void TestLineFaults::noiseIsDroppedAndTheNextReplyReadRight()
{
    QFETCH(QByteArray, noiseBytes);
    QFETCH(bool, duringBox);
    ConsoleFixture f;
    f.start();
    ArrivalCount arrived(f.main()->comPort());
    if (duringBox) {
        f.answerer.then([&](QWidget* box) {
            f.sign.write(noiseBytes);
            QTRY_COMPARE(arrived.bytes, noiseBytes.size());
            box->close();
        });
        f.main()->spdSend->click();
        f.ticks(6);
        QVERIFY(f.answerer.waitDone());
    } else {
        f.sign.write(noiseBytes);
    }
    // The request goes out only once every noise character has arrived and been
    // dropped: characters still on their way when it does would count as the reply.
    QTRY_COMPARE(arrived.bytes, noiseBytes.size());
    QTRY_COMPARE(f.main()->comPort()->charReady(), 0);
    QVERIFY(f.main()->scheduler().replyBuffer().isEmpty());
    for (int n = 1; n <= kLineCount; ++n)
        QCOMPARE(f.edit(n)->value(), QStringLiteral("    .  "));
    f.sign.readAvailable();

    f.main()->scheduler().raise(SignJob::sjUploadSystemData);
    f.ticks(6);
    QCOMPARE(f.sign.readExactly(kRequest00.size()), kRequest00);
    f.sign.write(systemData());
    QTRY_VERIFY(!f.main()->scheduler().awaitingReply());
    for (int n = 1; n <= kLineCount; ++n) {
        QCOMPARE(f.main()->settings().Formats[n - 1], QStringLiteral("8888.88 "));
        QCOMPARE(f.edit(n)->value(), shownValue(n));
    }
}

// The sign stops reading and the line fills up: the write gives up after a while
// with one error box, and once the sign reads again the next Send gets through
// whole, without pieces of the one that failed.
void TestLineFaults::stalledPeerIsReportedNotWaitedForForever()
{
    ConsoleFixture f;
    f.start();
    QVERIFY(fillLine(f.sign.devicePath()) > 0);
    f.answerer.answer(kOk);
    f.main()->spdSend->click();
    f.ticks(6);
    QVERIFY(f.answerer.waitDone(30000));
    QCOMPARE(f.answerer.seen().size(), 1);
    QVERIFY2(f.answerer.seen().first().startsWith("COM1"), qPrintable(f.answerer.seen().first()));
    QVERIFY(!f.main()->scheduler().anyPending());
    QVERIFY(f.main()->tmrJob->isActive());

    // The sign reads again: what comes after the filling is the console's.
    QByteArray drained;
    for (QByteArray chunk = f.sign.readFor(100); !chunk.isEmpty(); chunk = f.sign.readFor(100))
        drained += chunk;
    while (drained.startsWith('x'))
        drained.remove(0, 1);
    f.answerer.clearSeen();
    f.answerer.answer(kOk);
    f.main()->spdSend->click();
    f.ticks(6);
    QVERIFY(f.answerer.waitDone());
    QCOMPARE(f.answerer.seen(), QStringList{"Send data completely !"});
    const QByteArray line = drained + f.sign.readFor(50);
    QVERIFY2(line.startsWith(kHeader00 + "{N1,"), line.left(60).constData());
    QCOMPARE(line.size(), 102);
}

QTEST_MAIN(TestLineFaults)
#include "tst_linefaults.moc"

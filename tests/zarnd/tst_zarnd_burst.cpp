// The gateway's queue under a burst: 1000 commands for ten signs run one at a
// time in the order they came, and memory stays flat over burst after burst.
// In-process, with the sign session over a recording line and its pause cut to
// nothing, so that thousands of jobs take seconds rather than minutes.

#include "gatewayfixture.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <unistd.h>

namespace {

qint64 residentBytes()
{
    QFile statm("/proc/self/statm");
    statm.open(QIODevice::ReadOnly);
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.value(1).toLongLong() * sysconf(_SC_PAGESIZE);
}

} // namespace

class TestZarndBurst : public QObject {
    Q_OBJECT
private slots:
    void thousandCommandsForTenSignsRunInOrderWithFlatMemory()
    {
        RecordingLine line;
        SignSession session(line, "zarnd");
        session.setSendPause(0);
        int results = 0;
        int failures = 0;
        Gateway gateway(
            CommandParser("s1", allSignIds()), session, defaultFormats(),
            [&](const QString& topic, const QByteArray& payload, bool) {
                if (topic.endsWith("/result")) {
                    ++results;
                    failures += payload.contains("\"ok\":false");
                }
            },
            [](const QString&) {});

        constexpr int kBurst = 1000;
        constexpr int kBursts = 4;
        qint64 afterFirst = 0;
        for (int burst = 0; burst < kBursts; ++burst) {
            line.messages.clear();
            QByteArrayList expected;
            for (int i = 0; i < kBurst; ++i) {
                const int id = i % 10;
                const int level = i / 10 % 5 + 1;
                gateway.take(QStringLiteral("balo/s1/sign/%1/cmd").arg(id),
                             QStringLiteral("{\"op\":\"dim\",\"level\":%1,\"request_id\":\"b%2-%3\"}")
                                 .arg(level)
                                 .arg(burst)
                                 .arg(i)
                                 .toUtf8());
                expected.append(QStringLiteral("@@@@@@@@@@{D%1,M=TVQ}{S DM=M,%2}{E}")
                                    .arg(id, 2, 10, QLatin1Char('0'))
                                    .arg(level)
                                    .toLatin1());
            }
            QTRY_VERIFY_WITH_TIMEOUT(gateway.idle(), 60000);
            QCOMPARE(line.messages, expected);
            if (burst == 0)
                afterFirst = residentBytes();
        }
        QCOMPARE(results, kBurst * kBursts);
        QCOMPARE(failures, 0);
#ifdef __SANITIZE_ADDRESS__
        // AddressSanitizer keeps freed memory in quarantine, so resident memory
        // measures the sanitizer, not the queue; the order checks above still hold.
        Q_UNUSED(afterFirst);
#else
        const qint64 growth = residentBytes() - afterFirst;
        QVERIFY2(growth < 2 * 1024 * 1024,
                 qPrintable(QString("resident memory grew by %1 bytes").arg(growth)));
#endif
    }
};

QTEST_GUILESS_MAIN(TestZarndBurst)
#include "tst_zarnd_burst.moc"

// The sign session on a port of a network server: a real ser2net in front of
// a pseudo-terminal whose far end the test plays. The session's clock is the
// test's, so a failure that comes while it stands still did not come from a
// time-out.

#include "ser2netserver.h"
#include "sessionfixture.h"

#include <QSignalSpy>
#include <QTest>

namespace {

using Mode = Ser2netServer::Mode;

// The session's own fixture, its port on the server's URL in place of COM1.
struct NetworkSessionFixture : SessionFixture {
    explicit NetworkSessionFixture(Mode mode) : server(sign.devicePath(), mode) {}

    bool start()
    {
        if (!server.start())
            return false;
        port.setDevicePath(server.url());
        signPort.setPortName(server.url());
        return true;
    }

    Ser2netServer server;
};

JobRequest fetch(int signId) { return request(SignJob::sjUploadSystemData, signId); }

} // namespace

class TestSignSessionNetwork : public QObject {
    Q_OBJECT
private slots:
    // The server goes away while the sign's reply is awaited: the fetch fails
    // at once, with the server's URL and what happened, and the next job
    // connects again.
    void aServerGoneDuringTheWaitFailsTheFetchAtOnce_data()
    {
        Ser2netServer::addModeRows();
    }
    void aServerGoneDuringTheWaitFailsTheFetchAtOnce()
    {
        QFETCH(Mode, mode);
        NetworkSessionFixture f(mode);
        QVERIFY2(f.start(), f.server.log().constData());
        QSignalSpy written(&f.port, &ComPort::written);
        f.session.start(fetch(5));
        f.clock.advance(SignSession::kSendPauseMs);
        QCOMPARE(f.sign.readExactly(28), QByteArray("@@@@@@@@@@{D05,M=TVQ}{US}{E}"));
        QVERIFY(written.count() == 1 || written.wait(5000)); // the write is over: the wait has begun
        f.server.stop();
        const JobOutcome gone = f.outcome();
        QVERIFY(!gone.ok);
        QVERIFY2(gone.error.startsWith(f.server.url() + ": the server closed the connection"),
                 qPrintable(gone.error));
        QVERIFY(AuditLog::read(f.config.auditLogPath()).last().outcome.startsWith("failed: "));

        QVERIFY2(f.server.start(), f.server.log().constData());
        JobRequest selfTest;
        selfTest.job = SignJob::sjStartSelfTest;
        selfTest.signId = 5;
        f.session.start(selfTest);
        f.clock.advance(SignSession::kSendPauseMs);
        QVERIFY(f.outcome().ok);
        QCOMPARE(f.sign.readExactly(28), QByteArray("@@@@@@@@@@{D05,M=TVQ}{QT}{E}"));
    }

    // A raw server that takes the request and forwards nothing cannot be
    // told from a silent sign, but the time-out names the server.
    void aSilentRawServerTimesOutNamingIt()
    {
        NetworkSessionFixture f(Mode::Raw);
        QVERIFY2(f.start(), f.server.log().constData());
        f.port.setOpen(true);
        f.server.freeze();
        f.session.start(fetch(7));
        f.clock.advance(SignSession::kSendPauseMs);
        QTest::qWait(50);
        f.clock.advance(SignSession::kReplyTimeoutMs);
        const JobOutcome silent = f.outcome();
        QVERIFY(!silent.ok);
        QCOMPARE(silent.error, "no reply from sign 07 through " + f.server.url() + " within 8 s (timed out)");
        f.server.thaw();
    }
};

QTEST_GUILESS_MAIN(TestSignSessionNetwork)
#include "tst_signsession_network.moc"

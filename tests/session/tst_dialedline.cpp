// DialedLine's hang-up against a Hayes modem that the test plays on a
// pseudo-terminal, with the modem's clock moved by hand: as with the console's
// Hang Up, the call is down only once the modem confirms it.

#include "dialedline.h"
#include "manualclock.h"
#include "modem.h"
#include "peerline.h"
#include "settings.h"

#include <QTimer>

class TestDialedLine : public QObject {
    Q_OBJECT
private slots:
    void hangUpWaitsForTheModemsConfirmation_data()
    {
        QTest::addColumn<QByteArray>("answer"); // empty: the modem stays silent
        QTest::addColumn<QString>("error");     // empty: confirmed
        QTest::newRow("OK") << QByteArray("OK") << QString();
        QTest::newRow("NO CARRIER") << QByteArray("NO CARRIER") << QString();
        QTest::newRow("ERROR") << QByteArray("ERROR")
                               << QString("The modem answered ERROR. The call may still stand.");
        QTest::newRow("silent") << QByteArray()
                                << QString("The modem did not answer the hang-up command. The call may "
                                           "still stand.");
    }
    void hangUpWaitsForTheModemsConfirmation()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QString, error);
        PeerLine line;
        ManualClock clock;
        Modem modem(&line.port);
        modem.setClock(clock);
        ConsoleSettings settings;
        settings.WindowsDirectory = line.config.baloDir();
        DialedLine dialed(modem, settings);

        // The modem's side: time passes, and once the hang-up command is in, the answer goes back.
        QByteArray heard;
        bool answered = false;
        QTimer modemSide;
        connect(&modemSide, &QTimer::timeout, this, [&] {
            heard += line.peer.readAvailable();
            if (!answered && heard.endsWith("ATH0\r")) {
                answered = true;
                if (!answer.isEmpty())
                    line.peer.answer(answer);
                return;
            }
            clock.advance(kTickMs);
        });
        modemSide.start(5);
        const QString raised = portErrorOf([&] { dialed.hangUp(); });
        const bool answeredBeforeReturn = answered;
        const bool busyAfterReturn = modem.isBusy();
        modemSide.stop();
        heard += line.peer.readFor(20);

        QCOMPARE(heard, QByteArray("+++ATH0\r"));
        QVERIFY(answeredBeforeReturn);
        QCOMPARE(raised, error);
        QVERIFY(!busyAfterReturn); // nothing else waits for the modem's answer
    }
};

QTEST_GUILESS_MAIN(TestDialedLine)
#include "tst_dialedline.moc"

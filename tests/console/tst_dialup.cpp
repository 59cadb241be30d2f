/*
 * Drives the dial dialog against a scripted modem at the far end of a serial line, and checks its
 * texts, the commands it sends and the phone number it stores. init() builds the chain of line,
 * port, modem and form; a test opens the form, dials, moves the clock with advance() so that the
 * command goes out, then reads it at the peer and answers. Waiting times follow the hand-moved
 * clock, but an answer comes in through the event loop, so its effect is polled with the QTRY
 * macros.
 */
#include "dialer.h"
#include "dialup.h"
#include "manualclock.h"
#include "modalanswerer.h"
#include "modem.h"
#include "peerline.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

// QTest calls init() and cleanup() around each test and around each data row, so no test meets the
// port, settings or dialog of another.
class TestDialUp : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void layout();
    void progressTexts_data();
    void progressTexts();
    void openingShowsLastConnectedNumberAndEmptyPanels();
    void connectOnThirdAttemptKeepsEditedNumber();
    void enterDialsAndEscCancels();
    void closeBoxLeavesSequenceRunning();
    void breakWhileIdleDoesNothing();
    void dialWhileDialingIsReported();
    void unopenablePortIsReportedAndLeavesNothingToBreak();
    void vanishedAdapterIsReportedThenDialledOnceBack();

private:
    void open();
    void dial(const QString& number);
    // Moves the clock on in steps of one second at most, letting the line deliver.
    void advance(int ms);
    // A failing QCOMPARE returns from this helper only; the calling test is marked as failed but
    // runs on.
    void expectPanel(int panel, const QString& text) { QCOMPARE(m_form->panelText(panel), text); }
    QString iniText() const;

    // Owns the objects that m_peer and m_port point to, so both pointers are good only from init()
    // until cleanup() resets it.
    std::unique_ptr<PeerLine> m_line;
    HayesPeer* m_peer = nullptr;
    ComPort* m_port = nullptr;
    // Not set back between tests, so a test may rely on the steps it makes with advance() but not
    // on the absolute time.
    ManualClock m_clock;
    std::unique_ptr<Modem> m_modem;
    ConsoleSettings m_settings;
    int m_connected = 0;
    std::unique_ptr<TfrmDialUp> m_form;
};

void TestDialUp::init()
{
    m_line = std::make_unique<PeerLine>();
    m_peer = &m_line->peer;
    m_port = &m_line->port;
    m_modem = std::make_unique<Modem>(m_port);
    m_modem->setClock(m_clock);
    m_settings = ConsoleSettings();
    // Sends the form's settings to the fixture's own folder, where iniText() can read back the
    // saved number.
    m_settings.WindowsDirectory = m_line->config.baloDir();
    m_connected = 0;
    // The form works on m_settings itself, not on a copy: a test can change the number after this
    // line and see it at the next open(), and a number stored by the form can be read here. The
    // callback counts connections.
    m_form = std::make_unique<TfrmDialUp>(m_modem.get(), m_settings, [this] { ++m_connected; });
}

void TestDialUp::cleanup()
{
    // The reverse of the building order. The form was given a bare pointer to the modem, and the
    // modem one to the port inside the line, so each user has to go before what it uses.
    m_form.reset();
    m_modem.reset();
    m_line.reset();
}

void TestDialUp::open()
{
    m_form->open();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
}

void TestDialUp::dial(const QString& number)
{
    m_form->edtPhoneNumber->setText(number);
    m_form->btnOk->click();
}

void TestDialUp::advance(int ms)
{
    // The last step takes only what is left: advance(1200) moves the clock by 1000 and then by 200
    // ms. Events are handled after each step, so a countdown shows every second instead of being
    // jumped over.
    for (; ms > 0; ms -= 1000) {
        m_clock.advance(qMin(ms, 1000));
        QCoreApplication::processEvents();
    }
}

QString TestDialUp::iniText() const
{
    QFile file(m_line->config.iniPath());
    // An unreadable file gives an empty string, which makes the caller's search for a setting fail
    // in the ordinary way.
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()) : QString();
}

void TestDialUp::layout()
{
    QCOMPARE(m_form->windowTitle(), QString("Dialing..."));
    QCOMPARE(m_form->size(), QSize(444, 123));
    QCOMPARE(m_form->edtPhoneNumber->geometry(), QRect(147, 20, 209, 24));
    QCOMPARE(m_form->btnOk->text(), QString("&Dial"));
    QVERIFY(m_form->btnOk->isDefault());
    QCOMPARE(m_form->btnAbort->text(), QString("&Break"));
    QCOMPARE(m_form->btnCancel->text(), QString("&Cancel"));
    QCOMPARE(m_form->findChild<QLabel*>("StatusBarPanel1")->width(), 270);
    QCOMPARE(m_form->panelText(0), QString("Status"));
}

void TestDialUp::progressTexts_data()
{
    QTest::addColumn<DialerEvent>("event");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("panel");
    QTest::addColumn<QString>("text");

    QTest::newRow("dial start") << DialerEvent::DialStart << 0 << 1 << "Starting a new dial attempt!";
    QTest::newRow("dial count") << DialerEvent::DialCount << 59 << 2 << "59";
    QTest::newRow("line speed") << DialerEvent::GotLineSpeed << 9600 << 1 << "Connected at 9600 baud!";
    QTest::newRow("busy") << DialerEvent::Busy << 0 << 1 << "Remote is busy!";
    QTest::newRow("voice") << DialerEvent::Voice << 0 << 1 << "Remote answered with voice!";
    QTest::newRow("no carrier") << DialerEvent::NoCarrier << 0 << 1 << "No Carrier!";
    QTest::newRow("no dial tone") << DialerEvent::NoDialTone << 0 << 1 << "No Dial Tone!";
    QTest::newRow("error") << DialerEvent::Error << 0 << 1 << "Error!";
    QTest::newRow("retry start") << DialerEvent::RetryStart << 0 << 1
                                 << "Dial failed.  Will wait before retrying...";
    QTest::newRow("retry count") << DialerEvent::RetryCount << 1 << 1 << "1 seconds before new dial attempt";
    QTest::newRow("retry end") << DialerEvent::RetryEnd << 0 << 1
                               << "Retry finished.  Will attempt to dial again.";
    QTest::newRow("too many tries") << DialerEvent::TooManyTries << 0 << 1 << "Too many tries!";
    QTest::newRow("connect") << DialerEvent::Connect << 0 << 1 << "Modem connected!";
}

void TestDialUp::progressTexts()
{
    QFETCH(DialerEvent, event);
    QFETCH(int, value);
    QFETCH(int, panel);
    QFETCH(QString, text);
    open();
    // The signal is emitted by hand, so each text is checked without a call being set up. The form
    // has to be opened first, because opening empties panels 1 and 2.
    emit m_form->ApdModemDialer->progress(event, value);
    expectPanel(panel, text);
    expectPanel(0, "Status");
}

void TestDialUp::openingShowsLastConnectedNumberAndEmptyPanels()
{
    // Set after init() has built the form, which shows that the number is fetched on opening and
    // not on construction.
    m_settings.PhoneNumber = "0227654321";
    open();
    QCOMPARE(m_form->edtPhoneNumber->text(), QString("0227654321"));
    QCOMPARE(QApplication::focusWidget(), m_form->edtPhoneNumber);

    dial("0911000111");
    // 1.2 s is enough for one step of the countdown, so panel 2 has gone down to 59.
    advance(1200);
    expectPanel(1, "Starting a new dial attempt!");
    expectPanel(2, "59");
    m_form->btnCancel->click();

    open();
    // The number dialled above never connected, so the stored one is back in the field.
    QCOMPARE(m_form->edtPhoneNumber->text(), QString("0227654321"));
    expectPanel(1, "");
    expectPanel(2, "");
}

void TestDialUp::connectOnThirdAttemptKeepsEditedNumber()
{
    open();
    dial("5550001");
    // Two failed attempts with different answers take the same path: a wait of two seconds, then a
    // new attempt with the same number.
    for (const QByteArray result : {"BUSY", "NO CARRIER"}) {
        advance(200);
        QCOMPARE(m_peer->command(), QByteArray("ATDT5550001\r"));
        expectPanel(1, "Starting a new dial attempt!");
        m_peer->answer(result);
        // The clock stands still while this polls, so the retry wait cannot run on before the text
        // has been seen.
        QTRY_COMPARE(m_form->panelText(1), QString("Dial failed.  Will wait before retrying..."));
        advance(1000);
        expectPanel(1, "1 seconds before new dial attempt");
        advance(1000);
        expectPanel(1, "Retry finished.  Will attempt to dial again.");
    }
    // The third attempt. After 3.2 s the countdown has made three steps, from 60 to 57.
    advance(3200);
    QCOMPARE(m_peer->command(), QByteArray("ATDT5550001\r"));
    expectPanel(2, "57");
    // Changed while the call is still being set up. What is stored on connecting is the field's
    // text at that moment, 5550002, though 5550001 was dialled.
    m_form->edtPhoneNumber->setText("5550002");
    m_peer->answer("CONNECT 9600");
    QTRY_VERIFY(!m_form->isVisible());

    QCOMPARE(m_form->result(), int(QDialog::Accepted));
    QCOMPARE(m_connected, 1);
    QCOMPARE(m_settings.PhoneNumber, QString("5550002"));
    QVERIFY(iniText().contains("PHONE_NUMBER=5550002"));

    open();
    QCOMPARE(m_form->edtPhoneNumber->text(), QString("5550002"));
    expectPanel(1, "");
    expectPanel(2, "");
}

void TestDialUp::enterDialsAndEscCancels()
{
    open();
    m_form->edtPhoneNumber->setText("123");
    // Return in the number field has to reach the default button, Dial.
    QTest::keyClick(m_form->edtPhoneNumber, Qt::Key_Return);
    advance(200);
    QCOMPARE(m_peer->command(), QByteArray("ATDT123\r"));
    QTest::keyClick(m_form.get(), Qt::Key_Escape);
    QVERIFY(!m_form->isVisible());
    QCOMPARE(m_form->result(), int(QDialog::Rejected));
    QVERIFY(!m_form->ApdModemDialer->isDialing());
    // The bare carriage return is what cancelling a running dial puts on the line.
    QCOMPARE(m_peer->command(), QByteArray("\r"));
}

void TestDialUp::closeBoxLeavesSequenceRunning()
{
    open();
    dial("777");
    advance(200);
    // Takes the dial command off the peer's input; its text is checked in other tests.
    m_peer->command();
    m_form->close();
    QCOMPARE(m_form->result(), int(QDialog::Rejected));
    QVERIFY(m_form->ApdModemDialer->isDialing());
    // The dialog is already closed, yet the connection must still be counted and its number
    // stored.
    m_peer->answer("CONNECT 2400");
    QTRY_COMPARE(m_connected, 1);
    QCOMPARE(m_settings.PhoneNumber, QString("777"));
}

void TestDialUp::breakWhileIdleDoesNothing()
{
    open();
    m_form->btnAbort->click();
    QCoreApplication::processEvents();               // a reaction queued by the click would run now
    QCOMPARE(m_peer->readAvailable(), QByteArray()); // no cancel sent to the modem
    QCOMPARE(QApplication::activeModalWidget(), m_form.get());
    QVERIFY(m_form->isVisible());
}

void TestDialUp::dialWhileDialingIsReported()
{
    open();
    // The clock is not moved between the two dials, so the first has not reached the line when the
    // second number replaces it; only ATDT2 may arrive.
    dial("1");
    ModalAnswerer answerer;
    answerer.answer("確定");
    dial("2");
    QVERIFY(answerer.waitDone());
    QCOMPARE(answerer.seen(), QStringList{"Dialer is already dialing."});
    advance(200);
    QCOMPARE(m_peer->command(), QByteArray("ATDT2\r"));
}

void TestDialUp::unopenablePortIsReportedAndLeavesNothingToBreak()
{
    // A link to a device that does not exist makes opening COM9 fail on every machine, whatever
    // real ports it has.
    QVERIFY(QFile::link("/nonexistent/ttyS8", m_line->config.baloDir() + "/COM9"));
    m_port->setComNumber(9);
    open();
    ModalAnswerer answerer;
    answerer.answer("確定");
    dial("1");
    QVERIFY(answerer.waitDone());
    QCOMPARE(answerer.seen(), QStringList{"COM9 (" + m_line->config.baloDir() + "/COM9): no such device."});
    QVERIFY(!m_form->ApdModemDialer->isDialing());
    m_form->btnCancel->click();
    QVERIFY(!m_form->isVisible());
}

// The modem's USB adapter pulled out after it was used, then plugged back in
// behind the same COMn: Dial says why at once, leaves nothing running, and then
// dials on the adapter that is there now.
void TestDialUp::vanishedAdapterIsReportedThenDialledOnceBack()
{
    const QString com2 = m_line->config.baloDir() + "/COM2";
    auto adapter = std::make_unique<HayesPeer>();
    QVERIFY(adapter->linkAs(com2));
    m_port->setComNumber(2);
    open();
    dial("1");
    advance(200);
    QCOMPARE(adapter->command(), QByteArray("ATDT1\r"));
    // Ends the first call while the adapter is still there, so that the next dial starts from an
    // idle dialer on a port that has been in use.
    m_form->btnAbort->click();
    QCOMPARE(adapter->command(), QByteArray("\r"));

    // Destroying the peer takes the device away, while the COM2 link is still set up in the
    // settings folder.
    adapter.reset();
    ModalAnswerer answerer;
    answerer.answer("確定");
    dial("2");
    QVERIFY(answerer.waitDone());
    QCOMPARE(answerer.seen(), QStringList{QString("COM2 (%1): no such device.").arg(com2)});
    QVERIFY(!m_form->ApdModemDialer->isDialing());
    // After the refused dial there is nothing to cancel: Break must leave the dialog open.
    m_form->btnAbort->click();
    QVERIFY(m_form->isVisible());

    // A new device behind the same name. Dialling has to open it afresh, since a handle to the old
    // one would no longer reach anything.
    adapter = std::make_unique<HayesPeer>();
    QVERIFY(adapter->linkAs(com2));
    dial("3");
    QVERIFY(m_form->ApdModemDialer->isDialing());
    advance(200);
    QCOMPARE(adapter->command(), QByteArray("ATDT3\r"));
    expectPanel(1, "Starting a new dial attempt!");
    m_form->btnCancel->click();
    QVERIFY(!m_form->isVisible());
}

QTEST_MAIN(TestDialUp)
#include "tst_dialup.moc"

/*
 * Ties a modem to a dial sequence in both directions. The sequence asks for attempts through
 * startDial and cancelDial, and the modem's dialResponse and connectionReady signals bring the
 * answers back. A sequence takes its timer from the clock it is built with, so setModem builds a
 * new one for each modem.
 */
#include "dialer.h"

#include "exception.h"
#include "modem.h"
#include "serialclock.h"

// m_modem is still null when makeSequence runs here, so this first sequence uses the system clock
// until setModem replaces it.
ModemDialer::ModemDialer(Modem* modem, QObject* parent) : QObject(parent), m_sequence(makeSequence())
{
    setModem(modem);
}

ModemDialer::~ModemDialer() = default;

std::unique_ptr<DialSequence> ModemDialer::makeSequence()
{
    SerialClock& clock = m_modem ? m_modem->clock() : systemClock();
    DialLine& line = *this;
    return std::make_unique<DialSequence>(
        line, clock, [this](DialerEvent event, qint32 value) { emit progress(event, value); });
}

void ModemDialer::setModem(Modem* modem)
{
    if (m_modem)
        QObject::disconnect(m_modem, nullptr, this, nullptr);
    m_modem = modem;
    auto sequence = makeSequence();
    // Settings and number survive the change of modem; the phase and failure count start afresh.
    if (m_sequence) {
        sequence->settings() = m_sequence->settings();
        sequence->setPhoneNumber(m_sequence->phoneNumber());
    }
    m_sequence = std::move(sequence);
    if (!modem)
        return;
    QObject::connect(modem, &Modem::dialResponse, this,
                     [this](ModemResult result) { m_sequence->onModemResponse(result); });
    QObject::connect(modem, &Modem::connectionReady, this,
                     [this](qint32 speed) { m_sequence->onConnectionReady(speed); });
}

QString ModemDialer::phoneNumber() const
{
    return m_sequence->phoneNumber();
}

void ModemDialer::setPhoneNumber(const QString& number)
{
    m_sequence->setPhoneNumber(number);
}

void ModemDialer::dial()
{
    // Tested before attach, so a second call leaves the running sequence's port alone.
    if (m_sequence->isRunning())
        throw EPortError("Dialer is already dialing");
    if (!m_modem)
        throw EPortError("Dialer has no modem");
    // Port trouble is told now, and leaves no sequence behind that Break would
    // have to cancel against the same error. A pulled-out adapter that is back
    // behind the same COMn is dialled on.
    m_modem->attach();
    m_sequence->settings().dialTimeoutSecs = m_modem->settings().DialTimeout;
    m_sequence->start();
}

bool ModemDialer::isDialing() const
{
    return m_sequence->isRunning();
}

void ModemDialer::cancel()
{
    m_sequence->cancel();
}

// An exception becomes false, which stalls the sequence instead of escaping through its timer
// callback.
bool ModemDialer::startDial(const QString& number)
{
    try {
        m_modem->dial(number);
        return true;
    } catch (const Exception&) {
        return false;
    }
}

void ModemDialer::cancelDial()
{
    if (m_modem)
        m_modem->cancelDial();
}

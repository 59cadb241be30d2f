/*
 * Turns the modem's signals and the dialer's polled state into dialed() and hungUp(), and offers
 * blocking variants that run a nested event loop until that signal comes. dial() clears the last
 * outcome, starts the dialer and then sets m_waiting; a connection or the end of the dial sequence
 * leads to finishDial(), which clears the flag and reports. The modem and the settings are held by
 * reference and must outlive the object.
 */
#include "dialedline.h"

#include "dialer.h"
#include "exception.h"
#include "modem.h"
#include "serialclock.h"
#include "settings.h"

#include <QEventLoop>
#include <QTimer>

namespace {

// The modem's last answer in words, for the failure message.
struct ResultText {
    ModemResult result;
    const char* text;
};
constexpr std::array<ResultText, 5> kFailureTexts = {{
    {ModemResult::Busy, "the remote is busy"},
    {ModemResult::Voice, "the remote answered with voice"},
    {ModemResult::NoCarrier, "no carrier"},
    {ModemResult::NoDialTone, "no dial tone"},
    {ModemResult::Error, "the modem answered ERROR"},
}};

QString failureText(std::optional<ModemResult> last)
{
    // An empty last equals no entry, so a dial without any answer falls through to the text at the
    // end.
    for (const auto& entry : kFailureTexts) {
        if (last == entry.result)
            return QString::fromLatin1(entry.text);
    }
    return QStringLiteral("no answer from the modem");
}

// How often the end of a dial sequence is looked for; the sequence's own waits
// are seconds long.
constexpr int kSequenceCheckMs = 100;

} // namespace

DialedLine::DialedLine(Modem& modem, ConsoleSettings& settings, QObject* parent)
    : QObject(parent), m_modem(modem), m_settings(settings), m_dialer(new ModemDialer(&modem, this))
{
    // The dialer's own defaults are the dial-up dialog's rule.
    connect(&m_modem, &Modem::connectionReady, this, [this] {
        // A connection that comes while no dial is waiting leaves the outcome and the stored phone
        // number alone.
        if (!m_waiting)
            return;
        m_connected = true;
        m_settings.PhoneNumber = m_number;
        finishDial();
    });
    // Only the latest answer is kept: busy on one try and no carrier on the next is reported as
    // "no carrier".
    connect(&m_modem, &Modem::dialResponse, this, [this](ModemResult result) { m_lastResult = result; });
    connect(&m_modem, &Modem::hangUpEnded, this, &DialedLine::onHangUpEnded);
    m_sequenceCheck = new QTimer(this);
    m_sequenceCheck->setInterval(kSequenceCheckMs);
    connect(m_sequenceCheck, &QTimer::timeout, this, [this] {
        if (!m_dialer->isDialing())
            finishDial();
    });
}

DialedLine::~DialedLine() = default;

void DialedLine::dial(const QString& number)
{
    m_number = number;
    m_connected = false;
    m_lastResult.reset();
    m_dialer->setPhoneNumber(number);
    m_dialer->dial();
    // A throw from the dialer skips this line and the timer, so a failed start begins no wait of
    // its own.
    m_waiting = true;
    m_sequenceCheck->start();
}

void DialedLine::finishDial()
{
    if (!m_waiting)
        return;
    // Settled before dialed() goes out: a receiver may call dial() from its slot, and the wait it
    // starts is not wiped afterwards.
    m_waiting = false;
    m_sequenceCheck->stop();
    if (m_dialer->isDialing())
        m_dialer->cancel();
    emit dialed(m_connected,
                m_connected
                    ? QString()
                    : QStringLiteral("dialling %1 failed: %2").arg(m_number, failureText(m_lastResult)));
}

bool DialedLine::dialAndWait(const QString& number, QString* error)
{
    bool connected = false;
    QEventLoop loop;
    const auto connection = connect(this, &DialedLine::dialed, &loop, [&](bool ok, const QString& why) {
        connected = ok;
        if (error)
            *error = why;
        loop.quit();
    });
    try {
        dial(number);
    } catch (const std::exception& failure) {
        disconnect(connection);
        if (error)
            *error = QString::fromUtf8(failure.what());
        return false;
    }
    // With no earlier dial pending, dialed() cannot come before this loop runs, because
    // finishDial() emits nothing until dial() has set m_waiting.
    loop.exec();
    disconnect(connection);
    return connected;
}

void DialedLine::startHangUp()
{
    // The modem keeps the escape's guard time since the last byte written itself.
    m_modem.hangUp();
}

void DialedLine::onHangUpEnded(HangUpEnd end, const QByteArray& answer)
{
    const bool confirmed = end == HangUpEnd::Confirmed;
    emit hungUp(confirmed,
                confirmed ? QString()
                          : hangUpFailureText(end, answer) + QStringLiteral(" The call may still stand."));
}

void DialedLine::hangUp()
{
    std::optional<bool> confirmed;
    QString error;
    QEventLoop loop;
    const auto connection = connect(this, &DialedLine::hungUp, &loop, [&](bool ok, const QString& why) {
        confirmed = ok;
        error = why;
        loop.quit();
    });
    try {
        startHangUp();
    } catch (...) {
        disconnect(connection);
        throw;
    }
    // The answer may already have come inside startHangUp(). A quit() before exec() has no effect,
    // so entering the loop then would wait for a signal that has passed.
    if (!confirmed)
        loop.exec();
    disconnect(connection);
    if (!*confirmed)
        throw EPortError(error);
}

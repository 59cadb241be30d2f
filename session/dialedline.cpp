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
    for (const auto& entry : kFailureTexts) {
        if (last == entry.result)
            return QString::fromLatin1(entry.text);
    }
    return QStringLiteral("no answer from the modem");
}

// How often the end of a dial sequence is looked for; the sequence's own waits
// are seconds long.
constexpr int kSequenceCheckMs = 100;
constexpr int kEscapeGuardMs = 1100;

} // namespace

DialedLine::DialedLine(Modem& modem, ConsoleSettings& settings, QObject* parent)
    : QObject(parent), m_modem(modem), m_settings(settings), m_dialer(new ModemDialer(&modem, this))
{
    // The dialer's own defaults are the dial-up dialog's rule.
    connect(&m_modem, &Modem::connectionReady, this, &DialedLine::onConnectionReady);
    connect(&m_modem, &Modem::hungUp, this, [this] {
        if (std::exchange(m_hangingUp, false))
            emit hungUp(true, {});
    });
    connect(&m_modem, &Modem::hangUpFailed, this, [this](const QByteArray& answer) {
        if (!std::exchange(m_hangingUp, false))
            return;
        emit hungUp(
            false,
            answer.isEmpty()
                ? QStringLiteral("the modem did not answer the hang-up")
                : QStringLiteral("the modem answered the hang-up with %1").arg(QString::fromLatin1(answer)));
    });
    connect(&m_modem, &Modem::dialResponse, this, [this](ModemResult result) { m_lastResult = result; });
    m_sequenceCheck = new QTimer(this);
    m_sequenceCheck->setInterval(kSequenceCheckMs);
    connect(m_sequenceCheck, &QTimer::timeout, this, [this] {
        if (!m_dialer->isDialing())
            finishDial();
    });
}

DialedLine::~DialedLine() = default;

// A save that fails must not end the event handler it runs in: the call
// stands all the same, and the cause goes out with dialed().
void DialedLine::onConnectionReady()
{
    if (!m_waiting)
        return;
    m_connected = true;
    m_settings.PhoneNumber = m_number;
    m_saveError.clear();
    if (m_savesNumber) {
        try {
            SaveSettings(m_settings);
        } catch (const std::exception& failure) {
            m_saveError =
                QStringLiteral("the number was not saved: %1").arg(QString::fromUtf8(failure.what()));
        }
    }
    finishDial();
}

bool DialedLine::isBusy() const
{
    return m_waiting || m_hangingUp || m_modem.isBusy();
}

void DialedLine::dial(const QString& number)
{
    if (isBusy())
        throw EPortError(m_hangingUp ? "Modem is busy hanging up" : "Modem is busy elsewhere");
    m_number = number;
    m_connected = false;
    m_lastResult.reset();
    m_dialer->setPhoneNumber(number);
    m_dialer->dial();
    m_waiting = true;
    m_sequenceCheck->start();
}

void DialedLine::finishDial()
{
    if (!m_waiting)
        return;
    m_waiting = false;
    m_sequenceCheck->stop();
    if (m_dialer->isDialing())
        m_dialer->cancel();
    emit dialed(m_connected,
                m_connected
                    ? m_saveError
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
    loop.exec();
    disconnect(connection);
    return connected;
}

// A Hayes modem takes "+++" as its escape only after a second of quiet on the
// line; a program that hangs up right after the sign's reply must wait for it.
// The modem counts as busy from the first moment of the pause: a dial started
// meanwhile would go through the call that still stands.
void DialedLine::hangUp()
{
    if (m_hangingUp)
        throw EPortError("Modem is busy hanging up");
    m_hangingUp = true;
    try {
        pauseProcessingEvents(m_modem.clock(), kEscapeGuardMs);
        m_modem.hangUp();
    } catch (...) {
        m_hangingUp = false;
        throw;
    }
}

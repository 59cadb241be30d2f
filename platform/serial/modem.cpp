#include "modem.h"

#include "comport.h"
#include "exception.h"
#include "serialclock.h"

namespace {

// Modems report protocol and compression right after CONNECT; the call is
// ready for data once that has passed.
constexpr int kConnectSetupTicks = 5;
// A "line" longer than this without an end is noise, not an answer.
constexpr int kMaxResponseLine = 255;

std::optional<char> controlCharacter(char letter)
{
    const char upper = (letter >= 'a' && letter <= 'z') ? char(letter - 'a' + 'A') : letter;
    if (upper >= '@' && upper <= '_')
        return char(upper & 0x1F);
    return std::nullopt;
}

void appendText(std::vector<CommandPiece>& pieces, char c, int charDelayMs)
{
    if (charDelayMs == 0 && !pieces.empty() && pieces.back().pauseMs == 0) {
        pieces.back().text += c;
        return;
    }
    pieces.push_back({QByteArray(1, c), 0});
    if (charDelayMs > 0)
        pieces.push_back({{}, charDelayMs});
}

qint32 speedAfter(const QByteArray& rest)
{
    const QByteArray trimmed = rest.trimmed();
    qsizetype digits = 0;
    while (digits < trimmed.size() && std::isdigit(static_cast<unsigned char>(trimmed[digits])))
        ++digits;
    return trimmed.left(digits).toInt();
}

bool isEcho(const QByteArray& line)
{
    return line.size() >= 2 && line.left(2).toUpper() == "AT";
}

} // namespace

std::vector<CommandPiece> expandCommand(const QByteArray& command, int tildeDelayTicks, int charDelayTicks)
{
    std::vector<CommandPiece> pieces;
    const int charDelayMs = charDelayTicks * kTickMs;
    for (qsizetype i = 0; i < command.size(); ++i) {
        const char c = command[i];
        if (c == '~') {
            pieces.push_back({{}, tildeDelayTicks * kTickMs});
            continue;
        }
        if (c == '^' && i + 1 < command.size()) {
            if (auto control = controlCharacter(command[i + 1])) {
                appendText(pieces, *control, charDelayMs);
                ++i;
                continue;
            }
        }
        appendText(pieces, c, charDelayMs);
    }
    return pieces;
}

ModemResponseParser::ModemResponseParser(const std::array<QByteArray, kModemResultCount>& texts)
    : m_texts(texts)
{ }

std::vector<ModemResponse> ModemResponseParser::feed(const QByteArray& bytes)
{
    std::vector<ModemResponse> found;
    for (const char c : bytes) {
        if (c != '\r' && c != '\n') {
            if (m_overlong)
                continue;
            m_line += c;
            // Noise, not an answer; its tail must not pass for a line of its own.
            if (m_line.size() > kMaxResponseLine) {
                m_line.clear();
                m_overlong = true;
            }
            continue;
        }
        if (!m_overlong) {
            if (auto response = recognise(m_line.trimmed()))
                found.push_back(*response);
        }
        m_overlong = false;
        m_line.clear();
    }
    return found;
}

void ModemResponseParser::reset()
{
    m_line.clear();
    m_overlong = false;
}

std::optional<ModemResponse> ModemResponseParser::recognise(const QByteArray& line) const
{
    if (line.isEmpty() || isEcho(line))
        return std::nullopt;
    for (int i = 0; i < kModemResultCount; ++i) {
        const QByteArray& text = m_texts[size_t(i)];
        if (text.isEmpty() || !line.startsWith(text))
            continue;
        const QByteArray rest = line.mid(text.size());
        // "CONNECT 9600/ARQ" is CONNECT; "OKAY" is not OK.
        if (!rest.isEmpty() && std::isalnum(static_cast<unsigned char>(rest[0])))
            continue;
        const auto result = ModemResult(i);
        return ModemResponse{result, result == ModemResult::Connect ? speedAfter(rest) : 0};
    }
    return std::nullopt;
}

QString hangUpFailureText(HangUpEnd end, const QByteArray& answer)
{
    switch (end) {
    case HangUpEnd::Confirmed:
        return {};
    case HangUpEnd::Refused:
        return QStringLiteral("The modem answered %1.").arg(QString::fromLatin1(answer));
    case HangUpEnd::Unanswered:
        return QStringLiteral("The modem did not answer the hang-up command.");
    }
    return {};
}

Modem::Modem(ComPort* port, QObject* parent)
    : QObject(parent), m_port(port), m_clock(&systemClock()), m_parser(m_settings.Responses),
      m_timer(m_clock->createTimer())
{
    // Whoever wrote (a job, the dialer, ourselves), the guard time counts from it.
    if (m_port)
        connect(m_port, &ComPort::written, this, [this] { m_lastWrite = m_clock->now(); });
}

Modem::~Modem() = default;

void Modem::setClock(SerialClock& clock)
{
    m_clock = &clock;
    m_lastWrite.reset();
    m_timer = clock.createTimer();
}

void Modem::setActive(bool active)
{
    if (active == m_active)
        return;
    if (!active) {
        disconnect(m_port, &ComPort::dataReceived, this, &Modem::onData);
        m_active = false;
        return;
    }
    if (!m_port)
        throw EPortError("Modem has no serial port");
    m_port->setOpen(true);
    connect(m_port, &ComPort::dataReceived, this, &Modem::onData);
    m_active = true;
}

void Modem::attach()
{
    setActive(true);
    // The port may have been closed since (a vanished device, a new port number),
    // or its device may have gone without the port noticing yet.
    m_port->ensureOpen();
}

void Modem::refuseWhenBusy() const
{
    if (isBusy())
        throw EPortError("Modem is busy elsewhere");
}

void Modem::hangUp()
{
    attach();
    refuseWhenBusy();
    m_state = State::Sending;
    try {
        keepEscapeGuardTime();
    } catch (...) {
        m_state = State::Idle;
        throw;
    }
    sendCommand(m_settings.HangupCmd);
    listenAs(State::AwaitingHangUp, m_settings.CmdTimeout * kTickMs);
}

int Modem::escapeGuardMs() const
{
    const auto pieces = expandCommand(m_settings.HangupCmd, m_settings.TildeDelay, m_settings.CharDelay);
    int guardMs = 0;
    bool afterText = false;
    for (const CommandPiece& piece : pieces) {
        if (piece.pauseMs == 0) {
            if (afterText)
                break;
            afterText = true;
            continue;
        }
        if (afterText)
            guardMs += piece.pauseMs;
    }
    return guardMs;
}

// The modem is busy meanwhile, so no job writes; should anything else write,
// the silence starts again from that byte.
void Modem::keepEscapeGuardTime()
{
    const int guardMs = escapeGuardMs();
    while (m_lastWrite) {
        const qint64 silentMs = m_clock->now() - *m_lastWrite;
        if (silentMs >= guardMs)
            return;
        pauseProcessingEvents(*m_clock, int(guardMs - silentMs));
    }
}

void Modem::dial(const QString& number)
{
    attach();
    refuseWhenBusy();
    const QByteArray digits = number.left(kMaxDialNumberLength).toLocal8Bit();
    // The number goes out as typed: a "~" or "^" in it is the user's business.
    auto pieces = expandCommand(m_settings.DialCmd, m_settings.TildeDelay, m_settings.CharDelay);
    pieces.push_back({digits, 0});
    for (auto& piece : expandCommand(m_settings.DialTerm, m_settings.TildeDelay, m_settings.CharDelay))
        pieces.push_back(piece);
    m_state = State::Sending;
    sendPieces(pieces);
    // No time-out here: the dialer counts the attempt down and cancels it.
    listenAs(State::Dialing, 0);
}

void Modem::cancelDial()
{
    if (m_state != State::Dialing)
        return;
    m_timer->stop();
    // The modem's answer to the cancel ("NO CARRIER" or "OK") is nobody's business.
    m_state = State::Idle;
    sendPieces(expandCommand(m_settings.DialCancel, m_settings.TildeDelay, m_settings.CharDelay));
}

void Modem::sendCommand(const QByteArray& command)
{
    m_state = State::Sending;
    sendPieces(expandCommand(command, m_settings.TildeDelay, m_settings.CharDelay));
}

void Modem::sendPieces(const std::vector<CommandPiece>& pieces)
{
    try {
        for (const auto& piece : pieces) {
            if (piece.pauseMs > 0)
                pauseProcessingEvents(*m_clock, piece.pauseMs);
            else
                m_port->putString(piece.text);
        }
    } catch (...) {
        if (m_state == State::Sending)
            m_state = State::Idle;
        throw;
    }
}

void Modem::listenAs(State state, int timeoutMs)
{
    m_state = state;
    m_parser = ModemResponseParser(m_settings.Responses);
    m_timer->stop();
    if (timeoutMs > 0)
        m_timer->start(timeoutMs, [this] { onTimeout(); });
}

void Modem::onData(const QByteArray& chunk)
{
    if (m_state != State::AwaitingHangUp && m_state != State::Dialing)
        return;
    for (const auto& response : m_parser.feed(chunk))
        handle(response);
}

void Modem::handle(const ModemResponse& response)
{
    if (m_state == State::AwaitingHangUp) {
        m_timer->stop();
        m_state = State::Idle;
        const bool confirmed =
            response.result == ModemResult::Ok || response.result == ModemResult::NoCarrier;
        emit hangUpEnded(confirmed ? HangUpEnd::Confirmed : HangUpEnd::Refused,
                         m_settings.Responses[size_t(response.result)]);
        return;
    }
    if (m_state != State::Dialing || response.result == ModemResult::Ok)
        return;
    if (response.result == ModemResult::Connect) {
        // A bare CONNECT names no speed: the line then runs at the port's.
        m_lineSpeed = response.speed > 0 ? response.speed : m_port->baud();
        listenAs(State::ConnectSetup, kConnectSetupTicks * kTickMs);
    } else {
        m_state = State::Idle;
    }
    emit dialResponse(response.result);
}

void Modem::onTimeout()
{
    const State timedOut = m_state;
    if (timedOut == State::ConnectSetup) {
        finishConnectSetup();
        return;
    }
    m_state = State::Idle;
    if (timedOut == State::AwaitingHangUp)
        emit hangUpEnded(HangUpEnd::Unanswered, {});
}

void Modem::finishConnectSetup()
{
    m_state = State::Idle;
    if (!m_settings.LockDTE) {
        try {
            m_port->setBaud(m_lineSpeed);
        } catch (const EPortError&) {
            // The call stands at the old speed; nobody is there to be told.
        }
    }
    emit connectionReady(m_lineSpeed);
}

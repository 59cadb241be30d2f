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
{
}

std::vector<ModemResponse> ModemResponseParser::feed(const QByteArray& bytes)
{
    std::vector<ModemResponse> found;
    for (const char c : bytes) {
        if (c != '\r' && c != '\n') {
            m_line += c;
            if (m_line.size() > kMaxResponseLine)
                m_line.clear();
            continue;
        }
        if (auto response = recognise(m_line.trimmed()))
            found.push_back(*response);
        m_line.clear();
    }
    return found;
}

void ModemResponseParser::reset()
{
    m_line.clear();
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

Modem::Modem(ComPort* port, QObject* parent)
    : QObject(parent), m_port(port), m_clock(&systemClock()), m_parser(m_settings.Responses),
      m_timer(m_clock->createTimer())
{
}

Modem::~Modem() = default;

void Modem::setClock(SerialClock& clock)
{
    m_clock = &clock;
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
    // The port may have been closed since (a vanished device, a new port number).
    if (!m_port->isOpen())
        m_port->setOpen(true);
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
    sendCommand(m_settings.HangupCmd);
    listenAs(State::AwaitingAnswer, m_settings.CmdTimeout * kTickMs);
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
    if (m_state != State::AwaitingAnswer && m_state != State::Dialing)
        return;
    for (const auto& response : m_parser.feed(chunk))
        handle(response);
}

void Modem::handle(const ModemResponse& response)
{
    if (m_state == State::AwaitingAnswer) {
        m_timer->stop();
        m_state = State::Idle;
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
    if (m_state == State::ConnectSetup)
        finishConnectSetup();
    else
        m_state = State::Idle;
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

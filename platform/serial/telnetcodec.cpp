/*
 * Separates a Telnet byte stream into serial data and protocol, and builds the RFC 2217 commands
 * that set the server's line. It does no input or output itself: the caller sends what greeting()
 * and the command builders return, passes received bytes to feed(), then sends what takeReplies()
 * hands over. greeting() comes first, because negotiate() judges the server's answers by the
 * option states it sets. Within feed(), a state machine passes options to negotiate() and finished
 * subnegotiations to answerComPort(), which records line settings and flow control.
 */
#include "telnetcodec.h"

#include <QtEndian>

namespace {

// kWill to kDont run from 251 to 254 without a gap; readCommandByte() relies on that for its range
// test.
constexpr quint8 kIac = 255;
constexpr quint8 kDont = 254;
constexpr quint8 kDo = 253;
constexpr quint8 kWont = 252;
constexpr quint8 kWill = 251;
constexpr quint8 kSb = 250;
constexpr quint8 kSe = 240;

// A server's COM-PORT answer carries the client's command code plus this.
constexpr quint8 kServerOffset = 100;

// SET-CONTROL values.
constexpr quint8 kNoFlowControl = 1;
constexpr quint8 kDtrOn = 8;
constexpr quint8 kRtsOn = 11;

constexpr char kSignature[] = "balo-signs";

bool weDo(quint8 option)
{
    return option == TelnetCodec::kBinary || option == TelnetCodec::kSuppressGoAhead
           || option == TelnetCodec::kComPort;
}

// COM-PORT is left out because this end is the client and offers it; a server's own WILL for it
// gets a DONT.
bool theyMay(quint8 option)
{
    return option == TelnetCodec::kBinary || option == TelnetCodec::kSuppressGoAhead;
}

QByteArray bytesOf(std::initializer_list<quint8> bytes)
{
    QByteArray out;
    for (quint8 byte : bytes)
        out += char(byte);
    return out;
}

QByteArray command(quint8 verb, quint8 option)
{
    return bytesOf({kIac, verb, option});
}

QByteArray oneByte(quint8 value)
{
    return QByteArray(1, char(value));
}

} // namespace

QByteArray TelnetCodec::greeting()
{
    QByteArray out;
    for (quint8 option : {kBinary, kSuppressGoAhead, kComPort}) {
        // Asked marks the coming DO as an answer, so negotiate() turns the option on silently;
        // from Off it would send a second WILL.
        m_ours[option] = State::Asked;
        out += command(kWill, option);
    }
    for (quint8 option : {kBinary, kSuppressGoAhead}) {
        m_theirs[option] = State::Asked;
        out += command(kDo, option);
    }
    return out;
}

QByteArray TelnetCodec::comPortCommand(Command code, const QByteArray& value)
{
    // Just the value is escaped: a single 255 in it would read as the start of a command, while
    // the framing bytes must stay single.
    return bytesOf({kIac, kSb, kComPort, quint8(code)}) + escape(value) + bytesOf({kIac, kSe});
}

QByteArray TelnetCodec::baudCommand(quint32 baud)
{
    // 9600 is 0x2580 and goes out as 00 00 25 80; 65280 is 0x0000FF00 and takes five bytes, its FF
    // being doubled.
    QByteArray value(4, '\0');
    qToBigEndian(baud, value.data());
    return comPortCommand(Command::SetBaudRate, value);
}

// answerComPort() records the answers to the first four commands; those to the control commands
// are dropped, so nothing can wait for them.
QByteArray TelnetCodec::lineCommands(const LineSettings& line)
{
    return baudCommand(line.baud) + comPortCommand(Command::SetDataSize, oneByte(line.dataBits))
           + comPortCommand(Command::SetParity, oneByte(quint8(line.parity)))
           + comPortCommand(Command::SetStopSize, oneByte(line.stopBits))
           + comPortCommand(Command::SetControl, oneByte(kNoFlowControl))
           + comPortCommand(Command::SetControl, oneByte(kDtrOn))
           + comPortCommand(Command::SetControl, oneByte(kRtsOn));
}

QByteArray TelnetCodec::escape(const QByteArray& data)
{
    QByteArray out;
    out.reserve(data.size());
    for (char c : data) {
        out += c;
        if (quint8(c) == kIac)
            out += c;
    }
    return out;
}

QByteArray TelnetCodec::takeReplies()
{
    return std::exchange(m_replies, {});
}

QByteArray TelnetCodec::feed(const QByteArray& bytes)
{
    QByteArray data;
    for (char c : bytes) {
        const quint8 byte = quint8(c);
        // m_reading outlasts the call, so a sequence cut by a read resumes: an IAC ending one read
        // and an IAC starting the next make one data byte.
        switch (m_reading) {
        case Reading::Data:
            if (byte == kIac)
                m_reading = Reading::Command;
            else
                data += c;
            break;
        case Reading::Command:
            if (byte == kIac) {
                data += c;
                m_reading = Reading::Data;
            } else {
                readCommandByte(byte);
            }
            break;
        case Reading::Option:
            negotiate(m_verb, byte);
            m_reading = Reading::Data;
            break;
        case Reading::Subnegotiation:
            if (byte == kIac)
                m_reading = Reading::SubnegotiationCommand;
            else
                m_subnegotiation += c;
            break;
        case Reading::SubnegotiationCommand:
            if (byte == kIac) {
                m_subnegotiation += c;
                m_reading = Reading::Subnegotiation;
                break;
            }
            // This goes first because it resets m_reading, which readCommandByte() may then set to
            // a new state.
            endSubnegotiation();
            // Anything but SE ends it too, improperly, and is a command of its own.
            if (byte != kSe)
                readCommandByte(byte);
            else
                m_reading = Reading::Data;
            break;
        }
    }
    return data;
}

// The byte after an IAC (other than a second IAC).
void TelnetCodec::readCommandByte(quint8 byte)
{
    // These four verbs need an option byte after them, so the verb is kept until it arrives,
    // perhaps in a later feed().
    if (byte >= kWill && byte <= kDont) {
        m_verb = byte;
        m_reading = Reading::Option;
    } else if (byte == kSb) {
        m_subnegotiation.clear();
        m_reading = Reading::Subnegotiation;
    } else {
        m_reading = Reading::Data; // NOP, go-ahead, data mark, break: nothing for the line
    }
}

// Option negotiation without loops (RFC 1143): a request that would not change
// an option's state gets no answer, and an answer to our own request none either.
void TelnetCodec::negotiate(quint8 verb, quint8 option)
{
    const bool theirSide = verb == kWill || verb == kWont;
    const bool enable = verb == kWill || verb == kDo;
    State& state = theirSide ? m_theirs[option] : m_ours[option];
    const bool wanted = theirSide ? theyMay(option) : weDo(option);
    // Noted ahead of the state checks, so a DONT counts as a refusal whether the option was Asked,
    // On or already Off.
    if (!enable && option == kComPort && !theirSide)
        m_comPortRefused = true;
    if (enable) {
        if (state == State::On)
            return;
        // The state stays as it is: an unwanted option that was Off remains Off, and is refused
        // again if asked again.
        if (!wanted)
            return reply(theirSide ? kDont : kWont, option);
        if (state == State::Off)
            reply(theirSide ? kDo : kWill, option);
        state = State::On;
        return;
    }
    if (state == State::Off)
        return;
    // Giving up an option that was On must be acknowledged; from Asked, the refusal was itself the
    // answer.
    if (state == State::On)
        reply(theirSide ? kDont : kWont, option);
    state = State::Off;
}

void TelnetCodec::reply(quint8 verb, quint8 option)
{
    m_replies += command(verb, option);
}

void TelnetCodec::endSubnegotiation()
{
    m_reading = Reading::Data;
    // At least the option and a command code are needed; the value after them may be empty.
    if (m_subnegotiation.size() < 2 || quint8(m_subnegotiation[0]) != kComPort)
        return;
    answerComPort(quint8(m_subnegotiation[1]), m_subnegotiation.mid(2));
}

void TelnetCodec::answerComPort(quint8 code, const QByteArray& value)
{
    // Server codes are the client's plus 100, so 101 answers command 1; a lower code is no answer
    // and is ignored.
    if (code < kServerOffset)
        return;
    const auto command = Command(code - kServerOffset);
    const bool one = value.size() == 1;
    switch (command) {
    case Command::Signature:
        // An empty signature asks for ours.
        if (value.isEmpty())
            m_replies += comPortCommand(Command::Signature, QByteArray(kSignature));
        break;
    case Command::SetBaudRate:
        // A value of the wrong length leaves the field unset, so a wait for the confirmation goes
        // on.
        if (value.size() == 4)
            m_serverLine.baud = qFromBigEndian<quint32>(value.constData());
        break;
    case Command::SetDataSize:
        if (one)
            m_serverLine.dataBits = quint8(value[0]);
        break;
    case Command::SetParity:
        if (one)
            m_serverLine.parity = quint8(value[0]);
        break;
    case Command::SetStopSize:
        if (one)
            m_serverLine.stopBits = quint8(value[0]);
        break;
    case Command::FlowControlSuspend:
        // This only records the request; the sender must check suspended() before it writes.
        m_suspended = true;
        break;
    case Command::FlowControlResume:
        m_suspended = false;
        break;
    default:
        break; // line and modem state notices, acknowledgements: nothing to act on
    }
}

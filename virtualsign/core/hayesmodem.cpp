/*
 * Plays the modem as a state machine fed from two sides. fromLine hands each byte to the handler
 * of the mode in force at that moment, so a mode change takes effect in the middle of a chunk.
 * What falls due without a byte, a dial result or the end of an escape's guard time, happens in
 * poll, which the caller has to call repeatedly. Mode and call are kept apart, since a call can
 * stand while commands are read.
 */
#include "hayesmodem.h"

#include "signparser.h"

namespace {

constexpr char kCR = '\r';
constexpr char kLF = '\n';
constexpr qsizetype kMaxCommandLine = 64;
const QString kSilent = QStringLiteral("SILENT");

QByteArray result(const QString& text)
{
    return "\r\n" + text.toLatin1() + "\r\n";
}

char upper(char c)
{
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The number after a command letter; none counts as 0, as on any Hayes modem.
int parameter(QByteArrayView command, qsizetype at)
{
    // Only the first digit counts; skipParameter passes over the rest.
    return at < command.size() && isDigit(command[at]) ? command[at] - '0' : 0;
}

// Skips the digits (and an S-register's "=value" or "?") after a command letter.
qsizetype skipParameter(QByteArrayView command, qsizetype at)
{
    // For "S0=1" this steps over "0=1" in one go.
    while (at < command.size() && (isDigit(command[at]) || command[at] == '=' || command[at] == '?'))
        ++at;
    return at;
}

} // namespace

// An empty script becomes one successful dial, because nextResult needs at least one entry.
HayesModem::HayesModem(const QStringList& script, Clock clock, Timing timing)
    : m_script(script.isEmpty() ? QStringList{QStringLiteral("CONNECT 9600")} : script),
      m_clock(std::move(clock)), m_timing(timing)
{ }

HayesModem::Output HayesModem::fromLine(QByteArrayView bytes)
{
    Output out;
    for (char c : bytes) {
        switch (m_mode) {
        case Mode::Command:
            commandByte(c, out);
            break;
        case Mode::Dialling:
            if (c == kLF)
                break; // the tail of a CR LF that ended the dial command
            m_mode = Mode::Command;
            // Without this the abandoned dial would still look due. The aborting byte is used up,
            // not read as the start of a command.
            m_dialDue = -1;
            out.toLine += result(QStringLiteral("NO CARRIER"));
            out.events << QStringLiteral("modem: dial aborted by the console");
            break;
        case Mode::Online:
            onlineByte(c, out);
            break;
        }
    }
    return out;
}

QByteArray HayesModem::fromSign(QByteArrayView bytes) const
{
    // An answer that comes while not online is dropped, not kept for later.
    return m_mode == Mode::Online ? bytes.toByteArray() : QByteArray();
}

HayesModem::Output HayesModem::poll()
{
    Output out;
    const qint64 now = m_clock();
    if (m_mode == Mode::Dialling && m_dialDue >= 0 && now >= m_dialDue) {
        // Cleared before the result is looked at, so that after SILENT later polls do not take
        // further entries for the same dial.
        m_dialDue = -1;
        const QString text = nextResult();
        out.events << QStringLiteral("modem: dial result %1").arg(text);
        if (text == kSilent)
            return out; // dialling on, until the console gives up
        m_mode = Mode::Command;
        if (text.startsWith(QStringLiteral("CONNECT"))) {
            m_connectText = text;
            m_callUp = true;
            goOnline(out);
        } else {
            out.toLine += result(text);
        }
    }
    // Counts from the last plus: with a guard of 1000 ms and that plus at 5000, nothing happens
    // before 6000. One or two pluses were plain data and go on to the sign; three are the escape
    // and never reach it.
    if (m_mode == Mode::Online && m_pluses > 0 && now - m_lastDataAt >= m_timing.guardMs) {
        if (m_pluses < 3) {
            flushPluses(out);
        } else {
            m_pluses = 0;
            m_mode = Mode::Command;
            out.toLine += result(QStringLiteral("OK"));
            out.events << QStringLiteral("modem: escape, command mode (call stands)");
        }
    }
    return out;
}

void HayesModem::commandByte(char c, Output& out)
{
    // Echo comes before any decision, so discarded bytes and the CR are echoed too, and "ATE0" is
    // still echoed in full.
    if (m_echo)
        out.toLine += c;
    if (c == kCR) {
        // A bare CR gets no answer, while "AT" alone runs an empty command and gets "OK".
        if (m_commandLine.size() >= 2) {
            if (m_lineOverflow)
                out.toLine += result(QStringLiteral("ERROR"));
            else
                execute(QByteArrayView(m_commandLine).sliced(2), out);
        }
        m_commandLine.clear();
        m_lineOverflow = false;
        return;
    }
    if (c == kLF)
        return;
    if (c == '\b' || c == 0x7F) {
        m_commandLine.chop(1);
        return;
    }
    // Until "AT" has come, anything else is thrown away.
    if (m_commandLine.size() < 2) {
        // A wrong byte that is itself an "A" starts over instead of being lost, so "AAT" still
        // counts as "AT".
        const char wanted = m_commandLine.isEmpty() ? 'A' : 'T';
        if (upper(c) == wanted)
            m_commandLine += c;
        else
            m_commandLine = upper(c) == 'A' ? QByteArray(1, c) : QByteArray();
        return;
    }
    // The limit includes the "AT". An overlong line is answered with ERROR at its CR instead of
    // being run cut short.
    if (m_commandLine.size() < kMaxCommandLine)
        m_commandLine += c;
    else
        m_lineOverflow = true;
}

void HayesModem::execute(QByteArrayView command, Output& out)
{
    // Commands take effect as they are read: "ATE0!" turns echo off and then answers ERROR. D and
    // O leave at once because they give their own answer, and no OK may follow it.
    for (qsizetype at = 0; at < command.size();) {
        const char letter = upper(command[at++]);
        switch (letter) {
        case ' ':
            continue;
        case 'D':
            return dial(command.sliced(at), out);
        case 'O':
            return resumeCall(out);
        case 'E':
            m_echo = parameter(command, at) != 0;
            break;
        case 'H':
            if (parameter(command, at) == 0)
                hangUp(out);
            break;
        case 'Z':
            m_echo = true;
            hangUp(out);
            break;
        case '&':
        case '\\':
        case '%':
            // For "&C1" this passes the C, and the 1 is skipped below; qMin keeps a lone "&" at
            // the end within the line.
            at = qMin(at + 1, command.size()); // the letter that follows
            break;
        default:
            if (letter < 'A' || letter > 'Z')
                return void(out.toLine += result(QStringLiteral("ERROR")));
        }
        at = skipParameter(command, at);
    }
    out.toLine += result(QStringLiteral("OK"));
}

void HayesModem::dial(QByteArrayView number, Output& out)
{
    // After an escape the call still stands and has to be hung up before a new dial.
    if (m_callUp) {
        out.toLine += result(QStringLiteral("ERROR"));
        return;
    }
    // The tone or pulse letter is no part of the number, which only goes to the log; the script
    // decides the result.
    if (!number.isEmpty() && (upper(number[0]) == 'T' || upper(number[0]) == 'P'))
        number = number.sliced(1);
    m_mode = Mode::Dialling;
    m_dialDue = m_clock() + m_timing.dialMs;
    out.events << QStringLiteral("modem: dialling %1").arg(escapeBytes(number));
}

void HayesModem::onlineByte(char c, Output& out)
{
    const qint64 now = m_clock();
    // Has to be taken before the time stamp below is renewed.
    const bool quietBefore = now - m_lastDataAt >= m_timing.guardMs;
    m_lastDataAt = now;
    // Only the first plus needs silence before it. A fourth breaks the escape, so "++++" reaches
    // the sign whole.
    if (c == '+' && m_pluses < 3 && (m_pluses > 0 || quietBefore)) {
        ++m_pluses; // held back until the escape is complete or broken
        return;
    }
    // Held pluses go out ahead of this byte to keep the order of the data.
    flushPluses(out);
    out.toSign += c;
}

void HayesModem::flushPluses(Output& out)
{
    out.toSign += QByteArray(m_pluses, '+');
    m_pluses = 0;
}

void HayesModem::hangUp(Output& out)
{
    if (!m_callUp)
        return;
    m_callUp = false;
    out.events << QStringLiteral("modem: hung up, the sign is out of reach");
}

void HayesModem::goOnline(Output& out)
{
    m_mode = Mode::Online;
    // The guard time starts afresh here, so pluses sent right after the connect text are data.
    m_lastDataAt = m_clock();
    m_pluses = 0;
    out.toLine += result(m_connectText);
    out.events << QStringLiteral("modem: online, data go to the sign");
}

void HayesModem::resumeCall(Output& out)
{
    if (m_callUp)
        goOnline(out);
    else
        out.toLine += result(QStringLiteral("NO CARRIER"));
}

QString HayesModem::nextResult()
{
    // Stays on the last entry once the script is used up: "BUSY, CONNECT 9600" fails once, then
    // connects each time. Trimming removes the blank after the comma.
    const QString text = m_script.at(qMin(m_scriptIndex, m_script.size() - 1)).trimmed();
    ++m_scriptIndex;
    return text;
}

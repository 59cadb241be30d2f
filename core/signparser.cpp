/*
 * Cuts a byte stream that comes in arbitrary chunks into messages and problem reports. Bytes given
 * to feed() join m_buffer, and step() runs until it asks for more: it clears what stands before a
 * header start, then parseMessage() reads the header and the braced pieces up to the end mark. An
 * unfinished message is read again from its first byte on the next feed(), so m_buffer is the only
 * state kept between calls. Bytes leave it through drop(), with a report, or inside a finished
 * SignMessage.
 */
#include "signparser.h"

#include <algorithm>
#include <optional>

namespace {

constexpr qsizetype kSyncLength = 10;
const QByteArray kSync(kSyncLength, '@');
// Built from kSync, so it has to stay below it: these objects are initialised in the order they
// stand here.
const QByteArray kHeaderStart = kSync + '{';
// The closing brace is part of this tail, while bracedPiece() delivers content without it;
// parseHeader() allows for that one byte.
const QByteArray kHeaderTail = ",M=TVQ}";
constexpr int kMaxIdDigits = 4;

bool isPrintable(char c)
{
    return c >= 0x20 && c <= 0x7E;
}

// A line without a mask goes out as the operator typed it, in the console's
// single-byte code page: any byte from the blank up, control bytes excepted.
bool isValueByte(char c)
{
    return uchar(c) >= 0x20;
}

// A plain decimal number of one to maxDigits digits.
std::optional<int> decimal(QByteArrayView digits, qsizetype maxDigits)
{
    // The digit limit also keeps the sum inside an int: with kMaxIdDigits the largest result is
    // 9999. Leading zeros count as digits.
    if (digits.isEmpty() || digits.size() > maxDigits)
        return std::nullopt;
    int result = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        result = result * 10 + (c - '0');
    }
    return result;
}

// Up to three digits are read whatever the range, so with 1 to 6 "003" gives 3 and "0003" is
// refused.
std::optional<int> number(QByteArrayView digits, int lowest, int highest)
{
    const std::optional<int> value = decimal(digits, 3);
    if (!value || *value < lowest || *value > highest)
        return std::nullopt;
    return value;
}

// ---- Commands: the text between the braces --------------------------------

using Kind = SignMessageCommand::Kind;
enum class Arguments { None, LineAndText, TwoLevels, OneLevel };

struct CommandSyntax {
    const char* prefix;
    Kind kind;
    Arguments arguments;
};

// The first matching prefix decides alone, even when its arguments turn out bad. No prefix here
// begins another, so the order of the rows does not matter; a longer prefix added later must stand
// before a shorter one that begins it.
constexpr CommandSyntax kCommands[] = {
    {"US", Kind::SystemData, Arguments::None},
    {"QT", Kind::SelfTest, Arguments::None},
    {"N", Kind::Value, Arguments::LineAndText},
    {"F", Kind::Format, Arguments::LineAndText},
    {"S DM=A,", Kind::DimPhotoSensor, Arguments::TwoLevels},
    {"S DM=M,", Kind::DimFixed, Arguments::OneLevel},
};

// The caller sets command.kind first, because it chooses the bytes a text may hold. On false the
// command may be half filled and must be thrown away.
bool parseArguments(Arguments arguments, QByteArrayView rest, SignMessageCommand& command)
{
    switch (arguments) {
    case Arguments::None:
        return rest.isEmpty();
    case Arguments::LineAndText: {
        const qsizetype comma = rest.indexOf(',');
        // Without a comma qMax turns -1 into 0, and number() refuses the empty view.
        const auto line = number(rest.first(qMax<qsizetype>(comma, 0)), 1, 6);
        if (comma < 0 || !line)
            return false;
        command.line = *line;
        command.text = rest.sliced(comma + 1).toByteArray();
        const auto allowed = command.kind == Kind::Value ? isValueByte : isPrintable;
        return std::all_of(command.text.begin(), command.text.end(), allowed);
    }
    case Arguments::TwoLevels: {
        const qsizetype comma = rest.indexOf(',');
        const auto day = number(rest.first(qMax<qsizetype>(comma, 0)), 1, 5);
        // Without a comma this reads the whole rest, which is still a valid slice; the test below
        // then refuses it.
        const auto night = number(rest.sliced(comma + 1), 1, 5);
        if (comma < 0 || !day || !night)
            return false;
        command.levels[0] = *day;
        command.levels[1] = *night;
        return true;
    }
    case Arguments::OneLevel: {
        const auto level = number(rest, 1, 5);
        command.levels[0] = level.value_or(0);
        return level.has_value();
    }
    }
    return false;
}

std::optional<SignMessageCommand> parseCommand(QByteArrayView content)
{
    for (const CommandSyntax& syntax : kCommands) {
        if (!content.startsWith(syntax.prefix))
            continue;
        SignMessageCommand command;
        command.kind = syntax.kind;
        if (parseArguments(syntax.arguments, content.sliced(qstrlen(syntax.prefix)), command))
            return command;
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<int> parseHeader(QByteArrayView content)
{
    if (!content.startsWith('D') || !content.endsWith(QByteArrayView(kHeaderTail).chopped(1)))
        return std::nullopt;
    // Beside the digits the content holds 'D' and the tail without its brace, together as long as
    // kHeaderTail. "D07,M=TVQ" has 9 bytes, 9 - 7 leaves 2 digits, and the id is 7.
    const QByteArrayView digits = content.sliced(1, content.size() - kHeaderTail.size());
    if (digits.size() < 2)
        return std::nullopt;
    return decimal(digits, kMaxIdDigits);
}

// ---- Braced pieces --------------------------------------------------------

enum class Scan { Complete, NeedMore, Broken };

struct Piece {
    Scan scan = Scan::NeedMore;
    qsizetype end = 0; // Complete: just after '}'; Broken: where reading stopped
    QByteArrayView content;
};

// Whether a run of ten '@' starts at position at: yes, no, or cannot tell yet.
Scan syncAt(const QByteArray& buffer, qsizetype at)
{
    const qsizetype available = qMin(kSyncLength, buffer.size() - at);
    for (qsizetype i = 0; i < available; ++i) {
        if (buffer[at + i] != '@')
            return Scan::Broken;
    }
    return available == kSyncLength ? Scan::Complete : Scan::NeedMore;
}

// The piece "{...}" that starts at from. A '{' or a run of ten '@' before the
// closing brace breaks it.
Piece bracedPiece(const QByteArray& buffer, qsizetype from)
{
    for (qsizetype i = from + 1; i < buffer.size(); ++i) {
        const char c = buffer[i];
        // The content is a view into buffer, valid only until the buffer changes.
        if (c == '}')
            return {Scan::Complete, i + 1, QByteArrayView(buffer).sliced(from + 1, i - from - 1)};
        // A run of '@' cut short by the end of the buffer does not break the piece yet: the scan
        // ends in NeedMore and is repeated with more bytes. Nine '@' followed by another byte are
        // plain content.
        if (c == '{' || (c == '@' && syncAt(buffer, i) == Scan::Complete))
            return {Scan::Broken, i, {}};
    }
    return {Scan::NeedMore, buffer.size(), {}};
}

// How many bytes at the end could still be the beginning of a header: a
// trailing run of '@', at most ten of them.
qsizetype possibleHeaderTail(const QByteArray& buffer)
{
    // For "xy@@@" the run is 3, so the callers drop 2 bytes and keep the rest for the next feed().
    qsizetype run = 0;
    while (run < buffer.size() && run < kSyncLength && buffer[buffer.size() - 1 - run] == '@')
        ++run;
    return run;
}

} // namespace

QList<ParseResult> SignParser::feed(QByteArrayView bytes)
{
    m_buffer.append(bytes);
    QList<ParseResult> out;
    // One call may yield several messages. Every Progress step has removed at least one byte, so
    // the loop ends.
    while (step(out) == Step::Progress) { }
    return out;
}

SignParser::Step SignParser::step(QList<ParseResult>& out)
{
    if (m_buffer.isEmpty())
        return Step::NeedMore;
    // Of twelve '@' and a '{' the search finds position 2, and the first two '@' go out as
    // garbage.
    const qsizetype start = m_buffer.indexOf(kHeaderStart);
    if (start == 0)
        return parseMessage(out);
    const qsizetype garbage = start > 0 ? start : m_buffer.size() - possibleHeaderTail(m_buffer);
    if (garbage == 0)
        return Step::NeedMore;
    drop(garbage, QStringLiteral("not a message"), out);
    return start > 0 ? Step::Progress : Step::NeedMore;
}

// Needs kHeaderStart at position 0. While the message is unfinished nothing is removed or handed
// out, and the commands read so far are discarded.
SignParser::Step SignParser::parseMessage(QList<ParseResult>& out)
{
    const QString tooLong = QStringLiteral("message too long");
    const Piece header = bracedPiece(m_buffer, kSyncLength);
    if (header.scan == Scan::NeedMore)
        return m_buffer.size() > kMaxMessage ? dropUntilNextMessage(kSyncLength, tooLong, out)
                                             : Step::NeedMore;
    const std::optional<int> id = header.scan == Scan::Complete ? parseHeader(header.content) : std::nullopt;
    if (!id)
        return dropUntilNextMessage(kSyncLength, QStringLiteral("bad header"), out);

    SignMessage message;
    message.signId = *id;
    QString badCommand;
    qsizetype at = header.end;
    for (;;) {
        if (at == m_buffer.size())
            return Step::NeedMore;
        if (m_buffer[at] != '{') {
            const Scan sync = syncAt(m_buffer, at);
            // Up to nine '@' at the end may be a new message or stray bytes; only the next bytes
            // tell which report fits.
            if (sync == Scan::NeedMore)
                return Step::NeedMore;
            return dropUntilNextMessage(at,
                                        sync == Scan::Complete ? QStringLiteral("message without end mark")
                                                               : QStringLiteral("stray bytes in message"),
                                        out);
        }
        const Piece piece = bracedPiece(m_buffer, at);
        if (piece.scan == Scan::NeedMore)
            return m_buffer.size() > kMaxMessage ? dropUntilNextMessage(at, tooLong, out) : Step::NeedMore;
        if (piece.scan == Scan::Broken)
            return dropUntilNextMessage(piece.end, QStringLiteral("broken command"), out);
        // Complete pieces are measured too, so a long message that arrives in a single feed()
        // meets the same limit.
        if (piece.end > kMaxMessage)
            return dropUntilNextMessage(piece.end, tooLong, out);
        at = piece.end;
        if (piece.content == "E")
            break;
        const std::optional<SignMessageCommand> command = parseCommand(piece.content);
        // A bad command does not stop the reading: the end mark must be found first, so that the
        // message is dropped as a whole and the bytes behind it stay. The report names the first
        // bad command.
        if (command)
            message.commands << *command;
        else if (badCommand.isEmpty())
            badCommand = QStringLiteral("unknown or malformed command {%1}").arg(escapeBytes(piece.content));
    }
    if (!badCommand.isEmpty()) {
        drop(at, badCommand + QStringLiteral(", message dropped"), out);
        return Step::Progress;
    }
    message.bytes = m_buffer.left(at);
    m_buffer.remove(0, at);
    out << message;
    return Step::Progress;
}

// Drops everything up to the next run of ten '@' at or after from (from > 0);
// with no such run yet, everything but what may begin one.
SignParser::Step SignParser::dropUntilNextMessage(qsizetype from, const QString& why, QList<ParseResult>& out)
{
    // With from at 0 the search would find the message's own '@' run, remove nothing and keep
    // feed() looping.
    const qsizetype next = m_buffer.indexOf(kSync, from);
    drop(next >= 0 ? next : m_buffer.size() - possibleHeaderTail(m_buffer), why, out);
    return Step::Progress;
}

void SignParser::drop(qsizetype count, const QString& why, QList<ParseResult>& out)
{
    // The report takes its bytes before they are removed.
    out << ParseProblem{why, m_buffer.left(count)};
    m_buffer.remove(0, count);
}

QString escapeBytes(QByteArrayView bytes, qsizetype maxShown)
{
    QString text;
    for (char c : bytes.first(qMin(bytes.size(), maxShown))) {
        if (c == '\\')
            text += QStringLiteral("\\\\");
        else if (isPrintable(c))
            text += QLatin1Char(c);
        else
            text += QStringLiteral("\\x%1").arg(uchar(c), 2, 16, QLatin1Char('0'));
    }
    // The limit counts input bytes, not the longer escapes: 200 bytes with a limit of 160 end in
    // "... (40 more bytes)".
    if (bytes.size() > maxShown)
        text += QStringLiteral("... (%1 more bytes)").arg(bytes.size() - maxShown);
    return text;
}

#include "protocol.h"

#include <QList>

namespace Protocol {

namespace {

constexpr int kFieldWidth = 8;
constexpr char kEndMark[] = "{E}";

// Texts in a command are left-justified in eight characters; a longer text goes
// out whole, because the sign, not the console, decides what fits.
QByteArray textField(const QString& text)
{
    return toLine(text).leftJustified(kFieldWidth, ' ', false);
}

QByteArray message(int signId, const QByteArray& commands)
{
    return header(signId) + commands + kEndMark;
}

// One "{<letter><line>,<text>}" command per line, line 1 first.
QByteArray lineCommands(char letter, const LineTexts& texts)
{
    QByteArray commands;
    for (int line = 1; line <= kLineCount; ++line) {
        commands +=
            '{' + QByteArray(1, letter) + QByteArray::number(line) + ',' + textField(texts[line - 1]) + '}';
    }
    return commands;
}

// The dim lists are shown as "1 = 100%" .. "5 =   8%": the sign's level is the
// list index plus one.
QByteArray dimLevel(qint32 index)
{
    return QByteArray::number(index + 1);
}

QByteArray dimmingCommand(const ConsoleSettings& dim)
{
    if (dim.ManualDim != 0)
        return "{S DM=M," + dimLevel(dim.FixedLevel) + '}';
    return "{S DM=A," + dimLevel(dim.DayLevel) + ',' + dimLevel(dim.NightLevel) + '}';
}

constexpr char kOutsideLatin1 = '?';
constexpr char32_t kLastLatin1 = 0xFF;

} // namespace

QByteArray header(int signId)
{
    return QString::asprintf("@@@@@@@@@@{D%.2d,M=TVQ}", signId).toLatin1();
}

QByteArray systemDataRequest(int signId)
{
    return message(signId, "{US}");
}

QByteArray sendValues(int signId, const LineTexts& values)
{
    return message(signId, lineCommands('N', values));
}

QByteArray sendDimming(int signId, const ConsoleSettings& dim)
{
    return message(signId, dimmingCommand(dim));
}

QByteArray downloadFormats(int signId, const LineTexts& formats)
{
    return message(signId, lineCommands('F', formats));
}

QByteArray startSelfTest(int signId)
{
    return message(signId, "{QT}");
}

SystemData parseReply(const QByteArray& reply)
{
    constexpr int kLineBlock = 2 * kFieldWidth;
    SystemData data;
    for (int line = 0; line < kLineCount; ++line) {
        const qsizetype valueStart = 1 + kLineBlock * line; // position 1 is skipped
        data.values[line] = fromLine(reply.mid(valueStart, kFieldWidth));
        data.formats[line] = fromLine(reply.mid(valueStart + kFieldWidth, kFieldWidth));
    }
    return data;
}

// Walks code points, so a character outside the BMP becomes one "?", not two.
QByteArray toLine(const QString& text)
{
    QByteArray bytes;
    for (char32_t c : text.toUcs4())
        bytes += c <= kLastLatin1 ? char(c) : kOutsideLatin1;
    return bytes;
}

QString fromLine(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes);
}

QStringList signIdTexts()
{
    QStringList texts;
    texts.reserve(kSignIdCount);
    for (int id = 0; id < kSignIdCount; ++id)
        texts << QStringLiteral("%1").arg(id, 2, 10, QLatin1Char('0'));
    return texts;
}

} // namespace Protocol

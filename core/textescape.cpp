/*
 * Turns bytes or text into a printable single line and back. bytes() and text() share
 * appendControlEscape(), so a control character looks the same from either; text() adds a code
 * point escape for what lies beyond it. unescaped() walks the result once and lets hexEscape() and
 * codePointEscape() measure the longer escapes. The functions keep no state.
 */
#include "textescape.h"

#include <optional>
#include <utility>

namespace {

// The escape of one code point below 0x100, or nothing when it prints as it is.
bool appendControlEscape(QString& out, char32_t c)
{
    // Without this a backslash in the input would read as the start of an escape on the way back.
    if (c == u'\\')
        out += QStringLiteral("\\\\");
    else if (c == u'\t')
        out += QStringLiteral("\\t");
    else if (c == u'\n')
        out += QStringLiteral("\\n");
    else if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
        out += QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
    else
        return false;
    return true;
}

} // namespace

namespace TextEscape {

QString bytes(QByteArrayView bytes)
{
    QString out;
    out.reserve(bytes.size());
    for (char byte : bytes) {
        // A plain char may be negative, and 0x85 would then miss the range tests as a huge code
        // point.
        const auto c = static_cast<unsigned char>(byte);
        if (!appendControlEscape(out, c))
            out += QChar(c);
    }
    return out;
}

QString text(QStringView text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text[i].unicode();
        const bool pair = QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate();
        if (pair)
            c = QChar::surrogateToUcs4(text[i], text[i + 1]);
        if (appendControlEscape(out, c))
            continue;
        const auto category = QChar::category(c);
        // isPrint() accepts these two separators, so they need their own test.
        const bool breaksLine = category == QChar::Separator_Line || category == QChar::Separator_Paragraph;
        if (breaksLine || !QChar::isPrint(c))
            out += QStringLiteral("\\u{%1}").arg(uint(c), 4, 16, QLatin1Char('0'));
        else
            out += pair ? text.mid(i, 2).toString() : QString(text[i]);
        if (pair)
            ++i;
    }
    return out;
}

} // namespace TextEscape

namespace TextEscape {

namespace {

// "\xNN" at i (the backslash): the character and the length of the escape.
std::optional<std::pair<char32_t, qsizetype>> hexEscape(QStringView escaped, qsizetype i)
{
    bool ok = false;
    // The escape takes four characters: backslash, 'x' and exactly two digits.
    if (escaped.size() - i >= 4) {
        const uint c = escaped.mid(i + 2, 2).toUInt(&ok, 16);
        if (ok)
            return std::pair<char32_t, qsizetype>{c, 4};
    }
    return std::nullopt;
}

// "\u{X...}" at i.
std::optional<std::pair<char32_t, qsizetype>> codePointEscape(QStringView escaped, qsizetype i)
{
    if (escaped.size() - i < 5 || escaped[i + 2] != u'{')
        return std::nullopt;
    const qsizetype close = escaped.indexOf(u'}', i + 3);
    if (close < 0)
        return std::nullopt;
    bool ok = false;
    const uint c = escaped.mid(i + 3, close - i - 3).toUInt(&ok, 16);
    if (!ok || c > 0x10FFFF)
        return std::nullopt;
    return std::pair<char32_t, qsizetype>{c, close - i + 1};
}

} // namespace

QString unescaped(QStringView escaped)
{
    QString out;
    out.reserve(escaped.size());
    for (qsizetype i = 0; i < escaped.size(); ++i) {
        // A lone backslash at the very end is copied as it is.
        if (escaped[i] != u'\\' || i + 1 >= escaped.size()) {
            out += escaped[i];
            continue;
        }
        const QChar next = escaped[i + 1];
        std::optional<std::pair<char32_t, qsizetype>> escape;
        if (next == u't')
            escape = {U'\t', 2};
        else if (next == u'n')
            escape = {U'\n', 2};
        else if (next == u'x')
            escape = hexEscape(escaped, i);
        else if (next == u'u')
            escape = codePointEscape(escaped, i);
        // Malformed escapes land here too: "\xZZ" loses its backslash and gives "xZZ".
        if (!escape)
            escape = {next.unicode(), 2};
        const char32_t c = escape->first;
        if (QChar::requiresSurrogates(c))
            out += QString::fromUcs4(&c, 1);
        else
            out += QChar(char16_t(c));
        // The loop adds the last one itself.
        i += escape->second - 1;
    }
    return out;
}

} // namespace TextEscape

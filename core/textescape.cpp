#include "textescape.h"

namespace {

// The escape of one code point below 0x100, or nothing when it prints as it is.
bool appendControlEscape(QString& out, char32_t c)
{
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

#include "displayformat.h"

#include <array>

namespace {

// A Display format character and the piece of edit mask that stands for it.
struct FormatPiece {
    QChar formatChar;
    const char* maskPiece;
};

constexpr std::array<FormatPiece, 4> kFormatPieces = {{
    {u'8', "9"},   // a digit position the operator fills
    {u'9', "\\9"}, // fixed characters, shown in place
    {u'1', "\\1"},
    {u'.', "\\."},
}};

constexpr QChar kMaskDigit = u'9';
constexpr QChar kMaskLiteral = u'\\';

const FormatPiece* pieceFor(QChar formatChar)
{
    for (const FormatPiece& piece : kFormatPieces) {
        if (piece.formatChar == formatChar)
            return &piece;
    }
    return nullptr;
}

bool passesCheck(QChar c)
{
    return c == u' ' || pieceFor(c) != nullptr;
}

} // namespace

// Both conversions walk texts of any length: the sign holds eight characters per
// format, but a longer format typed by hand must not be cut or wrap around.
QString FormatToEditMask(const QString& format)
{
    QString mask;
    for (QChar c : format) {
        if (const FormatPiece* piece = pieceFor(c))
            mask += QLatin1String(piece->maskPiece);
    }
    return mask;
}

QString EditMaskToFormat(const QString& mask)
{
    QString format;
    for (qsizetype i = 0; i < mask.size(); ++i) {
        const QChar c = mask[i];
        if (c == kMaskDigit)
            format += u'8';
        else if (c == u'.')
            format += u'.';
        else if (c == kMaskLiteral && ++i < mask.size())
            format += mask[i];
        // A lone "\" at the very end escapes nothing, so it yields nothing; our
        // own masks never end that way.
    }
    return format;
}

void CheckDisplayFormat(const QString& format)
{
    for (QChar c : format) {
        if (!passesCheck(c))
            throw EMaskError(QStringLiteral("Mask error!"));
    }
}

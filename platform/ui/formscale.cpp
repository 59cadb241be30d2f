#include "formscale.h"

#include <QFontMetrics>
#include <algorithm>
#include <cstdint>
#include <cstdlib>

int scaledToTextHeight(int designPixels, int measuredTextHeight, int designTextHeight)
{
    if (measuredTextHeight <= 0 || designTextHeight <= 0)
        return designPixels;
    const std::int64_t product = std::int64_t(designPixels) * measuredTextHeight;
    const std::int64_t half = designTextHeight / 2;
    const std::int64_t rounded = (std::llabs(product) + half) / designTextHeight;
    return int(product < 0 ? -rounded : rounded);
}

int measuredTextHeight(const QFont& font)
{
    return QFontMetrics(font).height();
}

// The forms name the fonts of the system they were designed on. Liberation's
// fonts have the same metrics, so texts fit the places laid out for them;
// fontconfig knows "Times New Roman" already, the other two it would give to a
// wider sans.
static void substituteDesignFonts()
{
    static const bool done = [] {
        QFont::insertSubstitution(QStringLiteral("System"), QStringLiteral("Liberation Sans"));
        QFont::insertSubstitution(QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans"));
        QFont::insertSubstitution(QStringLiteral("Times New Roman"), QStringLiteral("Liberation Serif"));
        return true;
    }();
    (void)done;
}

QFont pixelFont(const QString& family, int pixelHeight, bool bold)
{
    substituteDesignFonts();
    QFont font(family);
    font.setPixelSize(pixelHeight);
    font.setBold(bold);
    return font;
}

QFont FormScale::font(const QString& family, int designPixelHeight, bool bold) const
{
    return pixelFont(family, std::max(1, (*this)(designPixelHeight)), bold);
}

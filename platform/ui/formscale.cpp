#include "formscale.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QHash>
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

// The forms name the fonts of the system they were designed on. Where one of
// them is not installed, its stand-in from Liberation takes its place: the same
// metrics, so texts fit the places laid out for them. The stand-in is asked for
// by its own name, because Qt looks for a family that is not there afresh at
// every size, working out its fallbacks each time; a start-up would pay for that
// at each font the first window needs.
static QString installedFamily(const QString& designFamily)
{
    static const QHash<QString, QString> standIns = {
        {QStringLiteral("System"), QStringLiteral("Liberation Sans")},
        {QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans")},
        {QStringLiteral("Times New Roman"), QStringLiteral("Liberation Serif")},
    };
    static QHash<QString, QString> chosen; // design family -> the family used, decided once
    auto found = chosen.constFind(designFamily);
    if (found == chosen.constEnd()) {
        const bool installed = QFontDatabase::families().contains(designFamily, Qt::CaseInsensitive);
        found = chosen.insert(designFamily,
                              installed ? designFamily : standIns.value(designFamily, designFamily));
    }
    return *found;
}

QFont pixelFont(const QString& family, int pixelHeight, bool bold)
{
    QFont font(installedFamily(family));
    font.setPixelSize(pixelHeight);
    font.setBold(bold);
    return font;
}

QFont FormScale::font(const QString& family, int designPixelHeight, bool bold) const
{
    return pixelFont(family, std::max(1, (*this)(designPixelHeight)), bold);
}

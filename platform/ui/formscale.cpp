#include "formscale.h"

#include <QFontMetrics>
#include <QWidget>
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

int measuredTextHeight(const QFont& font) { return QFontMetrics(font).height(); }

namespace {

struct Scale {
    int measured;
    int design;
    int operator()(int pixels) const { return scaledToTextHeight(pixels, measured, design); }
};

void scaleFont(QWidget* widget, const Scale& scale)
{
    if (!widget->testAttribute(Qt::WA_SetFont))
        return;
    QFont font = widget->font();
    if (font.pixelSize() > 0) {
        font.setPixelSize(std::max(1, scale(font.pixelSize())));
        widget->setFont(font);
    }
}

} // namespace

void scaleForm(QWidget* form, int measuredTextHeight, int designTextHeight)
{
    const Scale scale{measuredTextHeight, designTextHeight};
    if (measuredTextHeight == designTextHeight)
        return;
    for (QWidget* child : form->findChildren<QWidget*>()) {
        const QRect r = child->geometry();
        child->setGeometry(scale(r.x()), scale(r.y()), scale(r.width()), scale(r.height()));
        if (child->minimumSize() == child->maximumSize())
            child->setFixedSize(child->size());
        scaleFont(child, scale);
    }
    scaleFont(form, scale);
    if (form->minimumSize() == form->maximumSize())
        form->setFixedSize(scale(form->width()), scale(form->height()));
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

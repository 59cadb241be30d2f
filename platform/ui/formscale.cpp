#include "formscale.h"

#include <QFontMetrics>
#include <QWidget>
#include <cmath>

double formScaleFactor(const QFont& windowFont, int designTextHeight)
{
    if (designTextHeight <= 0)
        return 1.0;
    return double(QFontMetrics(windowFont).height()) / designTextHeight;
}

static int scaled(int value, double factor) { return int(std::lround(value * factor)); }

static void scaleFont(QWidget* widget, double factor)
{
    if (!widget->testAttribute(Qt::WA_SetFont))
        return;
    QFont font = widget->font();
    if (font.pixelSize() > 0) {
        font.setPixelSize(std::max(1, scaled(font.pixelSize(), factor)));
        widget->setFont(font);
    }
}

void scaleForm(QWidget* form, double factor)
{
    if (std::abs(factor - 1.0) < 0.01)
        return;
    for (QWidget* child : form->findChildren<QWidget*>()) {
        const QRect r = child->geometry();
        child->setGeometry(scaled(r.x(), factor), scaled(r.y(), factor), scaled(r.width(), factor),
                           scaled(r.height(), factor));
        if (child->minimumSize() == child->maximumSize())
            child->setFixedSize(child->size());
        scaleFont(child, factor);
    }
    scaleFont(form, factor);
    if (form->minimumSize() == form->maximumSize())
        form->setFixedSize(scaled(form->width(), factor), scaled(form->height(), factor));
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

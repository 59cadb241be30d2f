/*
 * Recolours widgets by changing a copy of their palette and setting it back, so the roles not
 * named keep their colours.
 */
#include "colours.h"

#include <QPalette>
#include <QWidget>

void setTextColour(QWidget* widget, const QColor& text)
{
    QPalette palette = widget->palette();
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(role, text);
    widget->setPalette(palette);
}

void setBackgroundColour(QWidget* widget, const QColor& background)
{
    QPalette palette = widget->palette();
    for (QPalette::ColorRole role : {QPalette::Window, QPalette::Base})
        palette.setColor(role, background);
    widget->setPalette(palette);
    // A plain child widget such as a label otherwise leaves its background unpainted and shows its
    // parent's through it.
    widget->setAutoFillBackground(true);
}

QColor buttonFace()
{
    return QColor(240, 240, 240);
}

void setClassicPalette(QWidget* form)
{
    // Built from its face, a light palette has black text and white lists and edits.
    QPalette classic(buttonFace());
    classic.setColor(QPalette::WindowText, Qt::black);
    form->setPalette(classic);
}

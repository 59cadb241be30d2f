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
    widget->setAutoFillBackground(true);
}

QColor buttonFace()
{
    return QColor(240, 240, 240);
}

void setFormColours(QWidget* form, const QColor& text, const QColor& face)
{
    QPalette palette = form->palette();
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Window, face);
    form->setPalette(palette);
}

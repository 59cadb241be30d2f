#pragma once

#include <QFont>
#include <QRect>

// Forms are laid out in pixels for a screen of 120 pixels per inch and a window
// font of a known text height. On another screen the measured text height of the
// window font differs; the form and everything on it grow or shrink by that ratio.

// designPixels * measuredTextHeight / designTextHeight, rounded half away from
// zero. A measurement that is not positive leaves the value as designed.
int scaledToTextHeight(int designPixels, int measuredTextHeight, int designTextHeight);

// The text height of a font as the layout rule measures it.
int measuredTextHeight(const QFont& font);

// The ratio a form grows or shrinks by on this screen. It is measured once,
// before the form is built, so that every control is made at its final place,
// size and font: no font is loaded at a design size that is never shown.
class FormScale {
public:
    FormScale(int measuredTextHeight, int designTextHeight)
        : m_measured(measuredTextHeight), m_design(designTextHeight)
    { }
    // For a form whose window font measured designTextHeight where it was designed.
    static FormScale measure(const QFont& windowFont, int designTextHeight)
    {
        return {measuredTextHeight(windowFont), designTextHeight};
    }

    int operator()(int designPixels) const { return scaledToTextHeight(designPixels, m_measured, m_design); }
    QPoint operator()(QPoint design) const { return {(*this)(design.x()), (*this)(design.y())}; }
    QSize operator()(QSize design) const { return {(*this)(design.width()), (*this)(design.height())}; }
    // Each edge of the rectangle on its own, as the form's controls are placed.
    QRect operator()(const QRect& design) const
    {
        return {(*this)(design.topLeft()), (*this)(design.size())};
    }

    // A font by family and design character height, at its scaled height (never
    // below one pixel).
    QFont font(const QString& family, int designPixelHeight, bool bold = false) const;

private:
    int m_measured;
    int m_design;
};

// A font by family and character height in pixels.
QFont pixelFont(const QString& family, int pixelHeight, bool bold = false);

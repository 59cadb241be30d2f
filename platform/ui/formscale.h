#pragma once

#include <QFont>

class QWidget;

// Forms are laid out in pixels for a screen of 120 pixels per inch and a window
// font of a known text height. On another screen the measured text height of the
// window font differs; the form and everything on it grow or shrink by that ratio.
double formScaleFactor(const QFont& windowFont, int designTextHeight);

// Multiplies the geometry and the font pixel sizes of the form's fixed-placed
// children (and the form's own fixed size) by factor.
void scaleForm(QWidget* form, double factor);

// A font by family and character height in pixels.
QFont pixelFont(const QString& family, int pixelHeight, bool bold = false);

#pragma once

#include <QFont>

class QWidget;

// Forms are laid out in pixels for a screen of 120 pixels per inch and a window
// font of a known text height. On another screen the measured text height of the
// window font differs; the form and everything on it grow or shrink by that ratio.

// designPixels * measuredTextHeight / designTextHeight, rounded half away from
// zero. A measurement that is not positive leaves the value as designed.
int scaledToTextHeight(int designPixels, int measuredTextHeight, int designTextHeight);

// The text height of a font as the layout rule measures it.
int measuredTextHeight(const QFont& font);

// Scales the geometry and the font pixel sizes of the form's fixed-placed
// children (and the form's own fixed size) by measured / design text height.
void scaleForm(QWidget* form, int measuredTextHeight, int designTextHeight);

// A font by family and character height in pixels.
QFont pixelFont(const QString& family, int pixelHeight, bool bold = false);

#pragma once

#include <QColor>

class QWidget;

// Gives a control its text and background colour through its palette. Style
// sheets would do the same, but every styled control then goes through the
// style-sheet engine, which is what a program starting in a blink cannot afford.
void setTextColour(QWidget* widget, const QColor& text);
// The background of a panel or label, and of an edit's text area; buttons placed
// on a coloured panel keep their own face.
void setBackgroundColour(QWidget* widget, const QColor& background);
// The light face of the classic desktop, behind a form's black window text.
QColor buttonFace();
// Gives a form the classic light palette, whatever the desktop's theme: black
// text, white lists and edits, the light face. The form's own colours were
// chosen against it; under a dark theme the form would otherwise get light text,
// or keep its black text on a face that turned dark. Controls given colours of
// their own keep them; menus, being windows of their own, follow the theme.
void setClassicPalette(QWidget* form);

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
// A form's window text and the face behind it, whatever the desktop's theme:
// under a dark theme the form would otherwise take the theme's light text on a
// dark face, or keep black text on a face that turned dark. Lists, edits and
// buttons keep the theme's own colours.
void setFormColours(QWidget* form, const QColor& text, const QColor& face);

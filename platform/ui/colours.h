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

#pragma once

#include <Qt>

class QWidget;

// The border of a window the user cannot resize: a title with the system menu and
// a close box, nothing to maximise or minimise. Dialogs add Qt::Dialog to it.
constexpr Qt::WindowFlags kFixedWindowBorder = Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                                               | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint;

// Moves a window so that its frame stands in the middle of its screen's work area
// (the primary screen's until it is shown). Call it once the window has its size
// (from its show event).
void centreOnScreen(QWidget* window);

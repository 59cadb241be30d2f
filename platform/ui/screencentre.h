#pragma once

class QWidget;

// Moves a window so that its frame stands in the middle of the primary screen's
// work area. Call it once the window has its size (from its show event).
void centreOnScreen(QWidget* window);

#pragma once

// The menu window is laid out in pixels for a window font whose text measures
// 17 pixels high. Where the font measures otherwise (another screen density,
// another font set-up) every position, size and font grows or shrinks by the
// ratio of the measured height to that one, so the layout keeps its proportions.
inline constexpr int DesignTextHeight = 17;

// designPixels * measuredTextHeight / designTextHeight, rounded half away from
// zero. A measurement that is not positive leaves the value as designed.
int scaledToTextHeight(int designPixels, int measuredTextHeight,
                       int designTextHeight = DesignTextHeight);

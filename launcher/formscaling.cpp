/*
 * Scales a design length by a text-height ratio.
 */
#include "formscaling.h"

#include <cstdint>
#include <cstdlib>

int scaledToTextHeight(int designPixels, int measuredTextHeight, int designTextHeight)
{
    if (measuredTextHeight <= 0 || designTextHeight <= 0)
        return designPixels;
    const std::int64_t product = std::int64_t(designPixels) * measuredTextHeight;
    const std::int64_t half = designTextHeight / 2;
    // With 15, 20 and 17: (300 + 8) / 17 = 18, where plain division gives 17.
    const std::int64_t rounded = (std::llabs(product) + half) / designTextHeight;
    return int(product < 0 ? -rounded : rounded);
}

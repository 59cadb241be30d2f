/*
 * Holds the state of one sign, turns dim levels into percentages and lays out the system data in
 * fields of fixed width.
 */
#include "signmodel.h"

namespace {

// Brightness of dim levels 1..5, in percent.
constexpr std::array<int, 5> kDimPercent = {100, 60, 30, 15, 8};

QByteArray field(const QByteArray& text)
{
    // Cut, then padded: "8888.88" has seven characters and gets one blank.
    return text.left(SignModel::kFieldWidth).leftJustified(SignModel::kFieldWidth, ' ');
}

} // namespace

bool isDimLevel(int level)
{
    return level >= 1 && level <= int(kDimPercent.size());
}

int dimPercent(int level)
{
    // Level 3 reads index 2, which is 30 percent.
    return isDimLevel(level) ? kDimPercent[size_t(level - 1)] : 0;
}

int DimSetting::levelInUse(bool dark) const
{
    if (mode == DimMode::Fixed)
        return fixed;
    return dark ? night : day;
}

SignModel::SignModel(int id) : m_id(id)
{
    m_formats.fill(kDefaultFormat);
}

QByteArray SignModel::systemData() const
{
    QByteArray data(1, kSystemDataLead);
    for (int line = 1; line <= kSignLines; ++line)
        data += field(value(line)) + field(format(line));
    return data;
}

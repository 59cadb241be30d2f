#pragma once

#include <QByteArray>

#include <array>

// What a sign knows: its ID, six display lines (value and Display format each)
// and its dimming setting. Window-free, so that the sign's behaviour can be
// tested on its own.

inline constexpr int kSignLines = 6;

// Dim levels 1..5 and the brightness each stands for.
bool isDimLevel(int level);
int dimPercent(int level); // 0 for a level out of range

enum class DimMode { PhotoSensor, Fixed };

struct DimSetting {
    DimMode mode = DimMode::Fixed;
    int day = 1;
    int night = 1;
    int fixed = 1;

    // The level that lights the LEDs; the photo sensor picks day or night.
    int levelInUse(bool dark) const;
};

class SignModel {
public:
    static constexpr int kFieldWidth = 8;
    static constexpr int kSystemDataLength = 1 + kSignLines * 2 * kFieldWidth; // 97
    // The system data start with one character that the console does not read.
    // We send '#', which is easy to spot in a line monitor.
    static constexpr char kSystemDataLead = '#';
    static constexpr const char* kDefaultFormat = "8888.88";

    explicit SignModel(int id = 0);

    int id() const { return m_id; }

    // Lines count from 1.
    QByteArray value(int line) const { return m_values.at(line - 1); }
    QByteArray format(int line) const { return m_formats.at(line - 1); }
    void setValue(int line, const QByteArray& text) { m_values[line - 1] = text; }
    void setFormat(int line, const QByteArray& format) { m_formats[line - 1] = format; }

    DimSetting dimming() const { return m_dimming; }
    void setDimming(const DimSetting& dimming) { m_dimming = dimming; }

    // The answer to {US}: the lead character, then value and format of each
    // line, each padded with blanks or cut to exactly eight characters.
    QByteArray systemData() const;

private:
    int m_id;
    std::array<QByteArray, kSignLines> m_values;
    std::array<QByteArray, kSignLines> m_formats;
    DimSetting m_dimming;
};

/*
 * Paints the sign's lines as seven-segment digits and runs a timed self-test over them. show(),
 * setBrightness() and the self-test steps only change stored state and ask for a repaint;
 * paintEvent() then draws the whole board from that state. The self-test lies over the stored
 * cells without altering them, so values that arrive while it runs appear when it ends.
 */
#include "ledpanel.h"

#include <QPainter>
#include <QPolygonF>

#include <cmath>

namespace {

// A digit in units: segments inside a 10 x 18 box, cells 13 apart, lines 24
// apart, a margin of 3 and a column of 8 for the line number.
constexpr double kDigitWidth = 10, kDigitHeight = 18, kCellPitch = 13, kLinePitch = 24;
constexpr double kMargin = 3, kLabelWidth = 8, kThickness = 1.8, kGap = 0.35;
// Room is kept for this many cells even when all lines are shorter, so the digits change size only
// when a line grows beyond it.
constexpr int kMinCellsAcross = 8;

// Either level or upright, with the end of the smaller coordinate first: segmentShape() relies on
// both.
struct Segment {
    double x0, y0, x1, y1;
};

// Segments a..g.
constexpr Segment kSegments[7] = {
    {1, 1, 9, 1}, {9, 1, 9, 9}, {9, 9, 9, 17}, {1, 17, 9, 17}, {1, 9, 1, 17}, {1, 1, 1, 9}, {1, 9, 9, 9},
};

// Lit segments of 0..9, bit 0 = a ... bit 6 = g.
constexpr quint8 kDigitSegments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

constexpr int kSelfTestAllLitSteps = 6;
// 6 steps all lit and 10 for the digits make 16 steps of 250 ms, 4 s in all.
constexpr int kSelfTestSteps = kSelfTestAllLitSteps + 10;
constexpr int kSelfTestStepMs = 250;

const QColor kBoard(14, 14, 16);
const QColor kLit(255, 56, 20);
const QColor kDark(42, 12, 8);
const QColor kLabel(90, 90, 100);

// '7' gives 0x07, segments a, b and c. Anything but a digit gives 0, a cell with all its segments
// dark.
quint8 segmentsOf(char glyph)
{
    return (glyph >= '0' && glyph <= '9') ? kDigitSegments[glyph - '0'] : 0;
}

// A segment as a slim hexagon between its two end points.
QPolygonF segmentShape(const Segment& s)
{
    const double h = kThickness / 2;
    const bool across = s.y0 == s.y1;
    const QPointF along = across ? QPointF(1, 0) : QPointF(0, 1);
    const QPointF side = across ? QPointF(0, 1) : QPointF(1, 0);
    // Both ends are pulled in by kGap so that neighbouring segments do not touch: the top one,
    // from x = 1 to 9, runs from 1.35 to 8.65.
    const QPointF a = QPointF(s.x0, s.y0) + along * kGap;
    const QPointF b = QPointF(s.x1, s.y1) - along * kGap;
    return QPolygonF({a, a + along * h - side * h, b - along * h - side * h, b, b - along * h + side * h,
                      a + along * h + side * h});
}

// LEDs look brighter than their duty cycle: a gamma of 2.2 brings 8 % to a
// visible glow and leaves 100 % alone.
QColor litColour(int percent)
{
    // 8 % gives a factor of about 0.32 and so a red of 109, between 42 dark and 255 lit. 0 % gives
    // exactly the dark colour.
    const double factor = std::pow(percent / 100.0, 1 / 2.2);
    const auto mix = [factor](int lit, int dark) { return int(dark + (lit - dark) * factor); };
    return QColor(mix(kLit.red(), kDark.red()), mix(kLit.green(), kDark.green()),
                  mix(kLit.blue(), kDark.blue()));
}

void paintCell(QPainter& painter, const LedCell& cell, const QColor& lit)
{
    const quint8 segments = segmentsOf(cell.glyph);
    for (int i = 0; i < 7; ++i) {
        painter.setBrush(segments & (1 << i) ? lit : kDark);
        painter.drawPolygon(segmentShape(kSegments[i]));
    }
    painter.setBrush(cell.point ? lit : kDark);
    painter.drawEllipse(QPointF(kDigitWidth + 0.9, kDigitHeight - 1), 1.0, 1.0);
}

} // namespace

LedPanel::LedPanel(QWidget* parent) : QWidget(parent)
{
    setMinimumSize(320, 240);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    m_selfTestTimer.setInterval(kSelfTestStepMs);
    connect(&m_selfTestTimer, &QTimer::timeout, this, &LedPanel::nextSelfTestStep);
}

// Hides QWidget::show() for calls made on a LedPanel, so showing the widget itself needs
// QWidget::show() or setVisible(true).
void LedPanel::show(const SignModel& model)
{
    for (int line = 1; line <= kSignLines; ++line)
        m_lines[line - 1] = ledCells(model.format(line), model.value(line));
    update();
}

void LedPanel::setBrightness(int percent)
{
    m_brightness = percent;
    update();
}

void LedPanel::startSelfTest()
{
    m_selfTestStep = 0;
    m_selfTestTimer.start();
    update();
}

// Steps 0 to 15 are shown; the 16th timeout sets -1, which means not running, and the repaint
// brings the values back.
void LedPanel::nextSelfTestStep()
{
    if (++m_selfTestStep >= kSelfTestSteps) {
        m_selfTestStep = -1;
        m_selfTestTimer.stop();
    }
    update();
}

QList<LedCell> LedPanel::cellsToShow(int line) const
{
    // A copy, so the overlay below never reaches the stored cells.
    QList<LedCell> cells = m_lines[line];
    if (!selfTestRunning())
        return cells;
    const bool allLit = m_selfTestStep < kSelfTestAllLitSteps;
    // Step 6 shows '0' and step 15 shows '9'.
    const char digit = allLit ? '8' : char('0' + m_selfTestStep - kSelfTestAllLitSteps);
    for (LedCell& cell : cells)
        cell = LedCell{digit, allLit || cell.point};
    return cells;
}

QSize LedPanel::sizeHint() const
{
    return QSize(640, 480);
}

void LedPanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), kBoard);
    painter.setRenderHint(QPainter::Antialiasing);

    qsizetype across = kMinCellsAcross;
    for (const auto& cells : m_lines)
        across = qMax(across, cells.size());
    const double unitsWide = 2 * kMargin + kLabelWidth + across * kCellPitch;
    const double unitsHigh = 2 * kMargin + kSignLines * kLinePitch;
    const double scale = qMin(width() / unitsWide, height() / unitsHigh);
    painter.scale(scale, scale);

    const QColor lit = litColour(m_brightness);
    QFont font = painter.font();
    font.setPixelSize(6);
    painter.setFont(font);
    for (int line = 0; line < kSignLines; ++line) {
        const double top = kMargin + line * kLinePitch + (kLinePitch - kDigitHeight) / 2;
        painter.setPen(kLabel);
        painter.drawText(QRectF(kMargin, top, kLabelWidth, kDigitHeight), Qt::AlignVCenter,
                         QString::number(line + 1));
        painter.setPen(Qt::NoPen);
        const QList<LedCell> cells = cellsToShow(line);
        for (qsizetype i = 0; i < cells.size(); ++i) {
            // Without save and restore the translations would add up from cell to cell.
            painter.save();
            painter.translate(kMargin + kLabelWidth + i * kCellPitch, top);
            paintCell(painter, cells[i], lit);
            painter.restore();
        }
    }
}

#pragma once

#include "ledlayout.h"
#include "signmodel.h"

#include <QTimer>
#include <QWidget>

#include <array>

// Six lines of seven-segment LED digits on a dark board.
class LedPanel : public QWidget {
    Q_OBJECT
public:
    explicit LedPanel(QWidget* parent = nullptr);

    void show(const SignModel& model);
    // Brightness of the lit segments, 0..100 percent.
    void setBrightness(int percent);
    // All segments lit, then every digit walks through 0..9, then back.
    void startSelfTest();
    bool selfTestRunning() const { return m_selfTestStep >= 0; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QList<LedCell> cellsToShow(int line) const;
    void nextSelfTestStep();

    std::array<QList<LedCell>, kSignLines> m_lines;
    int m_brightness = 100;
    int m_selfTestStep = -1;
    QTimer m_selfTestTimer;
};

#pragma once

#include <QWidget>

class LedPanel;
class QCheckBox;
class QLabel;
class QPlainTextEdit;
class Station;

// The virtual sign's one window (a form of its own, not one of the console's): the
// LED board, the Sign ID, the brightness and a log of what came in on the line.
class SignWindow : public QWidget {
    Q_OBJECT
public:
    SignWindow(Station* station, const QString& lineText, QWidget* parent = nullptr);

    void log(const QString& text);

signals:
    // Each log line as the window shows it, time first.
    void logged(const QString& line);

private:
    void refresh();
    void selfTest();

    Station* m_station;
    LedPanel* m_panel;
    QLabel* m_brightness;
    QCheckBox* m_dark;
    QPlainTextEdit* m_log;
};

/*
 * Builds the window and keeps it in step with the station. The station's signals drive it: log
 * lines are stamped and appended, a change redraws, a self-test request starts the panel's test.
 * The photo sensor box leads to the same redraw, which reads the model afresh instead of tracking
 * what changed.
 */
#include "signwindow.h"

#include "ledpanel.h"
#include "station.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTime>
#include <QVBoxLayout>

namespace {

// The log view drops its oldest lines beyond this, so a long run does not grow without bound.
constexpr int kMaxLogLines = 2000;

QString levelText(int level)
{
    return QStringLiteral("level %1 (%2%)").arg(level).arg(dimPercent(level));
}

QString brightnessText(const DimSetting& dimming, bool dark)
{
    // With a fixed level the photo sensor has no say, so the state of the box is left out of the
    // text.
    if (dimming.mode == DimMode::Fixed)
        return QStringLiteral("Brightness: fixed, %1").arg(levelText(dimming.fixed));
    return QStringLiteral("Brightness: photo sensor, day %1, night %2; in use: %3")
        .arg(levelText(dimming.day), levelText(dimming.night),
             dark ? QStringLiteral("night") : QStringLiteral("day"));
}

// The other Sign IDs on the line, whose signs the window does not show.
QString alsoAnswersText(const QList<SignModel>& models)
{
    // Starts at 1 because the header already names the first model: IDs 1, 4, 7 give " (also
    // answers as 04, 07)".
    QStringList ids;
    for (qsizetype i = 1; i < models.size(); ++i)
        ids << QStringLiteral("%1").arg(models[i].id(), 2, 10, QLatin1Char('0'));
    return ids.isEmpty() ? QString() : QStringLiteral(" (also answers as %1)").arg(ids.join(", "));
}

} // namespace

// The widgets are made without a parent; the layout hands them to the window, which then deletes
// them. The station is only pointed to and has to outlive the window.
SignWindow::SignWindow(Station* station, const QString& lineText, QWidget* parent)
    : QWidget(parent), m_station(station), m_panel(new LedPanel), m_brightness(new QLabel),
      m_dark(new QCheckBox(QStringLiteral("Dark outside (photo sensor)"))), m_log(new QPlainTextEdit)
{
    setWindowTitle(QStringLiteral("Virtual Sign"));
    // Paths come from the user's settings directory: shown as plain text, so
    // that a "<" in one is never read as markup.
    auto* header = new QLabel(QStringLiteral("Sign ID %1%2    Line: %3")
                                  .arg(station->model().id(), 2, 10, QLatin1Char('0'))
                                  .arg(alsoAnswersText(station->models()), lineText));
    header->setTextFormat(Qt::PlainText);
    QFont bold = header->font();
    bold.setBold(true);
    header->setFont(bold);
    header->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_brightness->setTextFormat(Qt::PlainText);
    m_log->setReadOnly(true);
    m_log->setMaximumBlockCount(kMaxLogLines);
    m_log->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_log->setMinimumHeight(140);

    auto* brightnessRow = new QHBoxLayout;
    brightnessRow->addWidget(m_brightness, 1);
    brightnessRow->addWidget(m_dark);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(header);
    layout->addLayout(brightnessRow);
    layout->addWidget(m_panel, 3);
    layout->addWidget(m_log, 1);

    connect(station, &Station::logLine, this, &SignWindow::log);
    connect(station, &Station::changed, this, &SignWindow::refresh);
    connect(station, &Station::selfTestRequested, this, &SignWindow::selfTest);
    connect(m_dark, &QCheckBox::toggled, this, &SignWindow::refresh);
    // No signal has come yet, so the first state is drawn by hand.
    refresh();
}

void SignWindow::log(const QString& text)
{
    // The view and the listeners of logged() get the same stamped text, so a copy on standard
    // output matches the window.
    const QString line = QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz  ")) + text;
    m_log->appendPlainText(line);
    emit logged(line);
}

void SignWindow::refresh()
{
    const SignModel& model = m_station->model();
    const bool dark = m_dark->isChecked();
    m_brightness->setText(brightnessText(model.dimming(), dark));
    // The panel takes a percentage from dimPercent, the same conversion the label's text uses.
    m_panel->setBrightness(dimPercent(model.dimming().levelInUse(dark)));
    m_panel->show(model);
}

void SignWindow::selfTest()
{
    log(QStringLiteral("self test"));
    m_panel->startSelfTest();
}

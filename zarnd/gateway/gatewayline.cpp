// The gateway's hold on the sign line: taken before a burst of jobs, let go
// (quiet, a call hung up) once nothing has been asked for a while; with a
// dialled line, the call that a burst needs.

#include "gateway.h"

#include "dialedline.h"
#include "gatewaymetrics.h"
#include "serialclock.h"

void Gateway::setLineHolding(std::function<void()> take, std::function<void()> letGo)
{
    m_takeLine = std::move(take);
    m_letGoLine = std::move(letGo);
}

void Gateway::setTimerClock(SerialClock& clock)
{
    m_letGoTimer = clock.createTimer();
    m_watchTimer = clock.createTimer();
}

void Gateway::setDialedLine(DialedLine* line, QString number)
{
    m_dialedLine = line;
    m_dialNumber = std::move(number);
    if (m_dialedLine) {
        connect(m_dialedLine, &DialedLine::dialed, this, &Gateway::onDialed);
        connect(m_dialedLine, &DialedLine::hungUp, this, &Gateway::onHungUp);
    }
}

void Gateway::letGoIfIdle()
{
    if (!idle() || !m_lineHeld)
        return;
    m_letGoTimer->stop();
    if (m_call == Call::Up) {
        hangUp(); // the line is let go once the modem has answered
        return;
    }
    // A sign still answering a request that timed out would answer the next
    // program's: the line is handed over quiet, unless it keeps babbling.
    const qint64 owed = m_session.quietOwedMs();
    if (owed > 0 && m_stopReason.isEmpty() && m_quietWaits < kMostQuietWaits) {
        ++m_quietWaits;
        m_letGoTimer->start(int(owed), [this] { letGoIfIdle(); });
        return;
    }
    if (owed > 0)
        m_log(QStringLiteral("line: let go although it is not quiet: bytes keep coming"));
    releaseLine();
}

// Before every job, so that a port closed by a line fault is opened again.
bool Gateway::tryTakeLine(QString* error)
{
    if (m_takeLine) {
        try {
            m_takeLine();
        } catch (const std::exception& failure) {
            *error = QString::fromUtf8(failure.what());
            if (m_metrics)
                m_metrics->lineOpenFailed();
            return false;
        }
    }
    m_lineHeld = true;
    return true;
}

void Gateway::releaseLine()
{
    if (!m_lineHeld)
        return;
    m_lineHeld = false;
    m_quietWaits = 0;
    if (m_letGoLine)
        m_letGoLine();
}

// The job at the front fails with the cause, from the event loop: a line that
// stays unusable fails a long queue one job at a time, without recursion.
void Gateway::failFront(const QString& error)
{
    m_running = std::move(m_queue.front());
    m_queue.popFront();
    if (runsAsUnit(m_running->command)) {
        beginRun();
        m_running->run->fail(error); // every sign, without a job on the line
        QMetaObject::invokeMethod(this, &Gateway::finishRun, Qt::QueuedConnection);
        return;
    }
    JobOutcome outcome;
    outcome.id = m_running->request.signId;
    outcome.job = m_running->request.job;
    outcome.error = error;
    QMetaObject::invokeMethod(
        this, [this, outcome] { onFinished(outcome); }, Qt::QueuedConnection);
}

void Gateway::startDial()
{
    m_call = Call::Dialling;
    m_log(QStringLiteral("line: dialling %1").arg(m_dialNumber));
    try {
        m_dialedLine->dial(m_dialNumber);
    } catch (const std::exception& error) {
        QMetaObject::invokeMethod(
            this, [this, why = QString::fromUtf8(error.what())] { onDialed(false, why); },
            Qt::QueuedConnection);
    }
}

void Gateway::onDialed(bool connected, const QString& error)
{
    if (m_call != Call::Dialling)
        return;
    if (connected) {
        m_call = Call::Up;
        m_log(QStringLiteral("line: call stands"));
        startNext();
        return;
    }
    m_call = Call::Down;
    if (m_queue.empty() || !m_stopReason.isEmpty()) {
        startNext();
        return;
    }
    // The job that waited for the call fails with the dialler's cause; the next
    // one dials again.
    failFront(QStringLiteral("dialling failed: %1").arg(error));
}

// Runs the event loop through the modem's guard time and the hang-up command;
// commands that arrive meanwhile wait in the queue until the modem has
// answered: the call follows the modem's state, and a dial before then would
// go through the call that still stands.
void Gateway::hangUp()
{
    m_call = Call::HangingUp;
    m_log(QStringLiteral("line: hanging up"));
    try {
        m_dialedLine->startHangUp();
    } catch (const std::exception& error) {
        m_log(QStringLiteral("line: hang-up failed: %1").arg(QString::fromUtf8(error.what())));
        m_call = Call::Down;
        releaseLine();
        startNext();
    }
}

void Gateway::onHungUp(bool confirmed, const QString& error)
{
    if (m_call != Call::HangingUp)
        return;
    if (confirmed) {
        m_call = Call::Down;
        m_log(QStringLiteral("line: hung up"));
    } else {
        // Dialling now could go through a call that still stands: the next burst
        // uses the call as it is, and hangs up again afterwards.
        m_call = Call::Up;
        m_log(QStringLiteral("line: hang-up not confirmed: %1").arg(error));
    }
    if (m_queue.empty() || !m_stopReason.isEmpty())
        releaseLine();
    startNext();
}

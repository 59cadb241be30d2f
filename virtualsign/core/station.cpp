/*
 * Drives the sign from events. Received bytes reach the sign directly or through the modem, and
 * its reaction becomes signals and perhaps a reply. The reply waits in m_pendingAnswer until the
 * single-shot timer fires, and then goes out, through the modem if there is one.
 */
#include "station.h"

#include "line.h"

namespace {
constexpr int kModemPollMs = 50;
}

Station::Station(Line* line, const SignModel& model, int replyDelayMs,
                 const std::optional<QStringList>& modemScript, QObject* parent)
    : Station(line, QList<SignModel>{model}, replyDelayMs, modemScript, parent)
{ }

Station::Station(Line* line, const QList<SignModel>& models, int replyDelayMs,
                 const std::optional<QStringList>& modemScript, QObject* parent)
    : QObject(parent), m_line(line), m_sign(models)
{
    // Started before the modem is made, because the modem reads its time from this clock.
    m_clock.start();
    m_answerTimer.setSingleShot(true);
    m_answerTimer.setInterval(replyDelayMs);
    connect(&m_answerTimer, &QTimer::timeout, this, &Station::answer);
    connect(line, &Line::received, this, &Station::fromLine);
    connect(line, &Line::problem, this, &Station::logLine);
    if (modemScript) {
        m_modem.emplace(*modemScript, [this] { return m_clock.elapsed(); });
        // The modem can also put out events and bytes when nothing comes in from the line, so it
        // is polled.
        connect(&m_modemTimer, &QTimer::timeout, this, [this] { pass(m_modem->poll()); });
        m_modemTimer.start(kModemPollMs);
    }
}

void Station::fromLine(const QByteArray& bytes)
{
    if (m_modem)
        pass(m_modem->fromLine(bytes));
    else
        toSign(bytes);
}

void Station::pass(const HayesModem::Output& out)
{
    for (const QString& event : out.events)
        emit logLine(event);
    // The modem's own bytes go out before the sign sees its share.
    if (!out.toLine.isEmpty())
        m_line->write(out.toLine);
    if (!out.toSign.isEmpty())
        toSign(out.toSign);
}

void Station::toSign(const QByteArray& bytes)
{
    const SignReaction reaction = m_sign.feed(bytes);
    for (const QString& text : reaction.log)
        emit logLine(text);
    if (reaction.changed)
        emit changed();
    if (reaction.selfTest)
        emit selfTestRequested();
    if (!reaction.reply.isEmpty())
        holdAnswer(reaction.reply);
}

void Station::holdAnswer(const QByteArray& reply)
{
    // The running timer is what marks m_pendingAnswer as taken.
    if (m_answerTimer.isActive()) {
        emit logLine(QStringLiteral("answer dropped: the last one has not gone out yet"));
        return;
    }
    m_pendingAnswer = reply;
    m_answerTimer.start();
}

void Station::answer()
{
    // The modem is asked only now, after the delay, so an answer whose call has ended in the
    // meantime is dropped.
    const QByteArray bytes = m_modem ? m_modem->fromSign(m_pendingAnswer) : m_pendingAnswer;
    m_pendingAnswer.clear();
    if (bytes.isEmpty()) {
        emit logLine(QStringLiteral("answer dropped: no call stands"));
        return;
    }
    m_line->write(bytes);
    emit logLine(QStringLiteral("answered: %1").arg(escapeBytes(bytes)));
}

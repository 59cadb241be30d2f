#include "gateway.h"

#include "dialedline.h"
#include "displayformat.h"
#include "orderedjson.h"
#include "serialclock.h"
#include "textescape.h"
#include "valuefit.h"

#include <QJsonArray>

namespace {

using Op = SignCommand::Op;

QJsonArray textArray(const LineTexts& texts)
{
    QJsonArray array;
    for (const QString& text : texts)
        array.append(text);
    return array;
}

QString requestLabel(const std::optional<QString>& requestId)
{
    return requestId ? QStringLiteral(" (%1)").arg(*requestId) : QString();
}

QString signLabel(int signId)
{
    return signId < 0 ? QStringLiteral("sign ?")
                      : QStringLiteral("sign %1").arg(signId, 2, 10, QLatin1Char('0'));
}

SignJob jobFor(Op op)
{
    switch (op) {
    case Op::Send:
        return SignJob::sjSendValues;
    case Op::Fetch:
        return SignJob::sjUploadSystemData;
    case Op::Dim:
        return SignJob::sjSendDimming;
    case Op::Formats:
        return SignJob::sjDownloadFormats;
    case Op::SelfTest:
        return SignJob::sjStartSelfTest;
    }
    return SignJob::sjUploadSystemData;
}

} // namespace

Gateway::Gateway(CommandParser parser, SignSession& session, LineTexts defaultFormats, Publisher publish,
                 Logger log, QObject* parent)
    : QObject(parent), m_parser(std::move(parser)), m_session(session),
      m_defaultFormats(std::move(defaultFormats)), m_publish(std::move(publish)),
      // Request ids, ops, field names, topics and values come from publishers:
      // escaped, none of them can start a line of its own in the journal.
      m_log([sink = std::move(log)](const QString& line) { sink(TextEscape::text(line)); }),
      m_now([] { return QDateTime::currentDateTime(); }), m_letGoTimer(systemClock().createTimer())
{
    connect(&m_session, &SignSession::finished, this, &Gateway::onFinished);
}

Gateway::~Gateway() = default;

void Gateway::setLineHolding(std::function<void()> take, std::function<void()> letGo)
{
    m_takeLine = std::move(take);
    m_letGoLine = std::move(letGo);
}

void Gateway::setTimerClock(SerialClock& clock)
{
    m_letGoTimer = clock.createTimer();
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

bool Gateway::idle() const
{
    return m_queue.empty() && !m_running && m_call != Call::Dialling && m_call != Call::HangingUp;
}

void Gateway::take(const QString& topic, const QByteArray& payload)
{
    const ParsedCommand parsed = m_parser.parse(topic, payload);
    if (!parsed.command) {
        refuse(parsed.replyTopic, parsed.op, parsed.requestId, parsed.refusal);
        m_log(QStringLiteral("%1%2 refused: %3")
                  .arg(signLabel(parsed.signId), requestLabel(parsed.requestId), parsed.refusal));
        return;
    }
    const SignCommand& command = *parsed.command;
    QString refusal;
    std::optional<JobRequest> request = requestFor(command, formatsFor(command.signId), &refusal);
    if (!m_stopReason.isEmpty())
        refusal = m_stopReason;
    if (!m_stopReason.isEmpty() || !request) {
        refuse(parsed.replyTopic, parsed.op, parsed.requestId, refusal);
        m_log(QStringLiteral("%1%2 refused: %3")
                  .arg(signLabel(command.signId), requestLabel(command.requestId), refusal));
        return;
    }
    if (command.requestId && m_recent.seenBefore(command.signId, *command.requestId)) {
        m_log(QStringLiteral("%1 %2%3 already taken; not run again")
                  .arg(signLabel(command.signId), parsed.op, requestLabel(command.requestId)));
        return;
    }
    m_queue.push_back({command, *request});
    startNext();
}

void Gateway::abandonQueue(const QString& reason)
{
    m_stopReason = reason;
    for (const Queued& waiting : m_queue) {
        JobOutcome outcome;
        outcome.id = waiting.command.signId;
        outcome.job = waiting.request.job;
        outcome.error = reason;
        publishResult(waiting.command, outcome);
        m_log(QStringLiteral("%1 %2%3: failed: %4")
                  .arg(signLabel(waiting.command.signId), SignCommand::opName(waiting.command.op),
                       requestLabel(waiting.command.requestId), reason));
    }
    m_queue.clear();
    // Stopping: the line (and a call) is let go at once rather than after the delay.
    letGoIfIdle();
}

const LineTexts& Gateway::formatsFor(int signId) const
{
    const auto known = m_signFormats.find(signId);
    return known != m_signFormats.end() ? known->second : m_defaultFormats;
}

std::optional<JobRequest> Gateway::requestFor(const SignCommand& command, const LineTexts& formats,
                                              QString* refusal)
{
    JobRequest request;
    request.job = jobFor(command.op);
    request.signId = command.signId;
    request.verify = command.verify;
    switch (command.op) {
    case Op::Send:
        for (int line = 0; line < SignCommand::kLines; ++line) {
            if (!command.values[line])
                continue;
            const ValueFit::Result fitted = ValueFit::fit(line + 1, *command.values[line], formats[line]);
            if (!fitted.text) {
                *refusal = fitted.refusal;
                return std::nullopt;
            }
            request.values[line] = *fitted.text;
        }
        break;
    case Op::Dim:
        request.dimming = {command.dimFixed, command.dayLevel, command.nightLevel, command.fixedLevel};
        break;
    case Op::Formats:
        for (int line = 0; line < SignCommand::kLines; ++line) {
            const QString format = command.formats[line].value_or(formats[line]);
            try {
                CheckDisplayFormat(format);
            } catch (const EMaskError&) {
                *refusal =
                    QStringLiteral("format of line %1 \"%2\" is not a Display format (8, 9, 1, . and blanks)")
                        .arg(line + 1)
                        .arg(format);
                return std::nullopt;
            }
            // What the console's field would carry: the format through its edit
            // mask and back, so blanks drop out ("88 88" goes out as "8888").
            request.formats[line] = EditMaskToFormat(FormatToEditMask(format));
        }
        break;
    case Op::Fetch:
    case Op::SelfTest:
        break;
    }
    *refusal = SignSession::refusal(request);
    if (!refusal->isEmpty())
        return std::nullopt;
    return request;
}

void Gateway::startNext()
{
    if (m_running || m_call == Call::Dialling || m_call == Call::HangingUp)
        return;
    if (m_queue.empty()) {
        if (!m_stopReason.isEmpty())
            letGoIfIdle();
        else if (m_lineHeld)
            m_letGoTimer->start(m_letGoDelayMs, [this] { letGoIfIdle(); });
        if (idle())
            emit drained();
        return;
    }
    m_letGoTimer->stop();
    if (!holdLine())
        return;
    if (m_dialedLine && m_call == Call::Down) {
        startDial();
        return;
    }
    m_running = std::move(m_queue.front());
    m_queue.pop_front();
    m_session.start(m_running->request);
}

void Gateway::letGoIfIdle()
{
    if (!idle() || !m_lineHeld)
        return;
    m_letGoTimer->stop();
    if (m_call == Call::Up) {
        hangUp(); // the line is let go once the modem has confirmed it
        return;
    }
    releaseLine();
}

// Before every job, so that a port closed by a line fault is opened again.
bool Gateway::holdLine()
{
    if (!m_takeLine) {
        m_lineHeld = true;
        return true;
    }
    try {
        m_takeLine();
    } catch (const std::exception& error) {
        failFront(QString::fromUtf8(error.what()));
        return false;
    }
    m_lineHeld = true;
    return true;
}

void Gateway::releaseLine()
{
    if (!m_lineHeld)
        return;
    m_lineHeld = false;
    if (m_letGoLine)
        m_letGoLine();
}

// The job at the front fails with the cause, from the event loop: a line that
// stays unusable fails a long queue one job at a time, without recursion.
void Gateway::failFront(const QString& error)
{
    m_running = std::move(m_queue.front());
    m_queue.pop_front();
    JobOutcome outcome;
    outcome.id = m_running->command.signId;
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
    if (m_queue.empty()) {
        startNext();
        return;
    }
    // The job that waited for the call fails with the dialler's cause; the next
    // one dials again.
    failFront(QStringLiteral("dialling failed: %1").arg(error));
}

// Runs the event loop through the modem's guard time and the hang-up command;
// commands that arrive meanwhile wait in the queue until the modem has answered.
void Gateway::hangUp()
{
    m_call = Call::HangingUp;
    m_log(QStringLiteral("line: hanging up"));
    try {
        m_dialedLine->hangUp();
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
        m_log(QStringLiteral("line: hang-up not confirmed (%1); the call may still stand").arg(error));
    }
    if (m_queue.empty())
        releaseLine();
    startNext();
}

void Gateway::onFinished(const JobOutcome& outcome)
{
    if (!m_running)
        return;
    const Queued done = std::move(*m_running);
    m_running.reset();
    const SignCommand& command = done.command;
    if (outcome.ok && command.op == Op::Formats)
        m_signFormats[command.signId] = done.request.formats;
    if (outcome.systemData)
        m_signFormats[command.signId] = outcome.systemData->formats;
    publishResult(command, outcome);
    if (outcome.ok && (command.op == Op::Send || command.op == Op::Fetch))
        publishState(command, done.request, outcome);
    m_log(QStringLiteral("%1 %2%3: %4")
              .arg(signLabel(command.signId), SignCommand::opName(command.op),
                   requestLabel(command.requestId),
                   outcome.ok ? QStringLiteral("done") : QStringLiteral("failed: %1").arg(outcome.error)));
    startNext();
}

void Gateway::publishResult(const SignCommand& command, const JobOutcome& outcome)
{
    OrderedJson result;
    if (command.requestId)
        result.add("request_id", *command.requestId);
    result.add("op", SignCommand::opName(command.op)).add("ok", outcome.ok);
    if (!outcome.message.isEmpty())
        result.add("message", Protocol::fromLine(outcome.message));
    if (outcome.verified)
        result.add("verified", *outcome.verified);
    if (!outcome.differingLines.isEmpty()) {
        QJsonArray lines;
        for (int line : outcome.differingLines)
            lines.append(line);
        result.add("differing", lines);
    }
    if (command.op == Op::Fetch && outcome.ok && outcome.systemData)
        result.add("values", textArray(outcome.systemData->values))
            .add("formats", textArray(outcome.systemData->formats));
    result.add("time", timeText());
    if (!outcome.ok)
        result.add("error", outcome.error);
    m_publish(m_parser.resultTopic(command.signId), result.toJson(), false);
}

void Gateway::publishState(const SignCommand& command, const JobRequest& request, const JobOutcome& outcome)
{
    // A sent line shows the text that went out; a kept or fetched one what the
    // sign last reported. Either way as the sign keeps it (eight characters), so
    // a line reads the same after a send as after a fetch.
    LineTexts values;
    LineTexts formats = formatsFor(command.signId);
    for (int line = 0; line < SignCommand::kLines; ++line) {
        if (command.op == Op::Send && request.values[line])
            values[line] = *request.values[line];
        else if (outcome.systemData)
            values[line] = outcome.systemData->values[line];
        values[line] = SignSession::keptField(values[line]);
        formats[line] = SignSession::keptField(formats[line]);
    }
    OrderedJson state;
    state.add("values", textArray(values))
        .add("formats", textArray(formats))
        .add("time", timeText())
        .add("source", SignCommand::opName(command.op));
    m_publish(m_parser.stateTopic(command.signId), state.toJson(), true);
}

void Gateway::refuse(const QString& topic, const QString& op, const std::optional<QString>& requestId,
                     const QString& why)
{
    if (topic.isEmpty())
        return;
    OrderedJson result;
    if (requestId)
        result.add("request_id", *requestId);
    result.add("op", op.isEmpty() ? QJsonValue() : QJsonValue(op))
        .add("ok", false)
        .add("time", timeText())
        .add("error", why);
    m_publish(topic, result.toJson(), false);
}

QString Gateway::timeText() const
{
    const QDateTime now = m_now();
    return now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODate);
}

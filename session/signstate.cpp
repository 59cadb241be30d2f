/*
 * Applies the rules for one sign's desired and reported state, and turns that state into JSON and
 * back. wrote() merges a change into what is desired and readBack() takes in a reply or a miss;
 * neither touches the stored attention, which updateAttention() works out afresh through
 * attentionAt() and differences(). desiredJson() and reportedJson() give the published parts, and
 * toJson() builds on them for the form that fromJson() loads. While loading, a Reader notes the
 * first error, and a state is handed out only when there was none.
 */
#include "signstate.h"

#include <QJsonArray>

namespace {

struct AttentionName {
    Attention attention;
    const char* name;
};
// None has no entry: attentionName() then falls through to an empty text, which toJson() stores as
// null. A new Attention value needs a row here, or it would be saved as if it were None.
constexpr std::array<AttentionName, 4> kAttentionNames = {{
    {Attention::Unconfirmed, "unconfirmed"},
    {Attention::Differs, "differs"},
    {Attention::Unreachable, "unreachable"},
    {Attention::Stale, "stale"},
}};

// The conversion to a fixed offset makes the text carry that offset. A local time would otherwise
// be written without one, and would mean another instant when read in another time zone.
QString timeText(const QDateTime& time)
{
    return time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

QJsonValue timeJson(const std::optional<QDateTime>& time)
{
    return time ? QJsonValue(timeText(*time)) : QJsonValue();
}

// Empty becomes null, and Reader::text() turns null back into an empty text, so the round trip
// loses nothing.
QJsonValue textJson(const QString& text)
{
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

QJsonArray textsJson(const LineTexts& texts)
{
    QJsonArray array;
    for (const QString& text : texts)
        array.append(text);
    return array;
}

// Reads the parts of a kept state; each names what is wrong in *error.
class Reader {
public:
    // error must not be null and must be empty at the start, since an empty text is what failed()
    // takes for success.
    explicit Reader(QString* error) : m_error(error) { }

    bool failed() const { return !m_error->isEmpty(); }

    std::optional<QDateTime> time(const QJsonObject& object, const char* key, bool required)
    {
        const QJsonValue value = object.value(QLatin1String(key));
        // A missing key and an explicit null count as the same; only a required time makes them an
        // error.
        if (value.isNull() || value.isUndefined()) {
            if (required)
                fail(QStringLiteral("\"%1\" is missing").arg(QLatin1String(key)));
            return std::nullopt;
        }
        // A value that is no string gives an empty text here, which does not parse, so it is
        // refused with the same message as a malformed time.
        const QDateTime time = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
        if (!time.isValid())
            fail(QStringLiteral("\"%1\" must be an ISO 8601 time").arg(QLatin1String(key)));
        return time.isValid() ? std::optional(time) : std::nullopt;
    }

    // Six texts, or (where allowed) nulls.
    std::array<std::optional<QString>, kLineCount> lines(const QJsonObject& object, const char* key,
                                                         bool nullAllowed)
    {
        std::array<std::optional<QString>, kLineCount> lines;
        const QJsonArray array = object.value(QLatin1String(key)).toArray();
        // A missing key or a value that is no array arrives here as an empty array and is refused
        // by its size.
        if (array.size() != kLineCount) {
            fail(QStringLiteral("\"%1\" must be an array of six entries").arg(QLatin1String(key)));
            return lines;
        }
        for (int n = 0; n < kLineCount; ++n) {
            // The entry stays nullopt, so a line nobody has written stays distinct from one
            // written as an empty text.
            if (array[n].isNull() && nullAllowed)
                continue;
            if (!array[n].isString() || array[n].toString().size() > kMaxText) {
                fail(QStringLiteral("\"%1\" must hold texts of at most %2 characters%3")
                         .arg(QLatin1String(key))
                         .arg(kMaxText)
                         .arg(nullAllowed ? QStringLiteral(" or null") : QString()));
                // The entries after the bad one stay empty; the caller may go on with them because
                // fromJson() drops the whole state after a failure.
                return lines;
            }
            lines[n] = array[n].toString();
        }
        return lines;
    }

    // Returns the text even after refusing it, so the result counts only once failed() has been
    // checked.
    QString text(const QJsonObject& object, const char* key)
    {
        const QJsonValue value = object.value(QLatin1String(key));
        if (!value.isNull() && !value.isUndefined()
            && (!value.isString() || value.toString().size() > kMaxText))
            fail(QStringLiteral("\"%1\" must be a text of at most %2 characters or null")
                     .arg(QLatin1String(key))
                     .arg(kMaxText));
        return value.toString();
    }

    // Keeps the first reason. Parsing goes on after an error, and later complaints, often a result
    // of the first, do not replace it.
    void fail(const QString& why)
    {
        if (m_error->isEmpty())
            *m_error = why;
    }

private:
    static constexpr qsizetype kMaxText = 200;
    QString* m_error;
};

} // namespace

QString attentionName(Attention attention)
{
    for (const AttentionName& entry : kAttentionNames)
        if (entry.attention == attention)
            return QString::fromLatin1(entry.name);
    return {};
}

std::optional<Attention> attentionFromName(const QString& name)
{
    for (const AttentionName& entry : kAttentionNames)
        if (name == QLatin1String(entry.name))
            return entry.attention;
    return std::nullopt;
}

void SignState::wrote(const ReadBack::ExpectedLines& lines, const QString& requestId, const QString& by,
                      const QDateTime& now)
{
    DesiredState next = desired.value_or(DesiredState());
    for (int n = 0; n < kLineCount; ++n) {
        if (lines[n].value)
            next.lines[n].value = lines[n].value;
        if (lines[n].format)
            next.lines[n].format = lines[n].format;
    }
    next.version += 1;
    next.requestId = requestId;
    next.by = by;
    next.time = now;
    next.confirmedAt.reset();
    desired = next;
    // The reply still held is older than this write. Until a new one comes, differences() stays
    // empty and attentionAt() says Unconfirmed instead of Differs.
    reportedSinceWrite = false;
}

void SignState::readBack(const std::optional<Protocol::SystemData>& reply, const QDateTime& now)
{
    lastReadBack = now;
    if (!reply) {
        // A miss leaves the reported state and reportedSinceWrite alone, so a difference seen
        // earlier still stands until a reply clears it or the misses reach the limit.
        ++missedReadBacks;
        return;
    }
    missedReadBacks = 0;
    reported = ReportedState{*reply, now};
    // Must be set, along with reported, before differences() is called below, which reads both.
    reportedSinceWrite = true;
    if (!differences().isEmpty())
        return;
    lastConfirmed = now;
    // confirmedAt keeps the first read-back that showed this version, while lastConfirmed moves on
    // with each matching reply. wrote() clears confirmedAt for the next version.
    if (desired && !desired->confirmedAt)
        desired->confirmedAt = now;
}

// An empty list can also mean that there is nothing to compare yet. A caller that needs proof of a
// match has to look at desired, reported and reportedSinceWrite too.
QList<ReadBack::Mismatch> SignState::differences() const
{
    if (!desired || !reported || !reportedSinceWrite)
        return {};
    return ReadBack::mismatches(desired->lines, reported->shown);
}

// The first rule that applies wins, so the order is the priority. After a differing reply, one or
// two misses still give Differs; the third gives Unreachable, until a reply sets the count back to
// 0.
Attention SignState::attentionAt(const QDateTime& now, qint64 watchPeriodMs) const
{
    if (missedReadBacks >= kMissesUnreachable)
        return Attention::Unreachable;
    if (!differences().isEmpty())
        return Attention::Differs;
    if (desired && !reportedSinceWrite)
        return Attention::Unconfirmed;
    // A sign that has not replied yet is measured from the start of watching, so a newly watched
    // one is not stale at once. With a period of 60000 ms it turns stale after more than 180000
    // ms; at exactly 180000 it is not.
    const QDateTime heardSince = reported ? std::max(reported->time, watchedSince) : watchedSince;
    if (watchPeriodMs > 0 && heardSince.isValid() && heardSince.msecsTo(now) > kPeriodsStale * watchPeriodMs)
        return Attention::Stale;
    return Attention::None;
}

// An unchanged result leaves attentionSince alone, so it tells how long the present attention has
// lasted however often this is called.
bool SignState::updateAttention(const QDateTime& now, qint64 watchPeriodMs)
{
    const Attention current = attentionAt(now, watchPeriodMs);
    if (current == attention)
        return false;
    attention = current;
    attentionSince = now;
    return true;
}

namespace {

// Each line's value and format: as written for the memory, as the sign keeps
// them (eight characters) for the state topic; null where nothing is desired.
QJsonObject desiredLinesJson(const DesiredState& desired, bool kept)
{
    QJsonArray values;
    QJsonArray formats;
    // An empty text stays a string here, unlike in textJson(): it is a desired value, and null is
    // kept for lines without one.
    const auto text = [kept](const std::optional<QString>& text) {
        return text ? QJsonValue(kept ? ReadBack::keptField(*text) : *text) : QJsonValue();
    };
    for (const ReadBack::Expected& line : desired.lines) {
        values.append(text(line.value));
        formats.append(text(line.format));
    }
    return {{"values", values}, {"formats", formats}};
}

} // namespace

QJsonValue SignState::desiredJson() const
{
    if (!desired)
        return QJsonValue::Null;
    const QJsonObject lines = desiredLinesJson(*desired, true);
    return QJsonObject{{"values", lines["values"]},   {"formats", lines["formats"]},
                       {"version", desired->version}, {"request_id", textJson(desired->requestId)},
                       {"by", textJson(desired->by)}, {"time", timeText(desired->time)}};
}

QJsonValue SignState::reportedJson() const
{
    if (!reported)
        return QJsonValue::Null;
    return QJsonObject{{"values", textsJson(reported->shown.values)},
                       {"formats", textsJson(reported->shown.formats)},
                       {"time", timeText(reported->time)}};
}

// Starts from the published form, then puts back the texts exactly as written in place of their
// eight-character form and adds confirmed_at, which the topic does not carry. Without the
// replacement, a restart would alter the desired texts and the state would no longer equal the one
// saved.
QJsonObject SignState::toJson() const
{
    QJsonValue desiredValue = desiredJson();
    if (desired) {
        QJsonObject object = desiredValue.toObject();
        const QJsonObject written = desiredLinesJson(*desired, false);
        object.insert("values", written["values"]);
        object.insert("formats", written["formats"]);
        object.insert("confirmed_at", timeJson(desired->confirmedAt));
        desiredValue = object;
    }
    return QJsonObject{
        {"desired", desiredValue},
        {"reported", reportedJson()},
        {"reported_since_write", reportedSinceWrite},
        {"watched_since", timeJson(watchedSince.isValid() ? std::optional(watchedSince) : std::nullopt)},
        {"last_read_back", timeJson(lastReadBack)},
        {"missed_read_backs", missedReadBacks},
        {"last_confirmed", timeJson(lastConfirmed)},
        {"last_heal", timeJson(lastHeal)},
        {"attention", textJson(attentionName(attention))},
        {"attention_since", timeJson(attentionSince)},
        {"source", textJson(source)},
        {"source_time", timeJson(sourceTime)}};
}

// Reads every part even after an error and decides once at the end. error must not be null; it is
// cleared first, so an old message cannot make a good state fail.
std::optional<SignState> SignState::fromJson(const QJsonObject& json, QString* error)
{
    error->clear();
    Reader read(error);
    SignState state;
    if (const QJsonValue value = json.value("desired"); value.isObject()) {
        const QJsonObject object = value.toObject();
        DesiredState desired;
        const auto values = read.lines(object, "values", true);
        const auto formats = read.lines(object, "formats", true);
        for (int n = 0; n < kLineCount; ++n)
            desired.lines[n] = {values[n], formats[n]};
        const QJsonValue version = object.value("version");
        // The comparison with the truncated number refuses fractions: 2.5 becomes 2 and differs. 0
        // is refused because the first write already gives version 1.
        if (!version.isDouble() || version.toDouble() < 1 || version.toDouble() != qint64(version.toDouble()))
            read.fail(QStringLiteral("\"version\" must be a whole number from 1"));
        desired.version = qint64(version.toDouble());
        desired.requestId = read.text(object, "request_id");
        desired.by = read.text(object, "by");
        desired.time = read.time(object, "time", true).value_or(QDateTime());
        desired.confirmedAt = read.time(object, "confirmed_at", false);
        state.desired = desired;
    } else if (!value.isNull() && !value.isUndefined()) {
        read.fail(QStringLiteral("\"desired\" must be an object or null"));
    }
    if (const QJsonValue value = json.value("reported"); value.isObject()) {
        const QJsonObject object = value.toObject();
        ReportedState reported;
        // Nulls are refused here, since a sign's reply has all six lines. The value_or() below
        // therefore fills in only for lists that were already refused.
        const auto values = read.lines(object, "values", false);
        const auto formats = read.lines(object, "formats", false);
        for (int n = 0; n < kLineCount; ++n) {
            reported.shown.values[n] = values[n].value_or(QString());
            reported.shown.formats[n] = formats[n].value_or(QString());
        }
        reported.time = read.time(object, "time", true).value_or(QDateTime());
        state.reported = reported;
    } else if (!value.isNull() && !value.isUndefined()) {
        read.fail(QStringLiteral("\"reported\" must be an object or null"));
    }
    // Without the flag the reply counts as older than the write, so a desired state loads as
    // unconfirmed until the next read-back.
    state.reportedSinceWrite = json.value("reported_since_write").toBool(false);
    state.watchedSince = read.time(json, "watched_since", false).value_or(QDateTime());
    state.lastReadBack = read.time(json, "last_read_back", false);
    const QJsonValue missed = json.value("missed_read_backs");
    // A missing count means 0, but an explicit null is refused. The upper bound keeps the number
    // within an int.
    if (!missed.isUndefined() && (!missed.isDouble() || missed.toDouble() < 0 || missed.toDouble() > 1e9))
        read.fail(QStringLiteral("\"missed_read_backs\" must be a count"));
    state.missedReadBacks = missed.toInt();
    state.lastConfirmed = read.time(json, "last_confirmed", false);
    state.lastHeal = read.time(json, "last_heal", false);
    const QString attention = read.text(json, "attention");
    // Empty covers null and a missing key, and leaves None. An unknown name is refused and not
    // quietly taken for None.
    if (!attention.isEmpty()) {
        if (const std::optional<Attention> known = attentionFromName(attention))
            state.attention = *known;
        else
            read.fail(
                QStringLiteral("\"attention\" must be unconfirmed, differs, unreachable, stale or null"));
    }
    state.attentionSince = read.time(json, "attention_since", false);
    state.source = read.text(json, "source");
    state.sourceTime = read.time(json, "source_time", false);
    if (read.failed())
        return std::nullopt;
    return state;
}

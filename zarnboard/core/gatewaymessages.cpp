/*
 * Sorts the topics gateways publish on and checks the payloads that come with them.
 * GatewayTopic::parse() splits a topic into site, kind and sign. For the payloads, parseObject()
 * turns bytes into an object, resultFields() picks the known fields out of an object already
 * parsed, and pendingList() does its own parsing and rebuilds each entry. No state is kept between
 * calls. A nullopt means the input was refused, and the payload functions that take a refusal
 * pointer leave the reason there.
 */
#include "gatewaymessages.h"

#include <QJsonDocument>
#include <QStringList>

#include <algorithm>

namespace GatewayMessages {

namespace {

constexpr qsizetype kMaxPending = 200;

} // namespace

int signIdOf(const QString& text)
{
    // Two digits at most keep the number within 0 to 99: "42" gives 42, while "100" gives -1.
    if (text.isEmpty() || text.size() > 2)
        return -1;
    // Compares with ASCII digits because toInt() alone would also take a sign, as in "+5".
    for (QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return -1;
    return text.toInt();
}

std::optional<QJsonObject> parseObject(const QByteArray& payload, QString* refusal)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(payload, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        *refusal = QStringLiteral("not a JSON object");
        return std::nullopt;
    }
    return document.object();
}

// Six line texts (a text or null each) from an array of at most six; nullopt
// when anything else is in it.
std::optional<QJsonArray> lineTexts(const QJsonValue& value, qsizetype maxLength, bool nullAllowed)
{
    if (!value.isArray() || value.toArray().size() > kLines)
        return std::nullopt;
    QJsonArray lines = value.toArray();
    for (const QJsonValue& line : lines) {
        const bool text = line.isString() && line.toString().size() <= maxLength;
        // Catches an undefined or mistyped line, a text over maxLength, and a null where the
        // caller does not allow one.
        if (!text && !(nullAllowed && line.isNull()))
            return std::nullopt;
    }
    // The filling is null even when nullAllowed is false, which governs only the lines given. An
    // empty array is accepted and becomes six nulls.
    while (lines.size() < kLines)
        lines.append(QJsonValue::Null);
    return lines;
}

bool shortText(const QJsonValue& value)
{
    // A missing field is undefined and so fails, which lets callers test presence and form in one
    // call. An empty text passes.
    return value.isString() && value.toString().size() <= kMaxTextLength;
}

namespace {

// The fields of a result the board passes on, each with the type it must have.
enum class Type { Text, Bool, Lines, Texts, Numbers, Objects };
// One row of the table below, which resultFields() walks. A new Type needs its own case in
// hasType(), or its fields are refused.
struct ResultField {
    const char* name;
    Type type;
};
// "forced" lists the guards a forced send went past, "notes" what the
// gateway's plan let through and why. A price set's result adds "name",
// "refused" and "signs", each sign's outcome in the set's order.
constexpr ResultField kResultFields[] = {
    {"request_id", Type::Text}, {"op", Type::Text},           {"ok", Type::Bool},
    {"scheduled", Type::Bool},  {"at", Type::Text},           {"message", Type::Text},
    {"verified", Type::Bool},   {"differing", Type::Numbers}, {"time", Type::Text},
    {"error", Type::Text},      {"values", Type::Lines},      {"formats", Type::Lines},
    {"forced", Type::Texts},    {"notes", Type::Texts},       {"name", Type::Text},
    {"refused", Type::Bool},    {"signs", Type::Objects},     {"dry_run", Type::Bool},
    {"found", Type::Numbers},
};

bool hasType(const QJsonValue& value, Type type)
{
    switch (type) {
    case Type::Text:
        return shortText(value);
    case Type::Bool:
        return value.isBool();
    case Type::Lines:
        return lineTexts(value, kMaxLineText, true).has_value();
    case Type::Texts: {
        const QJsonArray items = value.toArray();
        // The isArray() test is needed because a value of another type gives an empty array, for
        // which all_of is true. The array is held in a variable so that begin and end belong to
        // the same one.
        return value.isArray() && std::all_of(items.begin(), items.end(), shortText);
    }
    case Type::Numbers:
        for (const QJsonValue& n : value.toArray())
            if (!n.isDouble())
                return false;
        // Decides for empty lists and for values that are no list, both of which pass the loop
        // untouched.
        return value.isArray();
    case Type::Objects: {
        const QJsonArray items = value.toArray();
        return value.isArray() && std::all_of(items.begin(), items.end(), [](const QJsonValue& item) {
                   return item.isObject();
               });
    }
    }
    return false;
}

std::optional<QJsonObject> pendingEntry(const QJsonValue& value)
{
    const QJsonObject given = value.toObject();
    // These two are compulsory; without either the entry is refused.
    if (!value.isObject() || !shortText(given.value("request_id")) || !shortText(given.value("at")))
        return std::nullopt;
    // Copies only known fields, so extra ones are dropped. An entry whose op is missing or not a
    // short text is taken for a send.
    QJsonObject entry{{"request_id", given.value("request_id")},
                      {"at", given.value("at")},
                      {"op", shortText(given.value("op")) ? given.value("op") : QJsonValue("send")}};
    // Optional, and an unfit name is left out without refusing the entry.
    if (shortText(given.value("name"))) // a price set's
        entry.insert("name", given.value("name"));
    // Values may be absent, but if present they must be well formed, or the whole entry is
    // refused. They are stored padded to six lines.
    if (given.contains("values")) {
        const std::optional<QJsonArray> values = lineTexts(given.value("values"), kMaxLineText, true);
        if (!values)
            return std::nullopt;
        entry.insert("values", *values);
    }
    return entry;
}

} // namespace

std::optional<QJsonObject> resultFields(const QJsonObject& given, QString* refusal)
{
    if (!given.value("ok").isBool()) {
        *refusal = QStringLiteral("a result without \"ok\"");
        return std::nullopt;
    }
    QJsonObject kept;
    // Goes by the table and not by the message, so fields the table does not list are dropped
    // without a refusal.
    for (const ResultField& field : kResultFields) {
        const QJsonValue value = given.value(QLatin1String(field.name));
        // Null is let through as absent for "op" alone. In any other field, such as "verified", it
        // is refused as the wrong type.
        if (value.isUndefined() || (value.isNull() && QLatin1String(field.name) == QLatin1String("op")))
            continue;
        if (!hasType(value, field.type)) {
            *refusal = QStringLiteral("result field \"%1\" has the wrong type").arg(field.name);
            return std::nullopt;
        }
        // Kept as it came: a shorter list of lines is not padded here, unlike in pendingEntry().
        kept.insert(QLatin1String(field.name), value);
    }
    return kept;
}

std::optional<QJsonArray> pendingList(const QByteArray& payload, QString* refusal)
{
    QJsonArray pending;
    // Has to come before parseObject(), which would refuse an empty payload as no JSON object.
    if (payload.isEmpty())
        return pending;
    const std::optional<QJsonObject> given = parseObject(payload, refusal);
    if (!given)
        return std::nullopt;
    const QJsonValue list = given->value("pending");
    if (!list.isArray() || list.toArray().size() > kMaxPending) {
        *refusal = QStringLiteral("a schedule without a \"pending\" list");
        return std::nullopt;
    }
    for (const QJsonValue& value : list.toArray()) {
        const std::optional<QJsonObject> entry = pendingEntry(value);
        // One bad entry refuses the whole list, so the caller never gets a shortened schedule.
        if (!entry) {
            *refusal = QStringLiteral("a pending command without request_id and at");
            return std::nullopt;
        }
        pending.append(*entry);
    }
    return pending;
}

} // namespace GatewayMessages

std::optional<GatewayTopic> GatewayTopic::parse(const QString& topic)
{
    const QStringList parts = topic.split(QLatin1Char('/'));
    if (parts.size() < 3 || parts[0] != QLatin1String("balo") || parts[1].isEmpty()
        || parts[1].size() > kMaxSiteLength)
        return std::nullopt;
    GatewayTopic parsed;
    parsed.site = parts[1];
    // The defaults of GatewayTopic already say status and site level, so nothing more is set.
    if (parts.size() == 3 && parts[2] == QLatin1String("status"))
        return parsed;
    const QString last = parts.last();
    if (last == QLatin1String("state"))
        parsed.kind = Kind::State;
    else if (last == QLatin1String("result"))
        parsed.kind = Kind::Result;
    else if (last == QLatin1String("schedule"))
        parsed.kind = Kind::Schedule;
    else
        return std::nullopt;
    // A price set has a result and a schedule but no state; that topic goes on and is refused
    // below. The sign stays kSiteLevel.
    if (parts.size() == 4 && parts[2] == QLatin1String("priceset") && parsed.kind != Kind::State)
        return parsed;
    // balo/north/sign/12/state has five parts, and the fourth gives sign 12. Any other shape, such
    // as balo/north/result, gets -1.
    parsed.sign =
        parts.size() == 5 && parts[2] == QLatin1String("sign") ? GatewayMessages::signIdOf(parts[3]) : -1;
    // A failed Sign ID and kSiteLevel are both -1, so the site's own topics must have returned
    // before this test.
    if (parsed.sign < 0)
        return std::nullopt;
    return parsed;
}

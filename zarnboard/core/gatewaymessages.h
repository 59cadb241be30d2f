#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

// What a gateway publishes under balo/<site>/, as the board reads it: for the
// sign-state store and the history alike. Everything read from the broker is
// outside input, so each field is checked for its form; a message that does
// not have it is refused in words.
struct GatewayTopic {
    // The history stores these numbers: never renumber them.
    enum class Kind : int { State = 1, Result = 2, Status = 3, Schedule = 4 };
    static constexpr qsizetype kMaxSiteLength = 100;
    static constexpr int kSiteLevel = -1; // the sign of a site's own topics

    QString site;
    Kind kind = Kind::Status;
    int sign = kSiteLevel;

    // balo/<site>/status, balo/<site>/priceset/result and .../schedule (the
    // site's own), balo/<site>/sign/<id>/state, .../result and .../schedule;
    // nullopt for any other topic.
    static std::optional<GatewayTopic> parse(const QString& topic);
};

namespace GatewayMessages {

constexpr qsizetype kMaxTextLength = 2000;
constexpr qsizetype kMaxLineText = 64;
constexpr int kLines = 6;

// A Sign ID as a gateway writes it in a topic or a status: 0 to 99 in
// decimal; -1 for anything else.
int signIdOf(const QString& text);
// A JSON object, or nullopt with "not a JSON object".
std::optional<QJsonObject> parseObject(const QByteArray& payload, QString* refusal);
// A text of at most kMaxTextLength characters.
bool shortText(const QJsonValue& value);
// Six line texts (a text or null each) from an array of at most six; nullopt
// when anything else is in it.
std::optional<QJsonArray> lineTexts(const QJsonValue& value, qsizetype maxLength, bool nullAllowed);
// The fields of a result the board passes on, each of the type it must have;
// nullopt for a result without "ok" or with a field of the wrong type.
std::optional<QJsonObject> resultFields(const QJsonObject& given, QString* refusal);
// A retained list of pending commands ({"pending":[...]}), each entry checked;
// an empty payload (cleared) is an empty list.
std::optional<QJsonArray> pendingList(const QByteArray& payload, QString* refusal);

} // namespace GatewayMessages

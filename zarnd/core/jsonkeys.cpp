/*
 * Finds a repeated key in one pass over the raw text, with a stack of open containers that each
 * hold their own keys; nested objects may therefore reuse a key of the outer one. It checks no
 * syntax and relies on the text having parsed before.
 */
#include "jsonkeys.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <vector>

namespace JsonKeys {

namespace {

// A string token as written (quotes included), decoded.
QString decoded(const QByteArray& token)
{
    if (!token.contains('\\'))
        return QString::fromUtf8(token.mid(1, token.size() - 2));
    return QJsonDocument::fromJson('[' + token + ']').array().first().toString();
}

// An open container: an object's keys so far, or an array (no keys).
struct Open {
    bool object = false;
    // True from '{' or ',' until the key is read, so strings that are values are not compared.
    bool expectingKey = false;
    QSet<QString> keys;
};

} // namespace

std::optional<QString> repeated(const QByteArray& json)
{
    std::vector<Open> open;
    for (qsizetype i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '{' || c == '[') {
            open.push_back({c == '{', c == '{', {}});
        } else if (c == '}' || c == ']') {
            open.pop_back();
        } else if (c == ',' && !open.empty() && open.back().object) {
            open.back().expectingKey = true;
        } else if (c == '"') {
            const qsizetype start = i;
            // An escaped character is stepped over, so \" does not end the string, and brackets or
            // commas inside it never reach the outer loop.
            for (++i; json[i] != '"'; ++i)
                if (json[i] == '\\')
                    ++i;
            if (open.empty() || !open.back().expectingKey)
                continue;
            open.back().expectingKey = false;
            const QString key = decoded(json.mid(start, i - start + 1));
            if (open.back().keys.contains(key))
                return key;
            open.back().keys.insert(key);
        }
    }
    return std::nullopt;
}

} // namespace JsonKeys

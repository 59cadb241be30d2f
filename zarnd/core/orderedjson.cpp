#include "orderedjson.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

// One value in compact JSON: wrapped in an array for QJsonDocument, which
// writes only arrays and objects, and unwrapped again.
QByteArray valueText(const QJsonValue& value)
{
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return wrapped.mid(1, wrapped.size() - 2);
}

} // namespace

QByteArray OrderedJson::toJson() const
{
    QByteArray text = "{";
    for (const auto& [key, value] : m_fields) {
        if (text.size() > 1)
            text += ',';
        text += valueText(key) + ':' + valueText(value);
    }
    return text + '}';
}

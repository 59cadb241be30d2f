#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include <utility>
#include <vector>

// A JSON object written with its keys in the order they were added, so that
// results read as people expect them ("request_id" first, "error" last);
// QJsonObject would sort them.
class OrderedJson {
public:
    OrderedJson& add(const QString& key, const QJsonValue& value)
    {
        m_fields.emplace_back(key, value);
        return *this;
    }
    QByteArray toJson() const;

private:
    std::vector<std::pair<QString, QJsonValue>> m_fields;
};

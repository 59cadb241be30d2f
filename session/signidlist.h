#pragma once

#include <QList>
#include <QString>

// Sign ID lists as people type them: "5", "1,4,7-9". IDs 0..99, kept in the
// order given (a range counts up), duplicates dropped after their first place.
namespace SignIdList {

struct Result {
    QList<int> ids;  // empty when refused
    QString refusal; // one line naming the bad item ("--id 7-3" ranges must count up)
};

Result parse(const QString& text);

} // namespace SignIdList

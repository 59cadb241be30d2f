#pragma once

#include "historystore.h"

#include <QJsonArray>
#include <QJsonObject>

// What the history's rows mean to a reader: a state as the page draws it, the
// changes an inspector exports (one row per line that changed), and those
// changes as CSV. Plain functions over rows from HistoryStore.
//
// A state is read in the gateway's form: what the sign keeps ("values" and
// "formats"), and where the gateway says so, what it last read back
// ("reported") and what was last written through it ("desired", with who asked,
// the request_id and the time), and the attention it gives the sign.
namespace HistoryReport {

constexpr int kLines = 6;

// A state row as the page takes it: time, values and formats shown, desired
// (or null), attention, and "differs": the lines where shown and desired part.
QJsonObject stateJson(const HistoryStore::Row& row);
// A result row: the gateway's result with site, id and when it was received.
QJsonObject resultJson(const HistoryStore::Row& row);

struct Change {
    qint64 time = 0;
    QString site;
    int sign = 0;
    int line = 0; // 1 to 6
    QString shown;
    QString format;
    QString desired;
    QString by;
    QString requestId;
    QString priceSet;
    QString confirmedAt;
    QString audit;
};

// One sign's changes: `before` is the state in effect when the period began
// (nothing: none known), `states` its states in the period, oldest first;
// `results` the results around it, which say the price set, when the change
// was confirmed and the audit head.
QList<Change> changes(const std::optional<HistoryStore::Row>& before, const HistoryStore::Rows& states,
                      const HistoryStore::Rows& results);
QJsonObject changeJson(const Change& change);
// With a header line; CRLF line ends (RFC 4180). A text field that a
// spreadsheet would take as a formula (= + - @ at its start) is kept as text.
QByteArray csv(const QList<Change>& changes);

} // namespace HistoryReport

#pragma once

#include "httpreply.h"

#include <QList>
#include <QString>
#include <QUrlQuery>

#include <optional>
#include <set>

class HistoryStore;

// The answers of GET /api/history…, made from the store on the reader's thread:
//   /api/history?site=&id=&from=&to=&offset=&limit=   the changes, JSON, paged
//   /api/history.csv?site=&id=&from=&to=              the same changes, CSV
//   /api/history/sign?site=&id=&from=&to=             a sign's states and results, for its chart
//   /api/history/asof?at=[&site=]                     every sign (of a site) as it stood then
// Times are RFC 3339 with an offset; from defaults to the start, to and at to now.
namespace HistoryApi {

constexpr int kDefaultLimit = 500;
constexpr int kMaxLimit = 5000;
constexpr int kMaxStates = 100000; // per sign and question: a question larger than that is cut, and says so
constexpr int kChartResults = 200;

enum class Route { Changes, Csv, Sign, AsOf };

struct Query {
    Route route = Route::Changes;
    QString site; // empty: every site (as of only)
    int id = -1;  // -1: every sign of the site
    qint64 from = 0;
    qint64 to = 0;
    qint64 at = 0;
    int offset = 0;
    int limit = kDefaultLimit;
    QList<int> ids; // the signs of the site the user may read (set by the caller for a whole site)
    std::set<std::pair<QString, int>> readable; // as of a whole chain: what the user may read
};

std::optional<Route> routeOf(const QString& path);
// The query checked; nothing, with *refusal (a 400 or 404), when it is wrong.
std::optional<Query> parse(Route route, const QUrlQuery& query, qint64 now, HttpReply* refusal);

HttpReply answer(HistoryStore& store, const Query& query);

} // namespace HistoryApi

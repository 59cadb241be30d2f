/*
 * Answers questions about the signs' history over HTTP, from the URL to the finished reply.
 * routeOf picks the route, parse turns the parameters into a checked Query, and answer runs it
 * against the store. Between the last two the caller must fill in what parse leaves empty: `ids`
 * for the changes and the CSV, `readable` for the as-of route; left empty, they yield no rows. Bad
 * input ends in parse with a 400, a failing store in a 503.
 */
#include "historyapi.h"

#include "historyreport.h"
#include "historystore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <algorithm>
#include <future>
#include <vector>

namespace {

using Kind = HistoryEvent::Kind;

constexpr qsizetype kAsOfThreads = 4;

HttpReply storeFailed(const QString& error)
{
    return HttpReply::error(503, QStringLiteral("the history store cannot answer: %1").arg(error));
}

std::optional<qint64> timeParameter(const QUrlQuery& query, const char* name, qint64 fallback, HttpReply* refusal)
{
    // FullyDecoded is needed for the offset's plus sign: sent as %2B01:00 it would otherwise stay
    // encoded and not read as a time.
    const QString text = query.queryItemValue(QLatin1String(name), QUrl::FullyDecoded);
    if (text.isEmpty())
        return fallback;
    const std::optional<qint64> time = historyTimeOf(text);
    if (!time)
        *refusal = HttpReply::error(
            400, QStringLiteral("%1 is a time with its offset, such as 2027-01-04T06:00:00+01:00").arg(name));
    return time;
}

// The fallback is not held to the range. Thus id has the fallback -1 with the range 0 to 99: a
// missing or empty id gives -1, while a written id=-1 is refused.
std::optional<int> numberParameter(const QUrlQuery& query, const char* name, int fallback, int low, int high,
                                   HttpReply* refusal)
{
    const QString text = query.queryItemValue(QLatin1String(name));
    if (text.isEmpty())
        return fallback;
    bool ok = false;
    const int number = text.toInt(&ok);
    if (ok && number >= low && number <= high)
        return number;
    *refusal = HttpReply::error(400, QStringLiteral("%1 is a whole number from %2 to %3").arg(name).arg(low).arg(high));
    return std::nullopt;
}

QByteArray compact(const QJsonValue& value)
{
    return value.isObject() ? QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact)
                            : QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
}

HttpReply jsonReply(const QJsonObject& object)
{
    return HttpReply{200, "application/json", compact(object), {}};
}

// The state each sign of the site showed just before `time`.
std::optional<std::map<int, HistoryStore::Row>> statesBefore(HistoryStore& store, const QString& site, qint64 time,
                                                             QString* error)
{
    // One millisecond earlier, so that a state from `time` itself belongs to the period and is not
    // also taken as what came before.
    const std::optional<HistoryStore::Rows> rows = store.asOf(Kind::State, time - 1, site, error);
    if (!rows)
        return std::nullopt;
    std::map<int, HistoryStore::Row> before;
    // Keyed by sign alone, so `site` must name a single site.
    for (const HistoryStore::Row& row : *rows)
        before[row.sign] = row;
    return before;
}

// Results that name a change's price set and confirmation: those of the
// period, and of a day either side (a change is confirmed after it is written).
constexpr qint64 kResultMarginMs = 24LL * 3600 * 1000;

// Builds the rows for both the JSON page and the CSV. Each sign's changes are derived from its
// state before the period, its states within it and the results around it, then merged by time.
HttpReply changes(HistoryStore& store, const HistoryApi::Query& query)
{
    QString error;
    const std::optional<std::map<int, HistoryStore::Row>> before = statesBefore(store, query.site, query.from, &error);
    // The results asked for with sign -1 are fetched once and added to each sign's own below. If
    // `before` failed, the store is not asked again and `error` keeps the first cause.
    const std::optional<HistoryStore::Rows> setResults =
        before ? store.events(query.site, -1, {Kind::Result}, query.from - kResultMarginMs, query.to + kResultMarginMs,
                              HistoryApi::kMaxStates, &error)
               : std::nullopt;
    if (!setResults)
        return storeFailed(error);
    QList<HistoryReport::Change> rows;
    bool cut = false;
    for (int id : query.ids) {
        const auto states = store.events(query.site, id, {Kind::State}, query.from, query.to, HistoryApi::kMaxStates, &error);
        auto results = store.events(query.site, id, {Kind::Result}, query.from - kResultMarginMs,
                                    query.to + kResultMarginMs, HistoryApi::kMaxStates, &error);
        if (!states || !results)
            return storeFailed(error);
        // A sign that reaches the limit of 100000 states is reported as cut, even if it had
        // exactly that many.
        cut = cut || states->size() >= HistoryApi::kMaxStates;
        *results += *setResults;
        const auto found = before->find(id);
        rows += HistoryReport::changes(found == before->end() ? std::nullopt : std::optional(found->second), *states,
                                       *results);
    }
    // Stable, so that changes with equal times stay in the order of query.ids.
    std::stable_sort(rows.begin(), rows.end(), [](const HistoryReport::Change& a, const HistoryReport::Change& b) {
        return a.time < b.time;
    });
    if (query.route == HistoryApi::Route::Csv) {
        static const QRegularExpression kUnsafe(QStringLiteral("[^A-Za-z0-9_.-]"));
        // Quotes, spaces or letters beyond Latin-1 in a site's name could spoil the header. Site
        // "Köln 3" with id 7 becomes history-K_ln_3-7.csv.
        QString name = QStringLiteral("history-%1").arg(QString(query.site).replace(kUnsafe, QStringLiteral("_")));
        if (query.id >= 0)
            name += QStringLiteral("-%1").arg(query.id);
        HttpReply reply{200, "text/csv; charset=utf-8", HistoryReport::csv(rows), {}};
        reply.headers.emplaceBack("Content-Disposition", QStringLiteral("attachment; filename=\"%1.csv\"").arg(name).toLatin1());
        return reply;
    }
    QJsonArray page;
    // Only the JSON is paged; the CSV has returned with all rows above. With 1200 rows and limit
    // 500, offset 500 gives next 1000, and offset 1000 gives the last 200 rows and a null next.
    for (qsizetype i = query.offset; i < rows.size() && page.size() < query.limit; ++i)
        page.append(HistoryReport::changeJson(rows[i]));
    const qsizetype next = query.offset + page.size();
    return jsonReply({{"site", query.site},
                      {"id", query.id >= 0 ? QJsonValue(query.id) : QJsonValue()},
                      {"from", historyTimeText(query.from)},
                      {"to", historyTimeText(query.to)},
                      {"total", rows.size()},
                      {"offset", query.offset},
                      {"next", next < rows.size() ? QJsonValue(next) : QJsonValue()},
                      {"cut", cut},
                      {"changes", page}});
}

// Three reads in a row, each made only if the one before succeeded, so checking `results` alone
// covers them all. Unlike in changes(), results are taken from the period without a margin.
HttpReply signHistory(HistoryStore& store, const HistoryApi::Query& query)
{
    QString error;
    const auto before = statesBefore(store, query.site, query.from, &error);
    const auto states = before ? store.events(query.site, query.id, {Kind::State}, query.from, query.to,
                                              HistoryApi::kMaxStates, &error)
                               : std::nullopt;
    auto results = states ? store.events(query.site, query.id, {Kind::Result}, query.from, query.to,
                                         HistoryApi::kMaxStates, &error)
                          : std::nullopt;
    if (!results)
        return storeFailed(error);
    QJsonArray stateList;
    for (const HistoryStore::Row& row : *states)
        stateList.append(HistoryReport::stateJson(row));
    QJsonArray resultList; // newest first
    // Walked from the back, so the 200 kept are the last rows of the result.
    for (auto row = results->crbegin(); row != results->crend() && resultList.size() < HistoryApi::kChartResults; ++row)
        resultList.append(HistoryReport::resultJson(*row));
    const auto found = before->find(query.id);
    return jsonReply({{"site", query.site},
                      {"id", query.id},
                      {"from", historyTimeText(query.from)},
                      {"to", historyTimeText(query.to)},
                      {"before", found == before->end() ? QJsonValue() : QJsonValue(HistoryReport::stateJson(found->second))},
                      {"states", stateList},
                      {"cut", states->size() >= HistoryApi::kMaxStates},
                      {"results", resultList}});
}

// Writes the outer JSON by hand, sites first, then signs. An empty site asks for the whole chain,
// and `readable` decides what is shown: a site's status under {site, -1}, a sign under {site,
// sign}.
HttpReply asOf(HistoryStore& store, const HistoryApi::Query& query)
{
    QString error;
    const auto states = store.asOf(Kind::State, query.at, query.site, &error);
    const auto statuses = states ? store.asOf(Kind::Status, query.at, query.site, &error) : std::nullopt;
    if (!statuses)
        return storeFailed(error);
    // A chain's tens of thousands of signs: each written out as it comes.
    QByteArray body = "{\"at\":\"" + historyTimeText(query.at).toLatin1() + "\",\"sites\":[";
    bool first = true;
    for (const HistoryStore::Row& row : *statuses) {
        if (!query.readable.contains({row.site, -1}))
            continue;
        // Only the first word of the status payload is shown: "online 42" would give "online".
        QJsonObject site{{"site", row.site},
                         {"status", QString::fromUtf8(row.payload.split(' ').first())},
                         {"since", historyTimeText(row.time)}};
        body += (first ? "" : ",") + compact(site);
        first = false;
    }
    QList<const HistoryStore::Row*> shown;
    for (const HistoryStore::Row& row : *states)
        if (query.readable.contains({row.site, row.sign}) && (query.id < 0 || row.sign == query.id))
            shown.append(&row);
    // Reading tens of thousands of states is the bulk of the work: it is shared out over a few threads.
    const qsizetype parts = qBound<qsizetype>(1, shown.size() / 5000, kAsOfThreads);
    std::vector<std::future<QByteArray>> pieces;
    for (qsizetype part = 0; part < parts; ++part) {
        // Neighbouring parts share a bound, so no sign is lost or doubled: 10001 signs in two
        // parts give 0 to 5000 and 5000 to 10001, ends excluded.
        const qsizetype begin = shown.size() * part / parts;
        const qsizetype end = shown.size() * (part + 1) / parts;
        // begin and end are copied because they end with this round of the loop; `shown` and its
        // rows are only read, so the threads need no lock. A future from std::async waits for its
        // thread when destroyed, so none can outlive `shown`.
        pieces.push_back(std::async(std::launch::async, [&shown, begin, end] {
            QByteArray piece;
            for (qsizetype i = begin; i < end; ++i) {
                QJsonObject sign = HistoryReport::stateJson(*shown[i]);
                sign.insert("site", shown[i]->site);
                sign.insert("id", shown[i]->sign);
                piece += (i > begin ? "," : "") + compact(sign);
            }
            return piece;
        }));
    }
    body += "],\"signs\":[";
    for (qsizetype part = 0; part < parts; ++part) {
        // Collected in the order of the parts, whichever thread is done first, so the signs keep
        // the store's order. A piece is empty only when no sign is shown.
        const QByteArray piece = pieces[part].get();
        if (!piece.isEmpty())
            body += (part > 0 && body.back() != '[' ? "," : "") + piece;
    }
    return HttpReply{200, "application/json", body + "]}", {}};
}

} // namespace

namespace HistoryApi {

// Paths must match exactly; an empty result means that the path is not one of the history pages.
std::optional<Route> routeOf(const QString& path)
{
    if (path == QLatin1String("/api/history"))
        return Route::Changes;
    if (path == QLatin1String("/api/history.csv"))
        return Route::Csv;
    if (path == QLatin1String("/api/history/sign"))
        return Route::Sign;
    if (path == QLatin1String("/api/history/asof"))
        return Route::AsOf;
    return std::nullopt;
}

// The first wrong parameter ends the check with its own refusal. Times, offset and limit are
// checked for every route, even one that does not use them.
std::optional<Query> parse(Route route, const QUrlQuery& given, qint64 now, HttpReply* refusal)
{
    Query query;
    query.route = route;
    query.site = given.queryItemValue("site", QUrl::FullyDecoded);
    const QString idText = given.queryItemValue("id");
    // Slash, plus and hash are MQTT's topic separator and wildcards, so a name holding one is
    // refused.
    if (query.site.size() > HistoryEvent::kMaxSiteLength || query.site.contains(QLatin1Char('/'))
        || query.site.contains(QLatin1Char('+')) || query.site.contains(QLatin1Char('#'))) {
        *refusal = HttpReply::error(400, QStringLiteral("site is a site's name"));
        return std::nullopt;
    }
    if (query.site.isEmpty() && route != Route::AsOf) {
        *refusal = HttpReply::error(400, QStringLiteral("name the site: site=NAME (and id=N for one sign)"));
        return std::nullopt;
    }
    std::optional<int> id = numberParameter(given, "id", -1, 0, 99, refusal);
    if (!id)
        return std::nullopt;
    query.id = *id;
    if (route == Route::Sign && query.id < 0) {
        *refusal = HttpReply::error(400, QStringLiteral("name the sign: id=N"));
        return std::nullopt;
    }
    if (query.site.isEmpty() && !idText.isEmpty()) {
        *refusal = HttpReply::error(400, QStringLiteral("id goes with site"));
        return std::nullopt;
    }
    const std::optional<qint64> from = timeParameter(given, "from", 0, refusal);
    // Each time is read only if the one before was good, so a later refusal cannot replace the
    // first.
    const std::optional<qint64> to = from ? timeParameter(given, "to", now, refusal) : std::nullopt;
    const std::optional<qint64> at = to ? timeParameter(given, "at", now, refusal) : std::nullopt;
    if (!at)
        return std::nullopt;
    // Equal times are allowed. A `from` in the future without a `to` is refused, as `to` is then
    // now.
    if (*from > *to) {
        *refusal = HttpReply::error(400, QStringLiteral("from is after to"));
        return std::nullopt;
    }
    const std::optional<int> offset = numberParameter(given, "offset", 0, 0, 1 << 30, refusal);
    const std::optional<int> limit = offset ? numberParameter(given, "limit", kDefaultLimit, 1, kMaxLimit, refusal)
                                            : std::nullopt;
    if (!limit)
        return std::nullopt;
    query.from = *from;
    query.to = *to;
    query.at = *at;
    query.offset = *offset;
    query.limit = *limit;
    return query;
}

HttpReply answer(HistoryStore& store, const Query& query)
{
    switch (query.route) {
    case Route::Changes:
    case Route::Csv:
        return changes(store, query);
    case Route::Sign:
        return signHistory(store, query);
    case Route::AsOf:
        return asOf(store, query);
    }
    // Reached only if `route` holds a value outside the enum.
    return HttpReply::error(404, QStringLiteral("no such page"));
}

} // namespace HistoryApi

// The store as the page sees it: each site's and sign's JSON, the snapshot a
// page starts from and the updates that follow it.

#include "boardstore.h"

#include <QJsonDocument>

#include <algorithm>

// Without a connection, or before the gateway's status has come, what the
// board shows of a site may be out of date.
QString BoardStore::shownStatus(const Site& site) const
{
    // While connected, the gateway's word passes through unchanged, "refused" included.
    return (!m_connected || site.status.isEmpty()) ? QStringLiteral("unsynced") : site.status;
}

std::map<QString, QString> BoardStore::siteStatuses() const
{
    std::map<QString, QString> statuses;
    for (const auto& [name, site] : m_sites)
        statuses[name] = shownStatus(site);
    return statuses;
}

// A sign known just from a result, a schedule or a waiting command is left out, so an empty text
// here means a state is held and needs no attention.
std::map<std::pair<QString, int>, QString> BoardStore::signAttention() const
{
    std::map<std::pair<QString, int>, QString> attention;
    for (const auto& [key, sign] : m_signs)
        if (!sign.state.isEmpty())
            attention[{key.site, key.id}] = sign.gatewayAttention;
    return attention;
}

QJsonObject BoardStore::siteJson(const QString& name, const Site& site) const
{
    const auto first = m_signs.lower_bound(SignKey{name, 0});
    int signs = 0;
    for (auto it = first; it != m_signs.end() && it->first.site == name; ++it)
        ++signs;
    // Signs the gateway keeps a state of that never came: the snapshot was cut
    // short (or the broker lost them), and the site shows less than it has.
    QJsonArray missing;
    // Before the snapshot is complete a state may simply not have arrived yet, so nothing is
    // called missing. Once synced, a status with signs=1,2,3 and states held for 1 and 3 gives
    // [2].
    if (m_synced)
        for (int id : site.signs)
            if (const auto sign = m_signs.find(SignKey{name, id});
                sign == m_signs.end() || sign->second.state.isEmpty())
                missing.append(id);
    // Null stands for not known: a change the board did not see, or a right not yet probed, which
    // the page can tell from a refused one (false).
    return {{"site", name},
            {"status", shownStatus(site)},
            {"since", site.since.isValid() ? QJsonValue(isoText(site.since)) : QJsonValue()},
            {"signs", signs},
            {"missing", missing},
            {"session_lost", site.sessionLost.isEmpty() ? QJsonValue() : QJsonValue(site.sessionLost)},
            {"pending", site.pendingSets},
            {"last_result", site.lastResult.isEmpty() ? QJsonValue() : QJsonValue(site.lastResult)},
            {"awaiting", site.awaiting},
            {"may_command", site.mayCommand ? QJsonValue(*site.mayCommand) : QJsonValue()},
            {"may_force", site.mayForce ? QJsonValue(*site.mayForce) : QJsonValue()}};
}

QJsonObject BoardStore::signJson(const SignKey& key, const Sign& sign) const
{
    QJsonObject json{{"site", key.site}, {"id", key.id}};
    // The state's fields go beside site and id at the top level. takeState() fills it from a fixed
    // set of names, so they cannot overwrite those two.
    for (auto field = sign.state.begin(); field != sign.state.end(); ++field)
        json.insert(field.key(), field.value());
    // Keeps the key present, so the page can tell a sign without a state by its null.
    if (sign.state.isEmpty())
        json.insert("values", QJsonValue());
    json.insert("last_result", sign.lastResult.isEmpty() ? QJsonValue() : QJsonValue(sign.lastResult));
    json.insert("pending", sign.pending);
    // A sign stands out while a command for it failed (until a later one
    // succeeds), while its gateway says it needs attention, or while its last
    // verify read back other values than were sent.
    QJsonValue attention;
    QJsonValue since;
    // The order decides: a failed command hides the gateway's word, and that hides the verify
    // result. The time comes from the same source as the word.
    if (!sign.failure.isEmpty()) {
        attention = QStringLiteral("failed");
        since = sign.failure.value("time");
        json.insert("failure", sign.failure);
    } else if (!sign.gatewayAttention.isEmpty()) {
        attention = sign.gatewayAttention;
        if (!sign.gatewayAttentionSince.isEmpty())
            since = sign.gatewayAttentionSince;
    } else if (sign.lastResult.value("verified") == QJsonValue(false)) {
        // Reached for an explicit false alone; a result without the field gives an undefined
        // value, which does not equal false.
        attention = QStringLiteral("differs");
        since = sign.lastResult.value("time");
    }
    json.insert("attention", attention);
    // Null when no source gave a time, undefined when the failure or result had none; either way
    // the field is left out.
    if (!since.isUndefined() && !since.isNull())
        json.insert("attention_since", since);
    if (!sign.forced.isEmpty())
        json.insert("forced", sign.forced);
    if (!sign.awaiting.isEmpty())
        json.insert("awaiting", sign.awaiting);
    return json;
}

QJsonArray BoardStore::sitesJson() const
{
    QJsonArray sites;
    for (const auto& [name, site] : m_sites)
        sites.append(siteJson(name, site));
    return sites;
}

// Made at first use and kept in the mutable field until markSign() clears it. The reference points
// into the sign's record and is good until that is changed or erased.
const QByteArray& BoardStore::signBytes(const SignKey& key, const Sign& sign) const
{
    if (sign.json.isEmpty())
        sign.json = QJsonDocument(signJson(key, sign)).toJson(QJsonDocument::Compact);
    return sign.json;
}

QByteArray BoardStore::signsJson() const
{
    // Two for the brackets and one comma per sign, which is one more than needed: signs of 100 and
    // 120 bytes reserve 224 for a text of 223. This pass also fills the caches that the second one
    // copies from.
    qsizetype size = 2;
    for (const auto& [key, sign] : m_signs)
        size += signBytes(key, sign).size() + 1;
    QByteArray array;
    array.reserve(size);
    array += '[';
    for (const auto& [key, sign] : m_signs) {
        if (array.size() > 1)
            array += ',';
        array += signBytes(key, sign);
    }
    return array + ']';
}

QJsonArray BoardStore::resultsSince(qint64 seq) const
{
    std::vector<const Result*> newer;
    // Each site's results stand in ascending order, so walking from the newest can stop at the
    // first that is not newer than seq.
    for (const auto& [site, kept] : m_results)
        for (auto result = kept.rbegin(); result != kept.rend() && result->seq > seq; ++result)
            newer.push_back(&*result);
    // The results were gathered site by site; the numbers run across all sites and give back the
    // order of arrival.
    std::sort(newer.begin(), newer.end(), [](const Result* a, const Result* b) { return a->seq < b->seq; });
    QJsonArray results;
    for (const Result* result : newer)
        results.append(result->json);
    return results;
}

namespace {

QByteArray compact(const QJsonArray& array)
{
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

} // namespace

QByteArray BoardStore::snapshot(const QJsonObject& extra) const
{
    QByteArray text = R"({"type":"snapshot","connected":)" + QByteArray(m_connected ? "true" : "false");
    // QJsonDocument takes an array or object at its top, not a bare value. So the value is wrapped
    // in an array and the brackets are cut off again: [5] becomes 5.
    for (auto field = extra.begin(); field != extra.end(); ++field)
        text += ",\"" + field.key().toUtf8() + "\":" + compact(QJsonArray{field.value()}).mid(1).chopped(1);
    // Reaches back 100 numbers: with 250 as the last, 151 to 250 are sent as far as they are still
    // kept. With 40 the floor of 0 sends all.
    return text + R"(,"sites":)" + compact(sitesJson()) + R"(,"signs":)" + signsJson() + R"(,"results":)"
           + compact(resultsSince(qMax<qint64>(0, lastResultSeq() - 100))) + '}';
}

// Reading the changes also forgets them, so one call must serve all open pages; a second would
// find nothing for the next page.
QByteArray BoardStore::takeChanges()
{
    if (!m_connectionChanged && m_changedSites.empty() && m_changedSigns.empty() && m_removedSites.empty()
        && m_reportedSeq == lastResultSeq())
        return {};
    QJsonArray sites;
    // The status shown for each site depends on the connection, so all are sent and not just the
    // marked ones.
    if (m_connectionChanged) {
        sites = sitesJson();
    } else {
        for (const QString& name : m_changedSites)
            sites.append(siteJson(name, m_sites.at(name)));
    }
    QByteArray signs = "[";
    QJsonArray removed;
    for (const SignKey& key : m_changedSigns) {
        // A marked key without a record means the sign was erased since the last update.
        const auto sign = m_signs.find(key);
        if (sign == m_signs.end()) {
            removed.append(QJsonObject{{"site", key.site}, {"id", key.id}});
            continue;
        }
        if (signs.size() > 1)
            signs += ',';
        signs += signBytes(key, sign->second);
    }
    const QByteArray update =
        R"({"type":"update","connected":)" + QByteArray(m_connected ? "true" : "false") + R"(,"sites":)"
        + compact(sites) + R"(,"signs":)" + signs + R"(],"removed":)" + compact(removed)
        + R"(,"removed_sites":)"
        + compact(QJsonArray::fromStringList({m_removedSites.begin(), m_removedSites.end()}))
        + R"(,"results":)" + compact(resultsSince(m_reportedSeq)) + '}';
    // Comes after the text is built, because it moves m_reportedSeq on, from which the results
    // above were chosen.
    dropChanges();
    return update;
}

void BoardStore::dropChanges()
{
    m_changedSites.clear();
    m_changedSigns.clear();
    m_removedSites.clear();
    // Results count as told up to here, so the next update starts with the one that follows.
    m_reportedSeq = lastResultSeq();
    m_connectionChanged = false;
}

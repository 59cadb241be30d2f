// The store's intake: what the gateways publish, taken into each site's and
// sign's record (the page's JSON of it is in boardstorejson.cpp).

#include "boardstore.h"

#include "gatewaymessages.h"

#include <QJsonArray>

#include <algorithm>

using namespace GatewayMessages;

namespace {

// Commands a sign (or a site) may have waiting for their result; the oldest give way.
constexpr qsizetype kMaxAwaiting = 20;
// Sign IDs run from 0 to this one inclusive, so a loop over them makes 100 rounds.
constexpr int kMaxSignId = 99;

// Keeps entry at the end of list, without the oldest past kMaxAwaiting.
void appendBounded(QJsonArray& list, const QJsonObject& entry)
{
    // Append first, then trim: with 20 entries waiting, the 21st goes in at the end and the first
    // one falls out, so the newest is kept.
    list.append(entry);
    while (list.size() > kMaxAwaiting)
        list.removeFirst();
}

// Removes the entries of list with this request id; true when there were any.
bool removeRequest(QJsonArray& list, const QString& requestId)
{
    bool removed = false;
    // Backwards, so that removing an entry does not shift the ones still to be looked at.
    for (qsizetype i = list.size() - 1; i >= 0; --i) {
        if (list[i].toObject().value("request_id").toString() == requestId) {
            list.removeAt(i);
            removed = true;
        }
    }
    return removed;
}

// What a gateway's state says of a sign that needs attention.
const QStringList kAttentionWords = {"unconfirmed", "differs", "unreachable", "stale"};

} // namespace

// Gives the time a fixed offset before writing it: Qt's ISO format leaves the offset out for a
// plain local time, and the page could not tell which zone was meant. Two hours ahead of UTC the
// text then ends in +02:00.
QString BoardStore::isoText(const QDateTime& time)
{
    return time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODate);
}

BoardStore::BoardStore(QStringList sites) : m_onlySites(std::move(sites)) { }

namespace {

// One filter for each pair of site and tail, all tails of a site together. Both placeholders are
// filled in a single arg() call, so a percent sign in a site's name is not taken for a
// placeholder.
QStringList filtersFor(const QStringList& sites, std::initializer_list<const char*> tails)
{
    QStringList filters;
    for (const QString& site : sites)
        for (const char* tail : tails)
            filters.append(QStringLiteral("balo/%1/%2").arg(site, QLatin1String(tail)));
    return filters;
}

} // namespace

// Without a site list the site level is MQTT's one-level wildcard, which gives two filters in all;
// with sites a and b named there are four.
QStringList BoardStore::subscriptions() const
{
    return filtersFor(m_onlySites.isEmpty() ? QStringList{QStringLiteral("+")} : m_onlySites,
                      {"sign/+/result", "priceset/result"});
}

// Named sites take four filters each, with a wildcard for the sign. For every site the list has
// 202: status and set schedule, then a state and a schedule filter for each of the 100 Sign IDs.
QStringList BoardStore::snapshotSubscriptions() const
{
    if (!m_onlySites.isEmpty())
        return filtersFor(m_onlySites, {"status", "sign/+/state", "sign/+/schedule", "priceset/schedule"});
    // Every site's: each sign ID's states and schedules by themselves, a
    // hundredth of the chain's at a time.
    QStringList filters = filtersFor({QStringLiteral("+")}, {"status", "priceset/schedule"});
    for (int id = 0; id <= kMaxSignId; ++id)
        filters << QStringLiteral("balo/+/sign/%1/state").arg(id) << QStringLiteral("balo/+/sign/%1/schedule").arg(id);
    return filters;
}

// An empty list means no restriction, not that no site is wanted.
bool BoardStore::wanted(const QString& site) const
{
    return m_onlySites.isEmpty() || m_onlySites.contains(site);
}

BoardStore::Kind BoardStore::take(const QString& topic, const QByteArray& payload, bool retained,
                                  const QDateTime& now, QString* refusal)
{
    QString ignored;
    // The handlers write their reason through a pointer without checking it, so a caller that
    // passes no refusal gets a local string to take it.
    QString& why = refusal ? *refusal : ignored;
    const std::optional<GatewayTopic> parsed = GatewayTopic::parse(topic);
    if (!parsed) {
        why = QStringLiteral("not a topic a gateway publishes");
        return Kind::Ignored;
    }
    const QString& site = parsed->site;
    if (!wanted(site)) {
        why = QStringLiteral("not a topic of a watched site");
        return Kind::Ignored;
    }
    // Checked before the payload is split or parsed, so an oversized message costs no more than
    // this comparison.
    if (payload.size() > kMaxPayloadBytes) {
        why = QStringLiteral("payload over %1 bytes").arg(kMaxPayloadBytes);
        return Kind::Ignored;
    }
    // Negative when the topic belongs to the site itself and not to one of its signs; the cases
    // below choose between set and sign by it.
    const int id = parsed->sign;
    switch (parsed->kind) {
    case GatewayTopic::Kind::Status:
        return takeStatus(site, payload, retained, now, &why);
    case GatewayTopic::Kind::Result:
        return takeResult(site, id, payload, now, &why);
    case GatewayTopic::Kind::Schedule:
        return id < 0 ? takeSetSchedule(site, payload, &why) : takeSchedule({site, id}, payload, &why);
    case GatewayTopic::Kind::State:
        return takeState({site, id}, payload, &why);
    }
    return Kind::Ignored;
}

// "online", or "online signs=1,2 session-lost=TIME": the first word is the
// status; fields the board does not know are passed over.
BoardStore::Kind BoardStore::takeStatus(const QString& name, const QByteArray& payload, bool retained,
                                        const QDateTime& now, QString* refusal)
{
    if (payload.isEmpty()) { // the retained status was cleared: the site was retired
        dropSite(name);
        return Kind::Status;
    }
    const QList<QByteArray> words = payload.split(' ');
    // There is a first word even without a space in the payload, since the empty payload has
    // returned above.
    const QByteArray& word = words.first();
    if (!payload.isEmpty() && word != "online" && word != "offline" && word != "refused") {
        *refusal = QStringLiteral("a status other than online, offline or refused");
        return Kind::Ignored;
    }
    // Both start empty at each status, so a field the new status leaves out clears what an earlier
    // one said. From "online signs=1,2" followed by "online", the site ends with no listed signs.
    QList<int> signs;
    QString sessionLost;
    for (const QByteArray& field : words.mid(1)) {
        if (field.startsWith("signs=")) {
            // Skips the six characters of "signs=". An entry that gives no valid ID is left out,
            // and the rest of the list still counts.
            for (const QByteArray& id : field.mid(6).split(','))
                if (const int signId = signIdOf(QString::fromLatin1(id)); signId >= 0)
                    signs.append(signId);
        } else if (field.startsWith("session-lost=") && field.size() <= kMaxTextLength) {
            sessionLost = QString::fromLatin1(field.mid(13));
        }
    }
    // The site's record is made here, after the status word has been checked, so a malformed
    // status cannot bring a new site into the map.
    Site& site = m_sites[name];
    const QString status = QString::fromLatin1(word);
    // A repeat of the known status keeps the old time: since tells when the status changed, not
    // when it was last heard.
    if (site.status != status) {
        // A retained status that differs from what the board knew changed while
        // the board was not looking: when is not known.
        site.since = retained ? QDateTime() : now;
        site.status = status;
    }
    site.signs = signs;
    site.sessionLost = sessionLost;
    m_changedSites.insert(name);
    return Kind::Status;
}

// The mark is set as the site is handed out, so a second call returns just the sites that have
// come since. It lives in the site's record: a site that was dropped and appears again is probed
// anew.
QStringList BoardStore::sitesToProbe()
{
    QStringList sites;
    for (auto& [name, site] : m_sites) {
        if (!site.probed) {
            site.probed = true;
            sites << name;
        }
    }
    return sites;
}

void BoardStore::setMay(const QString& site, Right right, bool may)
{
    // An answer may come after its site was dropped. It is looked up and not created, so a late
    // answer does not bring the site back.
    const auto found = m_sites.find(site);
    if (found == m_sites.end())
        return;
    std::optional<bool>& known = right == Right::Force ? found->second.mayForce : found->second.mayCommand;
    // An unset optional equals neither true nor false, so the first answer counts as a change even
    // when it is false.
    if (known == may)
        return;
    known = may;
    m_changedSites.insert(site);
}

// Takes the site out of every map that holds something of it and leaves behind what takeChanges()
// needs to tell the pages: the signs' keys and the site's name.
void BoardStore::dropSite(const QString& name)
{
    if (!m_sites.erase(name))
        return;
    // Keys sort by site and then by ID, so a site's signs stand side by side from ID 0 on. Each
    // key is noted before its record goes; takeChanges() finds no record for it and reports the
    // sign as removed.
    for (auto sign = m_signs.lower_bound(SignKey{name, 0}); sign != m_signs.end() && sign->first.site == name;) {
        m_changedSigns.insert(sign->first);
        sign = m_signs.erase(sign);
    }
    if (const auto results = m_results.find(name); results != m_results.end()) {
        // The total must fall with the results, or keepPerSite() would reach kMaxResults too early
        // and push out other sites' entries.
        m_resultCount -= qsizetype(results->second.size());
        m_results.erase(results);
    }
    // takeChanges() looks up each changed site with at(), which throws for a name that is no
    // longer in the map.
    m_changedSites.erase(name);
    m_removedSites.insert(name);
}

QStringList BoardStore::retainedTopicsOf(const QString& site) const
{
    QStringList topics;
    for (auto sign = m_signs.lower_bound(SignKey{site, 0}); sign != m_signs.end() && sign->first.site == site;
         ++sign) {
        topics << QStringLiteral("balo/%1/sign/%2/state").arg(site).arg(sign->first.id)
               << QStringLiteral("balo/%1/sign/%2/schedule").arg(site).arg(sign->first.id);
    }
    // The status last: a board that sees it cleared forgets the site.
    return topics << QStringLiteral("balo/%1/priceset/schedule").arg(site)
                  << QStringLiteral("balo/%1/status").arg(site);
}

void BoardStore::setSynced(bool synced)
{
    // Sites whose status lists signs are marked because their missing list depends on this flag;
    // for the others nothing shown changes.
    m_synced = synced;
    for (const auto& [name, site] : m_sites)
        if (!site.signs.isEmpty())
            m_changedSites.insert(name);
}

BoardStore::Kind BoardStore::takeState(const SignKey& key, const QByteArray& payload, QString* refusal)
{
    if (payload.isEmpty()) { // the retained state was cleared
        // find() and not operator[], so that clearing a state the board never held creates no
        // sign. The mark comes after the possible erase: for a sign that is gone, its key tells
        // the pages to remove it.
        if (auto sign = m_signs.find(key); sign != m_signs.end()) {
            sign->second.state = {};
            dropIfEmpty(key);
            markSign(key);
        }
        return Kind::State;
    }
    const std::optional<QJsonObject> given = parseObject(payload, refusal);
    if (!given)
        return Kind::Ignored;
    const std::optional<QJsonArray> values = lineTexts(given->value("values"), kMaxLineText, true);
    const std::optional<QJsonArray> formats = lineTexts(given->value("formats"), kMaxLineText, true);
    if (!values || !formats || !shortText(given->value("time"))) {
        *refusal = QStringLiteral("a state without six values, formats and a time");
        return Kind::Ignored;
    }
    // Built from the checked fields alone, so nothing else in the gateway's message reaches the
    // page.
    QJsonObject state{{"values", *values}, {"formats", *formats}, {"time", given->value("time")}};
    if (shortText(given->value("source")))
        state.insert("source", given->value("source"));
    if (given->contains("captions")) {
        const std::optional<QJsonArray> captions = lineTexts(given->value("captions"), kMaxTextLength, true);
        if (!captions) {
            *refusal = QStringLiteral("captions that are not six texts");
            return Kind::Ignored;
        }
        state.insert("captions", *captions);
    }
    // Everything that can be refused has been checked by now. A bad message therefore leaves the
    // sign's earlier state as it was and creates no record.
    Sign& sign = m_signs[key];
    sign.state = state;
    const QString attention = given->value("attention").toString();
    // A word outside the known four counts as no attention, and a time without such a word is
    // dropped with it.
    sign.gatewayAttention = kAttentionWords.contains(attention) ? attention : QString();
    sign.gatewayAttentionSince = sign.gatewayAttention.isEmpty() || !shortText(given->value("attention_since"))
                                     ? QString()
                                     : given->value("attention_since").toString();
    markSign(key);
    return Kind::State;
}

BoardStore::Kind BoardStore::takeResult(const QString& site, int id, const QByteArray& payload,
                                        const QDateTime& now, QString* refusal)
{
    const std::optional<QJsonObject> given = parseObject(payload, refusal);
    if (!given)
        return Kind::Ignored;
    std::optional<QJsonObject> result = resultFields(*given, refusal);
    if (!result)
        return Kind::Ignored;
    // Must come before keepResult(): a plan wrote nothing, so it may not become the last result or
    // end the wait of a command.
    if (result->value("dry_run").toBool())
        return id < 0 ? Kind::DryRun : Kind::Ignored;
    keepResult(site, id, *result, now);
    return id >= 0 ? Kind::Result : Kind::PriceSetResult;
}

// Builds a result in the shape a gateway's answer has and passes it through keepResult(), which
// also removes the waiting entry that commandPublished() made under the same request ID.
void BoardStore::commandFailed(const QString& site, int id, const QString& op, const QString& requestId,
                               const QString& why, const QDateTime& now)
{
    if (!wanted(site))
        return;
    keepResult(site, id,
               {{"request_id", requestId},
                {"op", op},
                {"ok", false},
                {"time", isoText(now)},
                {"error", QStringLiteral("the broker did not take the command: %1").arg(why)}},
               now);
}

// The result goes into the list of recent results in any case and gets a new sequence number, so
// open pages are sent it as new while its received time stays the old one. A site's own result
// (negative id) does not become the last one here.
bool BoardStore::takePastResult(const QString& site, int id, const QJsonObject& given, const QDateTime& received,
                                bool asLast)
{
    QString refusal;
    const std::optional<QJsonObject> result = resultFields(given, &refusal);
    if (!result || !wanted(site))
        return false;
    // Looked up before keepResult(), which may create the sign. A last result that is already
    // there is kept, since it came over this connection or was set by an earlier call.
    const auto sign = m_signs.find(SignKey{site, id});
    keepResult(site, id, *result, received,
               asLast && id >= 0 && (sign == m_signs.end() || sign->second.lastResult.isEmpty()));
    return true;
}

std::set<std::pair<QString, int>> BoardStore::readable() const
{
    std::set<std::pair<QString, int>> readable;
    for (const auto& [name, site] : m_sites)
        readable.insert({name, -1});
    for (const auto& [key, sign] : m_signs)
        readable.insert({key.site, key.id});
    return readable;
}

bool BoardStore::reads(const QString& site, int id) const
{
    return id < 0 ? m_sites.contains(site) : m_signs.contains(SignKey{site, id});
}

void BoardStore::commandPublished(const QString& site, int id, const QString& op, const QString& requestId,
                                  const QDateTime& now)
{
    if (!wanted(site))
        return;
    const QJsonObject entry{{"request_id", requestId}, {"op", op}, {"since", isoText(now)}};
    // A command may be the first thing known of a sign, so its record is made here. The waiting
    // entry also keeps dropIfEmpty() from erasing it.
    if (id >= 0) {
        const SignKey key{site, id};
        appendBounded(m_signs[key].awaiting, entry);
        markSign(key);
        return;
    }
    appendBounded(m_sites[site].awaiting, entry);
    m_changedSites.insert(site);
}

// The failure flag of a sign stays until a later command for it succeeds: an
// answer that a command is scheduled, or a cancel, says nothing of the sign.
void BoardStore::noteOutcome(const SignKey& key, const QJsonObject& result)
{
    const QString op = result.value("op").toString();
    if (op == QLatin1String("cancel") || result.value("scheduled").toBool())
        return;
    // A reference into a std::map stays valid when other entries are added, so keepResult() may
    // hold its own to the same sign during this call.
    Sign& sign = m_signs[key];
    if (!result.value("ok").toBool()) {
        sign.failure = {{"op", op}, {"error", result.value("error")}, {"time", result.value("time")}};
        return;
    }
    sign.failure = {};
    // Replaced at each successful send: one without forced guards gives an empty array and so
    // clears the earlier ones.
    if (op == QLatin1String("send"))
        sign.forced = result.value("forced").toArray();
}

// Where received results, failed publishes and past results meet. With asLast it updates the sign
// or site, ends the wait for the request and notes the outcome; without it the result is just
// logged.
void BoardStore::keepResult(const QString& site, int id, const QJsonObject& result, const QDateTime& now,
                            bool asLast)
{
    const QString requestId = result.value("request_id").toString();
    if (id >= 0 && asLast) {
        const SignKey key{site, id};
        Sign& sign = m_signs[key];
        sign.lastResult = result;
        removeRequest(sign.awaiting, requestId);
        noteOutcome(key, result);
        markSign(key);
    } else if (id < 0 && asLast) {
        Site& kept = m_sites[site];
        kept.lastResult = result;
        removeRequest(kept.awaiting, requestId);
        m_changedSites.insert(site);
        // Each sign of a set that ran, or was refused for its own values, as its own send's outcome.
        const bool refused = result.value("refused").toBool();
        for (const QJsonValue& outcome : result.value("signs").toArray()) {
            const int signId = outcome["id"].toInt(-1);
            // A missing or non-numeric id becomes -1 and is skipped. When the set was refused,
            // signs that were not refused themselves are skipped too: nothing was sent to them, so
            // their flags stay.
            if (signId < 0 || signId > 99 || (refused && !outcome["refused"].toBool()))
                continue;
            // The set's entry for a sign lacks the command's name and time, which noteOutcome()
            // reads, so they are added from the whole.
            QJsonObject sign = outcome.toObject();
            sign.insert("op", QStringLiteral("send"));
            sign.insert("time", result.value("time"));
            noteOutcome({site, signId}, sign);
            markSign({site, signId});
        }
    }
    // Takes the number that keepPerSite() is about to use; the counter moves on there, so the JSON
    // and the record carry the same one.
    QJsonObject logged{{"seq", m_nextSeq},
                       {"site", site},
                       {"id", id >= 0 ? QJsonValue(id) : QJsonValue()},
                       {"received", isoText(now)}};
    // The result's own fields go in last, so one of the same name would replace the value set
    // above.
    for (auto field = result.begin(); field != result.end(); ++field)
        logged.insert(field.key(), field.value());
    keepPerSite(site, logged);
}

// Adds one result and removes at most one, which is enough because both limits held before. A
// site's 101st result pushes out that site's own oldest. If the site is within its limit but the
// total reaches 1001, the site with the most results loses its oldest.
void BoardStore::keepPerSite(const QString& site, const QJsonObject& json)
{
    std::deque<Result>& kept = m_results[site];
    kept.push_back({m_nextSeq++, json});
    ++m_resultCount;
    auto fullest = m_results.find(site);
    if (qsizetype(kept.size()) <= kMaxResultsPerSite) {
        if (m_resultCount <= kMaxResults)
            return;
        fullest = std::max_element(m_results.begin(), m_results.end(),
                                   [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
    }
    fullest->second.pop_front();
    --m_resultCount;
    // Happens when the fullest site had a single result, as with 1001 sites of one each: the first
    // by name then loses its entry. Without the erase its empty list would stay in the map.
    if (fullest->second.empty())
        m_results.erase(fullest);
}

BoardStore::Kind BoardStore::takeSetSchedule(const QString& site, const QByteArray& payload, QString* refusal)
{
    // Clearing a retired site's topics can bring this empty message after the site was dropped;
    // operator[] below would create it again.
    if (payload.isEmpty() && !m_sites.contains(site))
        return Kind::Schedule; // cleared for a site the board no longer holds
    const std::optional<QJsonArray> pending = pendingList(payload, refusal);
    if (!pending)
        return Kind::Ignored;
    m_sites[site].pendingSets = *pending;
    m_changedSites.insert(site);
    return Kind::Schedule;
}

BoardStore::Kind BoardStore::takeSchedule(const SignKey& key, const QByteArray& payload, QString* refusal)
{
    if (payload.isEmpty() && !m_signs.contains(key))
        return Kind::Schedule;
    const std::optional<QJsonArray> list = pendingList(payload, refusal);
    if (!list)
        return Kind::Ignored;
    const QJsonArray& pending = *list;
    m_signs[key].pending = pending;
    // An empty list may have been the last thing the sign had. Erase first, then mark, so that the
    // pages hear of the removal.
    dropIfEmpty(key);
    markSign(key);
    return Kind::Schedule;
}

// A sign lives as long as it has a state, a last result, a pending schedule or a waiting command.
// References and iterators to it are invalid after this call if it was erased.
void BoardStore::dropIfEmpty(const SignKey& key)
{
    const auto sign = m_signs.find(key);
    if (sign != m_signs.end() && sign->second.state.isEmpty() && sign->second.lastResult.isEmpty()
        && sign->second.pending.isEmpty() && sign->second.awaiting.isEmpty())
        m_signs.erase(sign);
}

// To be called after each change to a sign: it drops the cached JSON, without which signBytes()
// would go on giving the old text. The key is noted even when the sign is gone. The site is marked
// as well, since its JSON counts the sign.
void BoardStore::markSign(const SignKey& key)
{
    if (const auto sign = m_signs.find(key); sign != m_signs.end())
        sign->second.json.clear();
    m_changedSigns.insert(key);
    m_sites[key.site]; // a site is known from its signs too, before its status comes
    m_changedSites.insert(key.site);
}

void BoardStore::setConnected(bool connected, const QDateTime& now)
{
    if (connected == m_connected)
        return;
    // The snapshot comes anew with the next connection, so a loss also ends the synced state;
    // until setSynced() is called again no sign is shown as missing.
    m_connected = connected;
    if (connected)
        m_connectedAt = now;
    else
        m_synced = false;
    m_connectionChanged = true;
}

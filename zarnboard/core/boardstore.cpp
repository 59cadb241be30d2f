#include "boardstore.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

namespace {

constexpr qsizetype kMaxTextLength = 2000;
constexpr qsizetype kMaxLineText = 64;
constexpr qsizetype kMaxPending = 200;
// Commands a sign (or a site) may have waiting for their result; the oldest give way.
constexpr qsizetype kMaxAwaiting = 20;

// Keeps entry at the end of list, without the oldest past kMaxAwaiting.
void appendBounded(QJsonArray& list, const QJsonObject& entry)
{
    list.append(entry);
    while (list.size() > kMaxAwaiting)
        list.removeFirst();
}

// Removes the entries of list with this request id; true when there were any.
bool removeRequest(QJsonArray& list, const QString& requestId)
{
    bool removed = false;
    for (qsizetype i = list.size() - 1; i >= 0; --i) {
        if (list[i].toObject().value("request_id").toString() == requestId) {
            list.removeAt(i);
            removed = true;
        }
    }
    return removed;
}

// The kinds of topic a gateway publishes under balo/<site>/.
const QString kStatus = QStringLiteral("status");
// What a gateway's state says of a sign that needs attention.
const QStringList kAttentionWords = {"unconfirmed", "differs", "unreachable", "stale"};
const QString kSign = QStringLiteral("sign");
const QString kPriceSet = QStringLiteral("priceset");

QString isoText(const QDateTime& time)
{
    return time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODate);
}

std::optional<QJsonObject> parseObject(const QByteArray& payload, QString* refusal)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(payload, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        *refusal = QStringLiteral("not a JSON object");
        return std::nullopt;
    }
    return document.object();
}

// A Sign ID as a gateway writes it in a topic: 0 to 99 in decimal.
int signIdOf(const QString& text)
{
    if (text.isEmpty() || text.size() > 2)
        return -1;
    for (QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return -1;
    return text.toInt();
}

// Six line texts (a text or null each) from an array of at most six; nullopt
// when anything else is in it.
std::optional<QJsonArray> lineTexts(const QJsonValue& value, qsizetype maxLength, bool nullAllowed)
{
    if (!value.isArray() || value.toArray().size() > BoardStore::kLines)
        return std::nullopt;
    QJsonArray lines = value.toArray();
    for (const QJsonValue& line : lines) {
        const bool text = line.isString() && line.toString().size() <= maxLength;
        if (!text && !(nullAllowed && line.isNull()))
            return std::nullopt;
    }
    while (lines.size() < BoardStore::kLines)
        lines.append(QJsonValue::Null);
    return lines;
}

bool shortText(const QJsonValue& value)
{
    return value.isString() && value.toString().size() <= kMaxTextLength;
}

// The fields of a result the board passes on, each with the type it must have.
enum class Type { Text, Bool, Lines, Texts, Numbers, Objects };
struct ResultField {
    const char* name;
    Type type;
};
// "forced" lists the guards a forced send went past. A price set's result adds
// "name", "refused" and "signs", each sign's outcome in the set's order.
constexpr ResultField kResultFields[] = {
    {"request_id", Type::Text}, {"op", Type::Text},           {"ok", Type::Bool},
    {"scheduled", Type::Bool},  {"at", Type::Text},           {"message", Type::Text},
    {"verified", Type::Bool},   {"differing", Type::Numbers}, {"time", Type::Text},
    {"error", Type::Text},      {"values", Type::Lines},      {"formats", Type::Lines},
    {"forced", Type::Texts},    {"name", Type::Text},         {"refused", Type::Bool},
    {"signs", Type::Objects},   {"dry_run", Type::Bool},      {"found", Type::Numbers},
};

bool hasType(const QJsonValue& value, Type type)
{
    switch (type) {
    case Type::Text:
        return shortText(value);
    case Type::Bool:
        return value.isBool();
    case Type::Lines:
        return lineTexts(value, kMaxLineText, true).has_value();
    case Type::Texts: {
        const QJsonArray items = value.toArray();
        return value.isArray() && std::all_of(items.begin(), items.end(), shortText);
    }
    case Type::Numbers:
        for (const QJsonValue& n : value.toArray())
            if (!n.isDouble())
                return false;
        return value.isArray();
    case Type::Objects: {
        const QJsonArray items = value.toArray();
        return value.isArray() && std::all_of(items.begin(), items.end(), [](const QJsonValue& item) {
                   return item.isObject();
               });
    }
    }
    return false;
}

std::optional<QJsonObject> resultFields(const QJsonObject& given, QString* refusal)
{
    if (!given.value("ok").isBool()) {
        *refusal = QStringLiteral("a result without \"ok\"");
        return std::nullopt;
    }
    QJsonObject kept;
    for (const ResultField& field : kResultFields) {
        const QJsonValue value = given.value(QLatin1String(field.name));
        if (value.isUndefined() || (value.isNull() && QLatin1String(field.name) == QLatin1String("op")))
            continue;
        if (!hasType(value, field.type)) {
            *refusal = QStringLiteral("result field \"%1\" has the wrong type").arg(field.name);
            return std::nullopt;
        }
        kept.insert(QLatin1String(field.name), value);
    }
    return kept;
}

std::optional<QJsonObject> pendingEntry(const QJsonValue& value)
{
    const QJsonObject given = value.toObject();
    if (!value.isObject() || !shortText(given.value("request_id")) || !shortText(given.value("at")))
        return std::nullopt;
    QJsonObject entry{{"request_id", given.value("request_id")},
                      {"at", given.value("at")},
                      {"op", shortText(given.value("op")) ? given.value("op") : QJsonValue("send")}};
    if (shortText(given.value("name"))) // a price set's
        entry.insert("name", given.value("name"));
    if (given.contains("values")) {
        const std::optional<QJsonArray> values = lineTexts(given.value("values"), kMaxLineText, true);
        if (!values)
            return std::nullopt;
        entry.insert("values", *values);
    }
    return entry;
}

} // namespace

BoardStore::BoardStore(QStringList sites) : m_onlySites(std::move(sites)) { }

namespace {

QStringList filtersFor(const QStringList& sites, std::initializer_list<const char*> tails)
{
    QStringList filters;
    for (const QString& site : sites)
        for (const char* tail : tails)
            filters.append(QStringLiteral("balo/%1/%2").arg(site, QLatin1String(tail)));
    return filters;
}

} // namespace

QStringList BoardStore::subscriptions() const
{
    return filtersFor(m_onlySites.isEmpty() ? QStringList{QStringLiteral("+")} : m_onlySites,
                      {"sign/+/result", "priceset/result"});
}

QStringList BoardStore::snapshotSubscriptions() const
{
    return filtersFor(m_onlySites.isEmpty() ? QStringList{QStringLiteral("+")} : m_onlySites,
                      {"status", "sign/+/state", "sign/+/schedule", "priceset/schedule"});
}

bool BoardStore::wanted(const QString& site) const
{
    return m_onlySites.isEmpty() || m_onlySites.contains(site);
}

BoardStore::Kind BoardStore::take(const QString& topic, const QByteArray& payload, bool retained,
                                  const QDateTime& now, QString* refusal)
{
    QString ignored;
    QString& why = refusal ? *refusal : ignored;
    const QStringList parts = topic.split(QLatin1Char('/'));
    if (parts.size() < 3 || parts[0] != QLatin1String("balo") || parts[1].isEmpty()
        || parts[1].size() > kMaxSiteLength || !wanted(parts[1])) {
        why = QStringLiteral("not a topic of a watched site");
        return Kind::Ignored;
    }
    if (payload.size() > kMaxPayloadBytes) {
        why = QStringLiteral("payload over %1 bytes").arg(kMaxPayloadBytes);
        return Kind::Ignored;
    }
    const QString& site = parts[1];
    if (parts.size() == 3 && parts[2] == kStatus)
        return takeStatus(site, payload, retained, now, &why);
    if (parts.size() == 4 && parts[2] == kPriceSet && parts[3] == QLatin1String("result"))
        return takeResult(site, -1, payload, now, &why);
    if (parts.size() == 4 && parts[2] == kPriceSet && parts[3] == QLatin1String("schedule"))
        return takeSetSchedule(site, payload, &why);
    const int id = parts.size() == 5 && parts[2] == kSign ? signIdOf(parts[3]) : -1;
    if (id < 0) {
        why = QStringLiteral("not a topic a gateway publishes");
        return Kind::Ignored;
    }
    const SignKey key{site, id};
    if (parts[4] == QLatin1String("state"))
        return takeState(key, payload, &why);
    if (parts[4] == QLatin1String("result"))
        return takeResult(site, id, payload, now, &why);
    if (parts[4] == QLatin1String("schedule"))
        return takeSchedule(key, payload, &why);
    why = QStringLiteral("not a topic a gateway publishes");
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
    const QByteArray& word = words.first();
    if (!payload.isEmpty() && word != "online" && word != "offline" && word != "refused") {
        *refusal = QStringLiteral("a status other than online, offline or refused");
        return Kind::Ignored;
    }
    QList<int> signs;
    QString sessionLost;
    for (const QByteArray& field : words.mid(1)) {
        if (field.startsWith("signs=")) {
            for (const QByteArray& id : field.mid(6).split(','))
                if (const int signId = signIdOf(QString::fromLatin1(id)); signId >= 0)
                    signs.append(signId);
        } else if (field.startsWith("session-lost=") && field.size() <= kMaxTextLength) {
            sessionLost = QString::fromLatin1(field.mid(13));
        }
    }
    Site& site = m_sites[name];
    const QString status = QString::fromLatin1(word);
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
    const auto found = m_sites.find(site);
    if (found == m_sites.end())
        return;
    std::optional<bool>& known = right == Right::Force ? found->second.mayForce : found->second.mayCommand;
    if (known == may)
        return;
    known = may;
    m_changedSites.insert(site);
}

void BoardStore::dropSite(const QString& name)
{
    if (!m_sites.erase(name))
        return;
    for (auto sign = m_signs.lower_bound(SignKey{name, 0}); sign != m_signs.end() && sign->first.site == name;) {
        m_changedSigns.insert(sign->first);
        sign = m_signs.erase(sign);
    }
    if (const auto results = m_results.find(name); results != m_results.end()) {
        m_resultCount -= qsizetype(results->second.size());
        m_results.erase(results);
    }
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
    m_synced = synced;
    for (const auto& [name, site] : m_sites)
        if (!site.signs.isEmpty())
            m_changedSites.insert(name);
}

BoardStore::Kind BoardStore::takeState(const SignKey& key, const QByteArray& payload, QString* refusal)
{
    if (payload.isEmpty()) { // the retained state was cleared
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
    Sign& sign = m_signs[key];
    sign.state = state;
    const QString attention = given->value("attention").toString();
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
    if (result->value("dry_run").toBool())
        return id < 0 ? Kind::DryRun : Kind::Ignored;
    keepResult(site, id, *result, now);
    return id >= 0 ? Kind::Result : Kind::PriceSetResult;
}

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

bool BoardStore::takePastResult(const QString& site, int id, const QJsonObject& given, const QDateTime& received,
                                bool asLast)
{
    QString refusal;
    const std::optional<QJsonObject> result = resultFields(given, &refusal);
    if (!result || !wanted(site))
        return false;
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
    Sign& sign = m_signs[key];
    if (!result.value("ok").toBool()) {
        sign.failure = {{"op", op}, {"error", result.value("error")}, {"time", result.value("time")}};
        return;
    }
    sign.failure = {};
    if (op == QLatin1String("send"))
        sign.forced = result.value("forced").toArray();
}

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
            if (signId < 0 || signId > 99 || (refused && !outcome["refused"].toBool()))
                continue;
            QJsonObject sign = outcome.toObject();
            sign.insert("op", QStringLiteral("send"));
            sign.insert("time", result.value("time"));
            noteOutcome({site, signId}, sign);
            markSign({site, signId});
        }
    }
    QJsonObject logged{{"seq", m_nextSeq},
                       {"site", site},
                       {"id", id >= 0 ? QJsonValue(id) : QJsonValue()},
                       {"received", isoText(now)}};
    for (auto field = result.begin(); field != result.end(); ++field)
        logged.insert(field.key(), field.value());
    keepPerSite(site, logged);
}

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
    if (fullest->second.empty())
        m_results.erase(fullest);
}

namespace {

// A retained list of pending commands ({"pending":[...]}), each entry checked.
std::optional<QJsonArray> pendingList(const QByteArray& payload, QString* refusal)
{
    QJsonArray pending;
    if (payload.isEmpty())
        return pending;
    const std::optional<QJsonObject> given = parseObject(payload, refusal);
    if (!given)
        return std::nullopt;
    const QJsonValue list = given->value("pending");
    if (!list.isArray() || list.toArray().size() > kMaxPending) {
        *refusal = QStringLiteral("a schedule without a \"pending\" list");
        return std::nullopt;
    }
    for (const QJsonValue& value : list.toArray()) {
        const std::optional<QJsonObject> entry = pendingEntry(value);
        if (!entry) {
            *refusal = QStringLiteral("a pending command without request_id and at");
            return std::nullopt;
        }
        pending.append(*entry);
    }
    return pending;
}

} // namespace

BoardStore::Kind BoardStore::takeSetSchedule(const QString& site, const QByteArray& payload, QString* refusal)
{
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
    dropIfEmpty(key);
    markSign(key);
    return Kind::Schedule;
}

void BoardStore::dropIfEmpty(const SignKey& key)
{
    const auto sign = m_signs.find(key);
    if (sign != m_signs.end() && sign->second.state.isEmpty() && sign->second.lastResult.isEmpty()
        && sign->second.pending.isEmpty() && sign->second.awaiting.isEmpty())
        m_signs.erase(sign);
}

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
    m_connected = connected;
    if (connected)
        m_connectedAt = now;
    else
        m_synced = false;
    m_connectionChanged = true;
}

// Without a connection, or before the gateway's status has come, what the
// board shows of a site may be out of date.
QString BoardStore::shownStatus(const Site& site) const
{
    return (!m_connected || site.status.isEmpty()) ? QStringLiteral("unsynced") : site.status;
}

std::map<QString, QString> BoardStore::siteStatuses() const
{
    std::map<QString, QString> statuses;
    for (const auto& [name, site] : m_sites)
        statuses[name] = shownStatus(site);
    return statuses;
}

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
    if (m_synced)
        for (int id : site.signs)
            if (const auto sign = m_signs.find(SignKey{name, id}); sign == m_signs.end() || sign->second.state.isEmpty())
                missing.append(id);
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
    for (auto field = sign.state.begin(); field != sign.state.end(); ++field)
        json.insert(field.key(), field.value());
    if (sign.state.isEmpty())
        json.insert("values", QJsonValue());
    json.insert("last_result", sign.lastResult.isEmpty() ? QJsonValue() : QJsonValue(sign.lastResult));
    json.insert("pending", sign.pending);
    // A sign stands out while a command for it failed (until a later one
    // succeeds), while its gateway says it needs attention, or while its last
    // verify read back other values than were sent.
    QJsonValue attention;
    QJsonValue since;
    if (!sign.failure.isEmpty()) {
        attention = QStringLiteral("failed");
        since = sign.failure.value("time");
        json.insert("failure", sign.failure);
    } else if (!sign.gatewayAttention.isEmpty()) {
        attention = sign.gatewayAttention;
        if (!sign.gatewayAttentionSince.isEmpty())
            since = sign.gatewayAttentionSince;
    } else if (sign.lastResult.value("verified") == QJsonValue(false)) {
        attention = QStringLiteral("differs");
        since = sign.lastResult.value("time");
    }
    json.insert("attention", attention);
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

const QByteArray& BoardStore::signBytes(const SignKey& key, const Sign& sign) const
{
    if (sign.json.isEmpty())
        sign.json = QJsonDocument(signJson(key, sign)).toJson(QJsonDocument::Compact);
    return sign.json;
}

QByteArray BoardStore::signsJson() const
{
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
    for (const auto& [site, kept] : m_results)
        for (auto result = kept.rbegin(); result != kept.rend() && result->seq > seq; ++result)
            newer.push_back(&*result);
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
    for (auto field = extra.begin(); field != extra.end(); ++field)
        text += ",\"" + field.key().toUtf8() + "\":" + compact(QJsonArray{field.value()}).mid(1).chopped(1);
    return text + R"(,"sites":)" + compact(sitesJson()) + R"(,"signs":)" + signsJson() + R"(,"results":)"
           + compact(resultsSince(qMax<qint64>(0, lastResultSeq() - 100))) + '}';
}

QByteArray BoardStore::takeChanges()
{
    if (!m_connectionChanged && m_changedSites.empty() && m_changedSigns.empty() && m_removedSites.empty()
        && m_reportedSeq == lastResultSeq())
        return {};
    QJsonArray sites;
    if (m_connectionChanged) {
        sites = sitesJson();
    } else {
        for (const QString& name : m_changedSites)
            sites.append(siteJson(name, m_sites.at(name)));
    }
    QByteArray signs = "[";
    QJsonArray removed;
    for (const SignKey& key : m_changedSigns) {
        const auto sign = m_signs.find(key);
        if (sign == m_signs.end()) {
            removed.append(QJsonObject{{"site", key.site}, {"id", key.id}});
            continue;
        }
        if (signs.size() > 1)
            signs += ',';
        signs += signBytes(key, sign->second);
    }
    const QByteArray update = R"({"type":"update","connected":)" + QByteArray(m_connected ? "true" : "false")
                              + R"(,"sites":)" + compact(sites) + R"(,"signs":)" + signs + R"(],"removed":)"
                              + compact(removed) + R"(,"removed_sites":)"
                              + compact(QJsonArray::fromStringList({m_removedSites.begin(), m_removedSites.end()}))
                              + R"(,"results":)" + compact(resultsSince(m_reportedSeq)) + '}';
    dropChanges();
    return update;
}

void BoardStore::dropChanges()
{
    m_changedSites.clear();
    m_changedSigns.clear();
    m_removedSites.clear();
    m_reportedSeq = lastResultSeq();
    m_connectionChanged = false;
}

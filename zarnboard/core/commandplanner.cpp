/*
 * Checks the JSON body of a command request and builds from it a list of publications, each a
 * topic with its payload. plan() parses the body and runs each command through planOne(), which
 * plans the commands for signs itself and passes price sets to planPriceSet() and commands for a
 * site's gateway to planSiteCommand(). All three append to one list, which is given back only once
 * the last command has passed. A failing check writes its reason through the refusal pointer and
 * ends the planning. Between calls the planner keeps just the site list and the source of request
 * ids.
 */
#include "commandplanner.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <set>

namespace {

constexpr int kLines = 6;
constexpr int kMaxSignId = 99;
// The same bound as GatewayTopic::kMaxSiteLength. With a higher one here, commands could go to a
// site whose answers GatewayTopic::parse then refuses for the length of its name.
constexpr qsizetype kMaxSiteLength = 100;
constexpr qsizetype kMaxRequestIdLength = 100;
constexpr qsizetype kMaxNameLength = 200;

// Which fields each op takes besides site and ids; anything else is refused.
struct OpFields {
    const char* op;
    QStringList fields;
};
// Read by planOne() for commands to signs; cancel stands here for its form with ids. A priceset, a
// scan and a cancel without ids are routed elsewhere before the lookup. Only send lists force, so
// no other op of this table can reach a force topic.
const OpFields kOps[] = {
    {"send", {"values", "verify", "at", "expires", "force"}},
    {"fetch", {"at", "expires"}},
    {"dim", {"level", "auto", "at", "expires"}},
    {"formats", {"formats", "verify", "at", "expires"}},
    {"selftest", {"at", "expires"}},
    {"cancel", {"request_id"}},
};

// The pointer goes into the static table, so it stays valid. Null means an unknown op, and also a
// missing or non-text one, which the caller reads as an empty string.
const OpFields* opFields(const QString& op)
{
    for (const OpFields& entry : kOps)
        if (op == QLatin1String(entry.op))
            return &entry;
    return nullptr;
}

// Returns false whatever the reason, so that a bool check can set the refusal and leave in one
// statement.
bool fail(QString* refusal, const QString& why)
{
    *refusal = why;
    return false;
}

// The name becomes one level of the topic: a slash would add levels, and + and # are MQTT
// wildcards, which may not stand in a topic that is published to. A value that is not a text reads
// as empty and is refused too.
bool validSite(const QJsonValue& value)
{
    static const QRegularExpression forbidden(QStringLiteral("[/+#\\x00-\\x1f]"));
    const QString site = value.toString();
    return value.isString() && !site.isEmpty() && site.size() <= kMaxSiteLength && !site.contains(forbidden);
}

// An RFC 3339 time: a date, a time and an offset (Z or +hh:mm).
bool validTime(const QJsonValue& value)
{
    // Pattern and parser each catch what the other lets by. Without the pattern, a time with no
    // offset would be read as local time; without the parser, 2026-02-30T06:00:00Z would pass,
    // since its digits are in the right places.
    static const QRegularExpression form(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?(Z|[+-]\\d\\d:\\d\\d)$"));
    return value.isString() && form.match(value.toString()).hasMatch()
           && QDateTime::fromString(value.toString(), Qt::ISODateWithMs).isValid();
}

// Six values, a text or null each (null: keep the line); the text is checked
// for length only, the gateway fits it to the line's format.
std::optional<QJsonArray> lineValues(const QJsonValue& value, QString* refusal)
{
    // A missing "values" arrives as undefined, which is not an array, so it is refused here as
    // well.
    if (!value.isArray() || value.toArray().size() > kLines) {
        *refusal = QStringLiteral("\"values\" is a list of at most six texts or nulls");
        return std::nullopt;
    }
    QJsonArray values = value.toArray();
    bool any = false;
    for (int line = 0; line < values.size(); ++line) {
        const QJsonValue v = values[line];
        if (!v.isNull() && (!v.isString() || v.toString().size() > CommandPlanner::kMaxValueLength)) {
            *refusal = QStringLiteral("value of line %1 is not a text of at most %2 characters or null")
                           .arg(line + 1)
                           .arg(CommandPlanner::kMaxValueLength);
            return std::nullopt;
        }
        // An empty text counts as a value, so ["",null] passes while [null,null] does not.
        any = any || v.isString();
    }
    if (!any) {
        *refusal = QStringLiteral("\"values\" holds no value to send");
        return std::nullopt;
    }
    while (values.size() < kLines)
        values.append(QJsonValue::Null);
    return values;
}

std::optional<QList<int>> signIds(const QJsonValue& value, QString* refusal)
{
    // Catches repeats: for [3,3] the second insert reports false and the list is refused, so one
    // command never plans the same sign twice.
    std::set<int> seen;
    QList<int> ids;
    for (const QJsonValue& id : value.toArray()) {
        const double n = id.toDouble(-1);
        if (!id.isDouble() || n != int(n) || n < 0 || n > kMaxSignId || !seen.insert(int(n)).second) {
            *refusal = QStringLiteral("\"ids\" holds something other than distinct Sign IDs 0 to 99");
            return std::nullopt;
        }
        ids.append(int(n));
    }
    // Anything but an array turns into an empty one above, so the loop does nothing and the
    // refusal falls here. That covers a missing "ids" too.
    if (!value.isArray() || ids.isEmpty()) {
        *refusal = QStringLiteral("\"ids\" is a list of Sign IDs and may not be empty");
        return std::nullopt;
    }
    return ids;
}

// The checks of the fields besides values, ids and site.
bool checkField(const QString& name, const QJsonValue& value, QString* refusal)
{
    if ((name == QLatin1String("verify") || name == QLatin1String("force")
         || name == QLatin1String("any_date"))
        && !value.isBool())
        return fail(refusal, QStringLiteral("\"%1\" is true or false").arg(name));
    if ((name == QLatin1String("at") || name == QLatin1String("expires")) && !validTime(value))
        return fail(refusal, QStringLiteral("\"%1\" is not an RFC 3339 time with its offset, such as "
                                            "2026-12-17T06:00:00+01:00")
                                 .arg(name));
    if (name == QLatin1String("request_id")
        && (!value.isString() || value.toString().isEmpty() || value.toString().size() > kMaxRequestIdLength))
        return fail(
            refusal,
            QStringLiteral("\"request_id\" is a text of 1 to %1 characters").arg(kMaxRequestIdLength));
    // Fields with no rule above, such as level, auto, formats and a price set's date, pass as they
    // were given.
    return true;
}

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

constexpr qsizetype kMaxByLength = 64;

// Who asked is the signed-in user, never what the body claims; a gateway
// takes at most 64 characters.
QByteArray signedBy(const QByteArray& payload, const QString& by)
{
    // An empty payload has to stay empty, because that is how a publication says it has no dry
    // run; parsing it would turn it into an object holding just "by". With no user name the
    // payload goes back unchanged.
    if (payload.isEmpty() || by.isEmpty())
        return payload;
    QJsonObject object = QJsonDocument::fromJson(payload).object();
    object.insert("by", by.left(kMaxByLength));
    return compact(object);
}

} // namespace

// The function must be callable: it is invoked while planning for each publication except a
// cancel, which reuses the id it was given. Ids drawn before a later command is refused are simply
// not used.
CommandPlanner::CommandPlanner(std::function<QString()> requestIds) : m_requestIds(std::move(requestIds)) { }

QString CommandPlanner::randomRequestId()
{
    // Zeros fill the number up to 16 hex digits, so the id has a fixed length: 255 gives
    // zb-00000000000000ff.
    return QStringLiteral("zb-%1").arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
}

std::optional<QList<Publication>> CommandPlanner::plan(const QByteArray& body, const QString& by,
                                                       QString* refusal) const
{
    // Comes before the parser, so an oversized body costs no parsing.
    if (body.size() > kMaxBodyBytes) {
        *refusal = QStringLiteral("the request is over %1 bytes").arg(kMaxBodyBytes);
        return std::nullopt;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || (!document.isObject() && !document.isArray())) {
        *refusal = QStringLiteral("the request is not a JSON object or list of objects");
        return std::nullopt;
    }
    // A single object is wrapped into a list of one, so the loop below handles both forms alike.
    const QJsonArray commands = document.isArray() ? document.array() : QJsonArray{document.object()};
    // Only [] ends here. A bare {} counts as one command and is refused by planOne() for its
    // missing site.
    if (commands.isEmpty()) {
        *refusal = QStringLiteral("the request holds no command");
        return std::nullopt;
    }
    QList<Publication> planned;
    for (qsizetype i = 0; i < commands.size(); ++i) {
        QString why;
        if (!commands[i].isObject()) {
            *refusal = QStringLiteral("command %1: not a JSON object").arg(i + 1);
            return std::nullopt;
        }
        QJsonObject command = commands[i].toObject();
        // Has to go before planOne(), whose field checks would refuse "by" as an unknown field.
        command.remove("by"); // the signed-in user's, below
        if (!planOne(command, planned, &why)) {
            *refusal = commands.size() > 1 ? QStringLiteral("command %1: %2").arg(i + 1).arg(why) : why;
            return std::nullopt;
        }
        // Counts over the whole request, not per command, and is checked after each one, so a long
        // request stops soon after it crosses the limit. Exactly kMaxPublications is still
        // accepted.
        if (planned.size() > kMaxPublications) {
            *refusal = QStringLiteral("the request names more than %1 signs").arg(kMaxPublications);
            return std::nullopt;
        }
    }
    // Signing waits until everything has passed and covers the dry run too, so both payloads of a
    // price set name the same user.
    for (Publication& publication : planned) {
        publication.payload = signedBy(publication.payload, by);
        publication.dryRunPayload = signedBy(publication.dryRunPayload, by);
    }
    return planned;
}

bool CommandPlanner::checkSite(const QJsonValue& site, QString* refusal) const
{
    if (!validSite(site))
        return fail(refusal, QStringLiteral("\"site\" is a site name (no /, + or #)"));
    // With no sites set, every well-formed name is accepted.
    if (!m_sites.isEmpty() && !m_sites.contains(site.toString()))
        return fail(refusal, QStringLiteral("site \"%1\" is not one of this board's sites (%2)")
                                 .arg(site.toString(), m_sites.join(QStringLiteral(", "))));
    return true;
}

bool CommandPlanner::planOne(const QJsonObject& command, QList<Publication>& out, QString* refusal) const
{
    const QString op = command.value("op").toString();
    // Goes before the site check, because a price set may name its sites under "sites" and have no
    // "site" at all. planPriceSet() checks each of them itself.
    if (op == QLatin1String("priceset"))
        return planPriceSet(command, out, refusal);
    if (!checkSite(command.value("site"), refusal))
        return false;
    // The presence of "ids" decides who gets a cancel: with it the signs named, without it the
    // site's gateway.
    if (op == QLatin1String("scan") || (op == QLatin1String("cancel") && !command.contains("ids")))
        return planSiteCommand(command, out, refusal);
    const OpFields* fields = opFields(op);
    if (!fields)
        return fail(refusal, QStringLiteral(
                                 "\"op\" is one of send, fetch, dim, formats, selftest, cancel, priceset, scan"));
    const std::optional<QList<int>> ids = signIds(command.value("ids"), refusal);
    if (!ids)
        return false;
    // Built up from checked fields instead of copied from the command. The site and the ids stay
    // out of it, as the topic carries them.
    QJsonObject payload{{"op", op}};
    for (auto field = command.begin(); field != command.end(); ++field) {
        const QString name = field.key();
        if (name == QLatin1String("site") || name == QLatin1String("ids") || name == QLatin1String("op"))
            continue;
        if (!fields->fields.contains(name))
            return fail(refusal, QStringLiteral("\"%1\" is not a field of %2").arg(name, op));
        if (!checkField(name, field.value(), refusal))
            return false;
        payload.insert(name, field.value());
    }
    if (op == QLatin1String("send")) {
        // Makes "values" compulsory for a send, and puts the list padded to six lines in place of
        // the raw one the loop inserted.
        const std::optional<QJsonArray> values = lineValues(command.value("values"), refusal);
        if (!values)
            return false;
        payload.insert("values", *values);
    }
    // checkField() sees only fields that are present, so a missing request_id needs this check of
    // its own.
    if (op == QLatin1String("cancel") && !command.contains("request_id"))
        return fail(refusal, QStringLiteral("cancel names the request_id of the scheduled command"));
    const QString site = command.value("site").toString();
    // A forced send goes to the force topic, which the broker's ACL grants on its own.
    const QLatin1String topicTail(command.value("force").toBool() ? "force" : "cmd");
    // One publication per sign, in the order of the ids: a send to north with [1,2] gives
    // balo/north/sign/1/cmd and balo/north/sign/2/cmd, each with its own request id.
    for (int id : *ids) {
        // A cancel names the scheduled command's request; every other command gets its own.
        const QString requestId =
            op == QLatin1String("cancel") ? command.value("request_id").toString() : m_requestIds();
        // Overwrites the previous sign's id. The object can be reused because compact() has
        // already turned the earlier payload into bytes.
        payload.insert("request_id", requestId);
        out.append({QStringLiteral("balo/%1/sign/%2/%3").arg(site).arg(id).arg(topicTail), compact(payload), site,
                    id, requestId, op});
    }
    return true;
}

// A command for the site's gateway itself: a scan, or the cancel of a
// scheduled price set (a cancel without "ids").
bool CommandPlanner::planSiteCommand(const QJsonObject& command, QList<Publication>& out, QString* refusal) const
{
    const QString op = command.value("op").toString();
    // planOne() sends only scan and cancel here, so anything that is not a scan is a cancel.
    const bool scan = op == QLatin1String("scan");
    QJsonObject payload{{"op", op}};
    for (auto field = command.begin(); field != command.end(); ++field) {
        const QString name = field.key();
        if (name == QLatin1String("site") || name == QLatin1String("op"))
            continue;
        // Each op takes a single field of its own: ids for a scan, request_id for a cancel.
        if (name != (scan ? QLatin1String("ids") : QLatin1String("request_id")))
            return fail(refusal, QStringLiteral("\"%1\" is not a field of %2").arg(name, op));
        // A scan may leave "ids" out, but if it has them they follow the same rules as for signs,
        // so an empty list is refused.
        if (scan && !signIds(field.value(), refusal))
            return false;
        if (!checkField(name, field.value(), refusal))
            return false;
        payload.insert(name, field.value());
    }
    if (!scan && !command.contains("request_id"))
        return fail(refusal, QStringLiteral("cancel names the request_id of the scheduled command"));
    const QString requestId = scan ? m_requestIds() : command.value("request_id").toString();
    payload.insert("request_id", requestId);
    const QString site = command.value("site").toString();
    // Scan and cancel share the topic of unforced price sets; the "op" in the payload tells them
    // apart.
    out.append({QStringLiteral("balo/%1/priceset/cmd").arg(site), compact(payload), site, -1, requestId, op, {}});
    return true;
}

namespace {

// A price set's signs for one site: values by Sign ID.
bool checkSetSigns(const QJsonValue& value, const QString& where, QString* refusal)
{
    const QJsonObject signs = value.toObject();
    if (!value.isObject() || signs.isEmpty())
        return fail(refusal, QStringLiteral("%1 has \"signs\": values by Sign ID").arg(where));
    for (auto sign = signs.begin(); sign != signs.end(); ++sign) {
        bool number = false;
        const int id = sign.key().toInt(&number);
        // Comparing with the number written back refuses spellings such as "01" or "+1". Otherwise
        // "1" and "01" could stand side by side as two keys for one sign.
        if (!number || id < 0 || id > kMaxSignId || QString::number(id) != sign.key())
            return fail(refusal, QStringLiteral("%1: \"%2\" is not a Sign ID 0 to 99").arg(where, sign.key()));
        QString why;
        // Used only as a check: the padded list is dropped, and planPriceSet() sends the signs as
        // they were given.
        if (!lineValues(sign.value(), &why))
            return fail(refusal, QStringLiteral("%1, sign %2: %3").arg(where, sign.key(), why));
    }
    return true;
}

} // namespace

// One priceset command per site, the same set's fields for each. A set for
// several sites is planned at every site first.
bool CommandPlanner::planPriceSet(const QJsonObject& command, QList<Publication>& out, QString* refusal) const
{
    static const QStringList known{"site",   "sites", "op", "name",    "signs",   "date",
                                   "verify", "force", "at", "expires", "any_date"};
    for (const QString& name : command.keys())
        if (!known.contains(name))
            return fail(refusal, QStringLiteral("\"%1\" is not a field of priceset").arg(name));
    const QJsonValue name = command.value("name");
    if (!name.isString() || name.toString().isEmpty() || name.toString().size() > kMaxNameLength)
        return fail(refusal,
                    QStringLiteral("a price set has a \"name\" of 1 to %1 characters").arg(kMaxNameLength));
    // True on both sides means the two forms are mixed, false on both means neither is there.
    // "signs" without "site" gets through, but its empty site name then fails in checkSite().
    if (command.contains("sites") == (command.contains("site") || command.contains("signs")))
        return fail(refusal, QStringLiteral("a price set names either \"site\" and its \"signs\", or "
                                            "\"sites\": signs by site"));
    QJsonObject bySite = command.value("sites").toObject();
    // The single-site form becomes a map of one entry, so the rest of the method knows one form
    // only.
    if (!command.contains("sites"))
        bySite.insert(command.value("site").toString(), command.value("signs"));
    // A single site without "signs" ends here too, since inserting an undefined value adds no key
    // and leaves the map empty.
    if ((command.contains("sites") && !command.value("sites").isObject()) || bySite.isEmpty())
        return fail(refusal, QStringLiteral("\"sites\" holds the signs of each site: {\"north\":{\"1\":[...]}}"));
    // Every site is checked before the first request id is drawn or anything is appended.
    for (auto site = bySite.begin(); site != bySite.end(); ++site) {
        if (!checkSite(site.key(), refusal))
            return false;
        if (!checkSetSigns(site.value(), QStringLiteral("price set at %1").arg(site.key()), refusal))
            return false;
    }
    QJsonObject fields{{"op", "priceset"}, {"name", name}};
    // The set's date is the gateway's to judge, by its own clock.
    for (const char* field : {"date", "verify", "force", "at", "expires", "any_date"}) {
        const QString key = QLatin1String(field);
        // An absent field must be skipped, as checkField() would refuse its undefined value, for
        // example as not true or false.
        if (!command.contains(key))
            continue;
        if (!checkField(key, command.value(key), refusal))
            return false;
        fields.insert(key, command.value(key));
    }
    const QString topicTail = command.value("force").toBool() ? QStringLiteral("force") : QStringLiteral("cmd");
    for (auto site = bySite.begin(); site != bySite.end(); ++site) {
        QJsonObject payload = fields;
        // Drawn once per site: the command and its dry run share the id, while two sites get
        // different ones.
        const QString requestId = m_requestIds();
        payload.insert("request_id", requestId);
        payload.insert("signs", site.value());
        QByteArray dryRun;
        // Goes by the number of sites, not by the form used: "sites" with a single entry gets no
        // dry run.
        if (bySite.size() > 1) {
            // A copy of the finished payload, so that the dry run differs from the real command in
            // "dry_run" alone.
            QJsonObject plan = payload;
            plan.insert("dry_run", true);
            dryRun = compact(plan);
        }
        // A forced set, and its dry run, go to the force topic, which the
        // broker's ACL grants on its own.
        out.append({QStringLiteral("balo/%1/priceset/%2").arg(site.key(), topicTail), compact(payload), site.key(),
                    -1, requestId, QStringLiteral("priceset"), dryRun});
    }
    return true;
}

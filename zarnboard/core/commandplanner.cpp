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
constexpr qsizetype kMaxSiteLength = 100;
constexpr qsizetype kMaxRequestIdLength = 100;
constexpr qsizetype kMaxNameLength = 200;
constexpr qsizetype kMaxByLength = 64;

// Which fields each op takes besides site and ids; anything else is refused.
struct OpFields {
    const char* op;
    QStringList fields;
};
const OpFields kOps[] = {
    {"send", {"values", "verify", "at", "force"}}, {"fetch", {"at"}},    {"dim", {"level", "auto", "at"}},
    {"formats", {"formats", "verify", "at"}},      {"selftest", {"at"}}, {"cancel", {"request_id"}},
};

const OpFields* opFields(const QString& op)
{
    for (const OpFields& entry : kOps)
        if (op == QLatin1String(entry.op))
            return &entry;
    return nullptr;
}

bool fail(QString* refusal, const QString& why)
{
    *refusal = why;
    return false;
}

bool validSite(const QJsonValue& value)
{
    static const QRegularExpression forbidden(QStringLiteral("[/+#\\x00-\\x1f]"));
    const QString site = value.toString();
    return value.isString() && !site.isEmpty() && site.size() <= kMaxSiteLength && !site.contains(forbidden);
}

// An RFC 3339 time: a date, a time and an offset (Z or +hh:mm).
bool validTime(const QJsonValue& value)
{
    static const QRegularExpression form(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?(Z|[+-]\\d\\d:\\d\\d)$"));
    return value.isString() && form.match(value.toString()).hasMatch()
           && QDateTime::fromString(value.toString(), Qt::ISODateWithMs).isValid();
}

// Six values, a text or null each (null: keep the line); the text is checked
// for length only, the gateway fits it to the line's format.
std::optional<QJsonArray> lineValues(const QJsonValue& value, QString* refusal)
{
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
    if (!value.isArray() || ids.isEmpty()) {
        *refusal = QStringLiteral("\"ids\" is a list of Sign IDs and may not be empty");
        return std::nullopt;
    }
    return ids;
}

// The checks of the fields besides values, ids and site.
bool checkField(const QString& name, const QJsonValue& value, QString* refusal)
{
    if ((name == QLatin1String("verify") || name == QLatin1String("force")) && !value.isBool())
        return fail(refusal, QStringLiteral("\"%1\" is true or false").arg(name));
    if (name == QLatin1String("at") && !validTime(value))
        return fail(refusal, QStringLiteral("\"at\" is not an RFC 3339 time with its offset, such as "
                                            "2026-12-17T06:00:00+01:00"));
    if (name == QLatin1String("request_id")
        && (!value.isString() || value.toString().isEmpty() || value.toString().size() > kMaxRequestIdLength))
        return fail(
            refusal,
            QStringLiteral("\"request_id\" is a text of 1 to %1 characters").arg(kMaxRequestIdLength));
    return true;
}

// Who asked is the signed-in user, never what the body claims; a gateway
// takes at most 64 characters.
void signedBy(QJsonObject& payload, const QString& by)
{
    if (!by.isEmpty())
        payload.insert("by", by.left(kMaxByLength));
}

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

CommandPlanner::CommandPlanner(std::function<QString()> requestIds) : m_requestIds(std::move(requestIds)) { }

QString CommandPlanner::randomRequestId()
{
    return QStringLiteral("zb-%1").arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
}

std::optional<QList<Publication>> CommandPlanner::plan(const QByteArray& body, const QString& by,
                                                       QString* refusal) const
{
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
    const QJsonArray commands = document.isArray() ? document.array() : QJsonArray{document.object()};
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
        if (!planOne(commands[i].toObject(), by, planned, &why)) {
            *refusal = commands.size() > 1 ? QStringLiteral("command %1: %2").arg(i + 1).arg(why) : why;
            return std::nullopt;
        }
        if (planned.size() > kMaxPublications) {
            *refusal = QStringLiteral("the request names more than %1 signs").arg(kMaxPublications);
            return std::nullopt;
        }
    }
    return planned;
}

bool CommandPlanner::planOne(const QJsonObject& command, const QString& by, QList<Publication>& out,
                             QString* refusal) const
{
    if (!validSite(command.value("site")))
        return fail(refusal, QStringLiteral("\"site\" is a site name (no /, + or #)"));
    if (!m_sites.isEmpty() && !m_sites.contains(command.value("site").toString()))
        return fail(refusal, QStringLiteral("site \"%1\" is not one of this board's sites (%2)")
                                 .arg(command.value("site").toString(), m_sites.join(QStringLiteral(", "))));
    const QString op = command.value("op").toString();
    if (op == QLatin1String("priceset"))
        return planPriceSet(command, by, out, refusal);
    const OpFields* fields = opFields(op);
    if (!fields)
        return fail(refusal,
                    QStringLiteral("\"op\" is one of send, fetch, dim, formats, selftest, cancel, priceset"));
    const std::optional<QList<int>> ids = signIds(command.value("ids"), refusal);
    if (!ids)
        return false;
    QJsonObject payload{{"op", op}};
    for (auto field = command.begin(); field != command.end(); ++field) {
        const QString name = field.key();
        if (name == QLatin1String("site") || name == QLatin1String("ids") || name == QLatin1String("op")
            || name == QLatin1String("by"))
            continue;
        if (!fields->fields.contains(name))
            return fail(refusal, QStringLiteral("\"%1\" is not a field of %2").arg(name, op));
        if (!checkField(name, field.value(), refusal))
            return false;
        payload.insert(name, field.value());
    }
    if (op == QLatin1String("send")) {
        const std::optional<QJsonArray> values = lineValues(command.value("values"), refusal);
        if (!values)
            return false;
        payload.insert("values", *values);
    }
    if (op == QLatin1String("cancel") && !command.contains("request_id"))
        return fail(refusal, QStringLiteral("cancel names the request_id of the scheduled command"));
    signedBy(payload, by);
    const QString site = command.value("site").toString();
    // A forced send goes to the force topic, which the broker's ACL grants on its own.
    const QLatin1String topicTail(command.value("force").toBool() ? "force" : "cmd");
    for (int id : *ids) {
        // A cancel names the scheduled command's request; every other command gets its own.
        const QString requestId =
            op == QLatin1String("cancel") ? command.value("request_id").toString() : m_requestIds();
        payload.insert("request_id", requestId);
        out.append({QStringLiteral("balo/%1/sign/%2/%3").arg(site).arg(id).arg(topicTail), compact(payload), site,
                    id, requestId, op});
    }
    return true;
}

bool CommandPlanner::planPriceSet(const QJsonObject& command, const QString& by, QList<Publication>& out,
                                  QString* refusal) const
{
    static const QStringList known{"site", "op", "name", "signs", "verify", "by"};
    for (const QString& name : command.keys())
        if (!known.contains(name))
            return fail(refusal, QStringLiteral("\"%1\" is not a field of priceset").arg(name));
    const QJsonValue name = command.value("name");
    if (!name.isString() || name.toString().isEmpty() || name.toString().size() > kMaxNameLength)
        return fail(refusal,
                    QStringLiteral("a price set has a \"name\" of 1 to %1 characters").arg(kMaxNameLength));
    const QJsonObject signs = command.value("signs").toObject();
    if (signs.isEmpty())
        return fail(refusal, QStringLiteral("a price set has \"signs\": values by Sign ID"));
    for (auto sign = signs.begin(); sign != signs.end(); ++sign) {
        bool number = false;
        const int id = sign.key().toInt(&number);
        if (!number || id < 0 || id > kMaxSignId || QString::number(id) != sign.key())
            return fail(refusal,
                        QStringLiteral("price set: \"%1\" is not a Sign ID 0 to 99").arg(sign.key()));
        QString why;
        if (!lineValues(sign.value(), &why))
            return fail(refusal, QStringLiteral("price set, sign %1: %2").arg(sign.key(), why));
    }
    if (command.contains("verify") && !checkField("verify", command.value("verify"), refusal))
        return false;
    const QString site = command.value("site").toString();
    const QString requestId = m_requestIds();
    QJsonObject payload{{"op", "priceset"},
                        {"request_id", requestId},
                        {"name", name},
                        {"signs", signs},
                        {"verify", command.value("verify").toBool(false)}};
    signedBy(payload, by);
    out.append({QStringLiteral("balo/%1/priceset/cmd").arg(site), compact(payload), site, -1, requestId,
                QStringLiteral("priceset")});
    return true;
}

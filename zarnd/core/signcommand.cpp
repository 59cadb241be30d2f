/*
 * Turns a topic and its JSON payload into a checked SignCommand or a refusal text, and builds the
 * site's topic names. CommandParser::parse() settles what the force topics allow and leaves the
 * rest to parseOn(), which checks topic, size, JSON and op before the field readers fill the
 * command. A reader returns nothing on success and the refusal otherwise, and the first refusal
 * ends the reading. The request id, op and reply topic stay in the result as far as they were
 * read, so a refusal can be answered too.
 */
#include "signcommand.h"

#include "jsonkeys.h"
#include "requestcheck.h"
#include "rfc3339.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

using Op = SignCommand::Op;

struct OpRule {
    Op op;
    const char* name;
    QSet<QString> fields; // besides "op", "request_id" and "by", which every op takes
};

// The only list of ops and their fields: parseOn() refuses any field not named here before a
// reader sees it, so a new field needs an entry here as well as a reader. Scan and cancel take no
// "at", so neither can be scheduled.
const std::array<OpRule, 8> kOps = {{
    {Op::Send, "send", {"values", "verify", "force", "at", "expires"}},
    {Op::Fetch, "fetch", {"at", "expires"}},
    {Op::Dim, "dim", {"auto", "level", "at", "expires"}},
    {Op::Formats, "formats", {"formats", "verify", "at", "expires"}},
    {Op::SelfTest, "selftest", {"at", "expires"}},
    {Op::Cancel, "cancel", {}},
    {Op::PriceSet,
     "priceset",
     {"name", "signs", "date", "verify", "force", "at", "expires", "dry_run", "any_date"}},
    {Op::Scan, "scan", {"ids", "expires"}},
}};

// A sign's topic takes every op but priceset and scan; the site's topic (the
// price sets') those two and cancel.
bool takesOp(bool priceSetTopic, Op op)
{
    // Cancel goes anywhere; for the others, being a site op must equal being on the site's topic.
    // Fetch on a sign's topic compares false with false and passes, scan there compares true with
    // false and fails.
    return op == Op::Cancel || (op == Op::PriceSet || op == Op::Scan) == priceSetTopic;
}

QString opNames(bool priceSetTopic)
{
    // Used in refusals, in table order: the site's topic gives "cancel, priceset, scan".
    QStringList names;
    for (const OpRule& rule : kOps)
        if (takesOp(priceSetTopic, rule.op))
            names.append(QString::fromLatin1(rule.name));
    return names.join(QStringLiteral(", "));
}

// Counted as QString does, in UTF-16 units, so a character outside the basic plane counts as two.
constexpr qsizetype kMaxRequestIdLength = 200;

// The pointer is into the static table and stays valid. Names match by exact case; an unknown one
// gives null.
const OpRule* ruleFor(const QString& name)
{
    for (const OpRule& rule : kOps)
        if (name == QLatin1String(rule.name))
            return &rule;
    return nullptr;
}

// A failed check: the refusal text.
using Check = std::optional<QString>;

// Only the form: which levels a sign takes is the job planner's to say.
Check readLevel(const QJsonValue& value, const QString& what, int* level)
{
    const double number = value.toDouble();
    if (!value.isDouble() || number != std::floor(number))
        return QStringLiteral("%1 must be a whole number").arg(what);
    // Far outside 1..5 either way; kept inside an int for the planner to refuse.
    *level = int(std::clamp(number, -1000.0, 1000.0));
    return std::nullopt;
}

// An array of one to six texts, each a string or (where allowed) null. What a
// text may hold is checked by the job planner.
Check readLines(const QJsonValue& value, const QString& field, bool nullAllowed,
                std::array<std::optional<QString>, SignCommand::kLines>* lines)
{
    if (!value.isArray())
        return QStringLiteral("%1 must be an array").arg(field);
    const QJsonArray array = value.toArray();
    if (array.isEmpty() || array.size() > SignCommand::kLines)
        return QStringLiteral("%1 must hold 1 to 6 entries").arg(field);
    for (qsizetype i = 0; i < array.size(); ++i) {
        const QString what = QStringLiteral("%1 line %2").arg(field).arg(i + 1);
        // A null leaves the line's optional empty, the same as a line beyond the end of a shorter
        // array.
        if (array[i].isNull() && nullAllowed)
            continue;
        if (!array[i].isString())
            return QStringLiteral("%1 must be a string%2").arg(what, nullAllowed ? " or null" : "");
        (*lines)[size_t(i)] = array[i].toString();
    }
    return std::nullopt;
}

Check readBool(const QJsonObject& object, const QString& field, bool* flag)
{
    // An absent flag leaves the command's default untouched.
    if (!object.contains(field))
        return std::nullopt;
    if (!object[field].isBool())
        return QStringLiteral("%1 must be true or false").arg(field);
    *flag = object[field].toBool();
    return std::nullopt;
}

Check readTime(const QJsonObject& object, const QString& field, std::optional<QDateTime>* time)
{
    // An absent time is no error and leaves the field empty. A value of another type and a text
    // that does not parse both end in the one refusal below.
    if (!object.contains(field))
        return std::nullopt;
    *time = object[field].isString() ? Rfc3339::parse(object[field].toString()) : std::nullopt;
    if (!*time)
        return QStringLiteral("%1 must be an RFC 3339 time with its offset, e.g. 2026-12-17T06:00:00+01:00")
            .arg(field);
    return std::nullopt;
}

Check readDim(const QJsonObject& object, SignCommand* command)
{
    const bool hasAuto = object.contains("auto");
    // The two are equal when both are given or neither is, so one test refuses both cases.
    if (hasAuto == object.contains("level"))
        return QStringLiteral("dim needs either \"auto\":[DAY,NIGHT] or \"level\":N");
    if (!hasAuto) {
        command->dimFixed = true;
        return readLevel(object["level"], "level", &command->fixedLevel);
    }
    // toArray() gives an empty array for any other type, so reading the size is harmless before
    // the type is tested.
    const QJsonArray levels = object["auto"].toArray();
    if (!object["auto"].isArray() || levels.size() != 2)
        return QStringLiteral("auto must be [DAY,NIGHT]");
    if (Check bad = readLevel(levels[0], "the day level", &command->dayLevel))
        return bad;
    return readLevel(levels[1], "the night level", &command->nightLevel);
}

// The set as the file format has it, read by the price set's own rules.
Check readPriceSet(const QJsonObject& object, SignCommand* command)
{
    // Only the set's own keys are passed on. "at", "expires", "dry_run" and "any_date" belong to
    // the command and are read elsewhere, so the price set's parser does not meet them.
    QJsonObject set;
    for (const char* key : {"name", "signs", "date", "verify", "force"})
        if (object.contains(QLatin1String(key)))
            set.insert(QLatin1String(key), object[QLatin1String(key)]);
    ParsedPriceSet parsed = PriceSet::parse(QJsonDocument(set).toJson(QJsonDocument::Compact));
    if (!parsed.set)
        return parsed.refusal;
    command->priceSet = std::move(parsed.set);
    // The set's flags are copied to the command, so that parse() can judge a forced price set by
    // the same field as a forced send.
    command->verify = command->priceSet->verify;
    command->force = command->priceSet->force;
    return std::nullopt;
}

// Distinct Sign IDs 0..99; whether the gateway serves them is the planner's to say.
Check readScanIds(const QJsonObject& object, SignCommand* command)
{
    // Leaving "ids" out is allowed and keeps scanIds empty; an empty list is refused, so the two
    // are not confused.
    if (!object.contains("ids"))
        return std::nullopt;
    const QJsonArray ids = object["ids"].toArray();
    if (!object["ids"].isArray() || ids.isEmpty())
        return QStringLiteral("ids must be a list of Sign IDs 0 to 99");
    for (const QJsonValue& id : ids) {
        // The default of -1 fails the range test for anything that is no number. The duplicate
        // test stands last, so the cast to int happens only for whole numbers from 0 to 99: [3,1]
        // is taken, [3,3] and [1.5] are refused.
        const double n = id.toDouble(-1);
        if (!id.isDouble() || n != std::floor(n) || n < 0 || n > 99 || command->scanIds.contains(int(n)))
            return QStringLiteral("ids must be a list of distinct Sign IDs 0 to 99");
        command->scanIds << int(n);
    }
    // The order in which the ids were written does not survive: [7,2,5] becomes 2, 5, 7.
    std::sort(command->scanIds.begin(), command->scanIds.end());
    return std::nullopt;
}

Check readOpFields(const QJsonObject& object, SignCommand* command)
{
    // There is no default case, so a compiler that warns about unhandled enum values can point
    // here when an op is added.
    switch (command->op) {
    case Op::PriceSet:
        if (Check bad = readBool(object, "dry_run", &command->dryRun))
            return bad;
        if (Check bad = readBool(object, "any_date", &command->anyDate))
            return bad;
        return readPriceSet(object, command);
    case Op::Scan:
        return readScanIds(object, command);
    case Op::Send:
        if (!object.contains("values"))
            return QStringLiteral("send needs \"values\"");
        if (Check bad = readLines(object["values"], "values", true, &command->values))
            return bad;
        if (Check bad = readBool(object, "force", &command->force))
            return bad;
        return readBool(object, "verify", &command->verify);
    case Op::Dim:
        return readDim(object, command);
    case Op::Formats:
        // Formats may be left out, which leaves every line empty, but a list that is given must
        // hold at least one entry.
        if (object.contains("formats")) {
            if (Check bad = readLines(object["formats"], "formats", false, &command->formats))
                return bad;
        }
        return readBool(object, "verify", &command->verify);
    case Op::Fetch:
    case Op::SelfTest:
    case Op::Cancel:
        return std::nullopt;
    }
    return std::nullopt;
}

Check readBy(const QJsonObject& object, SignCommand* command)
{
    if (!object.contains("by"))
        return std::nullopt;
    if (!object["by"].isString())
        return QStringLiteral("by must be a string");
    command->by = object["by"].toString();
    const QString refusal = RequestCheck::byRefusal(command->by);
    // An empty refusal text means accepted. It must become an empty optional, since one holding an
    // empty string would count as a failed check.
    return refusal.isEmpty() ? Check() : Check(refusal);
}

Check readFields(const QJsonObject& object, SignCommand* command)
{
    if (Check bad = readOpFields(object, command))
        return bad;
    if (Check bad = readBy(object, command))
        return bad;
    if (Check bad = readTime(object, "at", &command->at))
        return bad;
    // Relies on parseOn() having copied the request id into the command before the fields are
    // read.
    if (command->at && !command->requestId)
        return QStringLiteral("a command with \"at\" needs a request_id, to be listed and cancelled by");
    if (command->op == Op::Cancel && !command->requestId)
        return QStringLiteral("cancel needs the request_id of the scheduled command");
    return readTime(object, "expires", &command->expires);
}

// "balo/<site>/sign/<id>/<last>" -> the ID text; empty when the topic is not one.
QString idLevel(const QString& topic, const QString& site, QLatin1String last = QLatin1String("cmd"))
{
    // Only the shape is checked here: "balo/<site>/sign/07/cmd" gives "07", which signIdFrom()
    // then refuses. An empty id level gives an empty text and so counts as no such topic.
    const QStringList levels = topic.split(QLatin1Char('/'));
    if (levels.size() != 5 || levels[0] != QLatin1String("balo") || levels[1] != site
        || levels[2] != QLatin1String("sign") || levels[4] != last)
        return {};
    return levels[3];
}

// Decimal 0..99 as the topics write it: no sign, no leading zero.
int signIdFrom(const QString& text)
{
    bool ok = false;
    const int id = text.toInt(&ok);
    // Writing the number back and comparing leaves one spelling for each sign: "07" and "+7" both
    // read as 7 but differ from "7", so they give -1.
    if (!ok || id < 0 || id > 99 || text != QString::number(id))
        return -1;
    return id;
}

// The request's id and op, as far as they can be read, for the answer.
void readLabels(const QJsonObject& object, ParsedCommand* parsed)
{
    // An id that is empty, too long or no string is left unset, and parseOn() later tells from
    // that why to refuse it. The op is kept even when unknown, so the answer can name it.
    const QString id = object["request_id"].toString();
    if (!id.isEmpty() && id.size() <= kMaxRequestIdLength)
        parsed->requestId = id;
    parsed->op = object["op"].toString();
}

} // namespace

QString SignCommand::opName(Op op)
{
    for (const OpRule& rule : kOps)
        if (rule.op == op)
            return QString::fromLatin1(rule.name);
    return {};
}

bool SignCommand::expiredAt(const QDateTime& now, const QDateTime& received, qint64 maxAgeSeconds) const
{
    // Either limit is enough to expire a command. The age runs from "at" when there is one, so
    // waiting in the schedule does not count. With maxAgeSeconds 600, a command for 06:00:00 still
    // holds at 06:10:00.000 and is expired a millisecond later; before its time the age is
    // negative.
    return (expires && now > *expires) || at.value_or(received).msecsTo(now) > maxAgeSeconds * 1000;
}

CommandParser::CommandParser(QString site, std::bitset<100> servedIds)
    : m_site(std::move(site)), m_served(servedIds)
{ }

// A forced command is taken only on its own topic, and a command there must
// be forced: what the ACL grants on the force topics is exactly forcing.
ParsedCommand CommandParser::parse(const QString& topic, const QByteArray& payload, Source source) const
{
    // Only the form of the topic counts here; a sign number out of range is left for parseOn() to
    // refuse.
    const bool forceTopic =
        topic == priceSetForceTopic() || !idLevel(topic, m_site, QLatin1String("force")).isEmpty();
    // Drops the five letters of "force", so ".../sign/7/force" is read as ".../sign/7/cmd" and is
    // answered on the same result topic as a plain command.
    const QString plain = forceTopic ? topic.left(topic.size() - 5) + QStringLiteral("cmd") : topic;
    ParsedCommand parsed = parseOn(plain, payload);
    // A command already refused keeps its first refusal. A cancel takes no "force" field, so it
    // could not meet the rule below and is let through on either kind of topic.
    if (!parsed.command || parsed.command->op == SignCommand::Op::Cancel)
        return parsed;
    // The plain topic's ban on forcing applies to the broker only; from another source a forced
    // command passes there.
    const bool onPlainTopic = !forceTopic && source == Source::Broker;
    if (forceTopic && !parsed.command->force)
        parsed.refusal = QStringLiteral("a command on %1 is a forced one and says \"force\":true; one that is "
                                        "not forced goes to %2")
                             .arg(topic, plain);
    else if (onPlainTopic && parsed.command->force)
        parsed.refusal = QStringLiteral("\"force\":true is taken only on %1 (%2 for a price set), which the "
                                        "broker's ACL grants on its own; publish the forced command there")
                             .arg(forceFilter(), priceSetForceTopic());
    // The refusal was set after the command had been read, so the command is dropped to keep a
    // caller from finding both.
    if (!parsed.refusal.isEmpty())
        parsed.command.reset();
    return parsed;
}

ParsedCommand CommandParser::parseOn(const QString& topic, const QByteArray& payload) const
{
    ParsedCommand parsed;
    const bool priceSetTopic = topic == priceSetCommandTopic();
    // The site's topic has no id level; the number stands in for it, so that one test for an empty
    // text covers both kinds of topic.
    const QString idText = priceSetTopic ? QString::number(SignCommand::kPriceSetId) : idLevel(topic, m_site);
    if (idText.isEmpty()) {
        parsed.refusal = QStringLiteral("not a command topic: %1").arg(topic);
        return parsed;
    }
    // The topic is known to end in "cmd" by now, so cutting three letters is right. It is set
    // before the remaining checks, so that every later refusal has somewhere to go.
    parsed.replyTopic = topic.left(topic.size() - 3) + QStringLiteral("result");
    const qsizetype maxBytes =
        priceSetTopic ? SignCommand::kMaxPriceSetPayloadBytes : SignCommand::kMaxPayloadBytes;
    // Returns a copy of what has been read so far, so a refusal carries the labels and sign id
    // already found.
    auto refuse = [&parsed](const QString& why) {
        parsed.refusal = why;
        return parsed;
    };
    // An oversized payload is not parsed at all: its labels stay empty and the error stays at
    // NoError, which is why the size is tested before the JSON error.
    QJsonParseError error{};
    const QJsonDocument document =
        payload.size() > maxBytes ? QJsonDocument() : QJsonDocument::fromJson(payload, &error);
    // A refusal for the topic still answers with the request's own id and op.
    readLabels(document.object(), &parsed);
    parsed.signId = priceSetTopic ? SignCommand::kPriceSetId : signIdFrom(idText);
    if (parsed.signId < 0)
        return refuse(QStringLiteral("Sign ID \"%1\" is not a number from 0 to 99").arg(idText));
    if (payload.size() > maxBytes)
        return refuse(QStringLiteral("the command is %1 bytes long; at most %2 are taken")
                          .arg(payload.size())
                          .arg(maxBytes));

    if (error.error != QJsonParseError::NoError)
        return refuse(
            QStringLiteral("not valid JSON: %1 at byte %2").arg(error.errorString()).arg(error.offset));
    if (!document.isObject())
        return refuse(QStringLiteral("the command must be a JSON object"));
    // Looks at the raw payload because the parsed document has already dropped one of two equal
    // keys. It comes after the JSON checks, since the scan needs valid text.
    if (const std::optional<QString> key = JsonKeys::repeated(payload))
        return refuse(QStringLiteral("\"%1\" is given twice; a command gives each key once").arg(*key));
    const QJsonObject object = document.object();

    if (object.contains("request_id")) {
        if (!object["request_id"].isString())
            return refuse(QStringLiteral("request_id must be a string"));
        // A string that readLabels() did not keep can only have had the wrong length.
        if (!parsed.requestId)
            return refuse(QStringLiteral("request_id must be 1 to %1 characters").arg(kMaxRequestIdLength));
    }
    if (!object["op"].isString())
        return refuse(object.contains("op") ? QStringLiteral("op must be a string")
                                            : QStringLiteral("op is missing"));
    const OpRule* rule = ruleFor(parsed.op);
    if (!rule)
        return refuse(QStringLiteral("unknown op \"%1\" (%2)").arg(parsed.op, opNames(priceSetTopic)));
    // The op is known to exist here, so the refusal can say where it belongs and not call it
    // unknown.
    if (!takesOp(priceSetTopic, rule->op))
        return refuse(priceSetTopic ? QStringLiteral("%1 takes %2; a sign's own commands go to %3")
                                          .arg(topic, opNames(true), commandFilter())
                                    : QStringLiteral("%1 is a command of the site's own: it goes to %2")
                                          .arg(parsed.op, priceSetCommandTopic()));
    // A misspelt field such as "expire" is refused, not ignored, so a sender cannot believe in a
    // limit that was never read.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.key() != QLatin1String("op") && it.key() != QLatin1String("request_id")
            && it.key() != QLatin1String("by") && !rule->fields.contains(it.key()))
            return refuse(QStringLiteral("%1 takes no field \"%2\"").arg(parsed.op, it.key()));
    }
    // Filled apart from the result and copied over only when every field has passed, so a
    // half-read command never gets out.
    SignCommand command;
    command.op = rule->op;
    command.signId = parsed.signId;
    command.requestId = parsed.requestId;
    if (Check bad = readFields(object, &command))
        return refuse(*bad);
    parsed.command = command;
    return parsed;
}

// "+" is MQTT's wildcard for exactly one level, so this covers every sign of the site but not the
// price set topic, which has to be subscribed to by its own name.
QString CommandParser::commandFilter() const
{
    return QStringLiteral("balo/%1/sign/+/cmd").arg(m_site);
}

QString CommandParser::priceSetCommandTopic() const
{
    return QStringLiteral("balo/%1/priceset/cmd").arg(m_site);
}

QString CommandParser::forceFilter() const
{
    return QStringLiteral("balo/%1/sign/+/force").arg(m_site);
}

QString CommandParser::priceSetForceTopic() const
{
    return QStringLiteral("balo/%1/priceset/force").arg(m_site);
}

// kPriceSetId stands for the site itself and has no sign level in its topics; the result and
// schedule topics branch the same way. Other numbers are written as they come, with no range
// check.
QString CommandParser::commandTopic(int signId) const
{
    if (signId == SignCommand::kPriceSetId)
        return priceSetCommandTopic();
    return QStringLiteral("balo/%1/sign/%2/cmd").arg(m_site).arg(signId);
}

QString CommandParser::resultTopic(int signId) const
{
    if (signId == SignCommand::kPriceSetId)
        return QStringLiteral("balo/%1/priceset/result").arg(m_site);
    return QStringLiteral("balo/%1/sign/%2/result").arg(m_site).arg(signId);
}

QString CommandParser::stateTopic(int signId) const
{
    return QStringLiteral("balo/%1/sign/%2/state").arg(m_site).arg(signId);
}

QString CommandParser::scheduleFilter() const
{
    return QStringLiteral("balo/%1/sign/+/schedule").arg(m_site);
}

QString CommandParser::priceSetScheduleTopic() const
{
    return QStringLiteral("balo/%1/priceset/schedule").arg(m_site);
}

QString CommandParser::scheduleTopic(int signId) const
{
    if (signId == SignCommand::kPriceSetId)
        return priceSetScheduleTopic();
    return QStringLiteral("balo/%1/sign/%2/schedule").arg(m_site).arg(signId);
}

// The reverse of scheduleTopic(): ".../sign/7/schedule" gives 7, the price sets' topic gives
// kPriceSetId, and a topic of another form or with a badly written number gives -1.
int CommandParser::scheduleSignOf(const QString& topic) const
{
    if (topic == priceSetScheduleTopic())
        return SignCommand::kPriceSetId;
    const QString id = idLevel(topic, m_site, QLatin1String("schedule"));
    return id.isEmpty() ? -1 : signIdFrom(id);
}

QString CommandParser::statusTopic() const
{
    return QStringLiteral("balo/%1/status").arg(m_site);
}

/*
 * Reads a price set from JSON, plans its signs and words the results as outcomes, JSON and short
 * texts. Parsing runs its checks in turn and stops at the first that fails; the helpers return the
 * refusal as text, empty when there is none. Planning fills the plans and their Sign IDs side by
 * side, and the functions after it pair the two, and the outcomes, by index. A passed date or one
 * refused plan makes the whole set refused, and it then gives no requests.
 */
#include "priceset.h"

#include "plannedrun.h"
#include "textescape.h"

#include <algorithm>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QTimeZone>

#include <map>

namespace {

const QString kName = QStringLiteral("name");
const QString kSigns = QStringLiteral("signs");
const QString kVerify = QStringLiteral("verify");
const QString kForce = QStringLiteral("force");
const QString kDate = QStringLiteral("date");

QString signText(int signId)
{
    // Padded with zeros to two digits: 2 becomes "sign 02", 12 stays "sign 12".
    return QStringLiteral("sign %1").arg(signId, 2, 10, QLatin1Char('0'));
}

// "5" or "05": one or two digits, nothing else (no sign, no blanks).
std::optional<int> signIdOf(const QString& key)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,2}$"));
    if (!digits.match(key).hasMatch())
        return std::nullopt;
    // Two digits at most cannot overflow, so the result is 0 to 99. "5" and "05" both give 5,
    // which is why signsRefusal() must look for duplicates.
    return key.toInt();
}

bool hasControlCharacters(const QString& text)
{
    // Whatever TextEscape would have to escape does not belong in a name that
    // is printed and logged as it stands.
    return TextEscape::text(text) != text || text.contains(u'\\');
}

QString nameRefusal(const QJsonValue& name)
{
    // A missing key reads as undefined, while a null in the file is a value of the wrong type and
    // gets the next message.
    if (name.isUndefined())
        return QStringLiteral("the price set has no \"name\"");
    if (!name.isString())
        return QStringLiteral("\"name\" is not a text");
    const QString text = name.toString();
    // Trimmed for this test only; the name is kept with its blanks, and they count towards the
    // length limit.
    if (text.trimmed().isEmpty())
        return QStringLiteral("\"name\" is empty");
    if (text.size() > PriceSet::kMaxNameLength)
        return QStringLiteral("\"name\" is longer than %1 characters").arg(PriceSet::kMaxNameLength);
    if (hasControlCharacters(text))
        return QStringLiteral("\"name\" holds control characters or backslashes");
    return {};
}

// A missing key leaves the flag as the caller set it, so an option the file does not name keeps
// its default, false. A value of another type, such as 1 or "true", is refused and not converted.
QString flagRefusal(const QJsonObject& object, const QString& key, bool& flag)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined())
        return {};
    if (!value.isBool())
        return QStringLiteral("\"%1\" is true or false").arg(key);
    flag = value.toBool();
    return {};
}

QString valuesRefusal(const QString& key, const QJsonValue& list, LineValues& values)
{
    const QString where = QStringLiteral("\"signs\": \"%1\"").arg(key);
    const QJsonArray entries = list.toArray();
    // toArray() gives an empty array for anything that is not one, so reading it before this test
    // does no harm.
    if (!list.isArray() || entries.isEmpty() || entries.size() > kLineCount)
        return QStringLiteral("%1 is not a list of 1 to 6 values (null keeps a line)").arg(where);
    // Lines count from 1 in the messages and from 0 in the array. The list ["1.239", null,
    // "1.189"] sets values[0] and values[2]; values[1] and those beyond the list stay unset, which
    // means the line is kept.
    for (int n = 1; n <= entries.size(); ++n) {
        const QJsonValue entry = entries[n - 1];
        if (entry.isNull())
            continue;
        // Has its own message because it is an easy slip. An entry written 1.10 is reported as
        // "1.1 is a number", which shows the zero already lost.
        if (entry.isDouble())
            return QStringLiteral("%1, line %2: %3 is a number; values are strings such as \"1.10\", "
                                  "since a number loses its trailing zeros")
                .arg(where)
                .arg(n)
                .arg(QString::number(entry.toDouble()));
        if (!entry.isString())
            return QStringLiteral(
                       "%1, line %2: a value is a string such as \"1.10\", or null to keep the line")
                .arg(where)
                .arg(n);
        values[n - 1] = entry.toString();
    }
    return {};
}

QString signsRefusal(const QJsonValue& signs, QList<PriceSet::Sign>& out)
{
    if (!signs.isObject())
        return QStringLiteral("the price set has no \"signs\" object");
    const QJsonObject object = signs.toObject();
    if (object.isEmpty())
        return QStringLiteral("\"signs\" is empty");
    // Collected by number because the object's keys are ordered as text, where "10" comes before
    // "2".
    std::map<int, PriceSet::Sign> byId; // ascending Sign ID
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::optional<int> id = signIdOf(it.key());
        if (!id)
            return QStringLiteral("\"signs\": \"%1\" is not a Sign ID 0 to 99")
                .arg(TextEscape::text(it.key()));
        // "5" and "05" are two keys to JSON but one sign; without this test the later one would
        // replace the earlier without a word.
        if (byId.count(*id))
            return QStringLiteral("\"signs\": Sign ID %1 is given twice").arg(*id);
        PriceSet::Sign sign;
        sign.signId = *id;
        if (const QString refusal = valuesRefusal(it.key(), it.value(), sign.values); !refusal.isEmpty())
            return refusal;
        byId[*id] = sign;
    }
    // Reached once all entries have passed, so a refusal leaves the caller's list as it was.
    for (const auto& [id, sign] : byId)
        out << sign;
    return {};
}

// "2026-12-17": a calendar day, written as ISO 8601 writes it.
QString readDate(const QJsonValue& value, std::optional<QDate>& date)
{
    if (value.isUndefined())
        return {};
    // Anything but a string becomes an invalid date. The parsed day is written out again and
    // compared with the text, so a spelling that parses but differs from the ISO form is refused
    // as well.
    const QDate day = value.isString() ? QDate::fromString(value.toString(), Qt::ISODate) : QDate();
    if (!day.isValid() || day.toString(Qt::ISODate) != value.toString())
        return QStringLiteral("\"date\" is a day written as 2026-12-17");
    date = day;
    return {};
}

ParsedPriceSet refuse(const QString& why)
{
    return {std::nullopt, why};
}

} // namespace

ParsedPriceSet PriceSet::parse(const QByteArray& json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        return refuse(QStringLiteral("the price set is not JSON: %1 at byte %2")
                          .arg(error.errorString())
                          .arg(error.offset));
    if (!document.isObject())
        return refuse(QStringLiteral("the price set is not a JSON object"));
    const QJsonObject object = document.object();
    // A misspelt option such as "verfy" is refused here; otherwise it would be ignored and the set
    // would run without it.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.key() != kName && it.key() != kSigns && it.key() != kDate && it.key() != kVerify
            && it.key() != kForce)
            return refuse(QStringLiteral("unknown key \"%1\" (name, signs, date, verify, force)")
                              .arg(TextEscape::text(it.key())));
    }
    // Filled step by step, but handed out only when no check refused. The order below decides
    // which fault is reported when there are several: name, signs, date, verify, force.
    PriceSet set;
    QString refusal = nameRefusal(object.value(kName));
    if (refusal.isEmpty())
        refusal = signsRefusal(object.value(kSigns), set.signs);
    if (refusal.isEmpty())
        refusal = readDate(object.value(kDate), set.date);
    if (refusal.isEmpty())
        refusal = flagRefusal(object, kVerify, set.verify);
    if (refusal.isEmpty())
        refusal = flagRefusal(object, kForce, set.force);
    if (!refusal.isEmpty())
        return refuse(refusal);
    set.name = object.value(kName).toString();
    return {set, {}};
}

QDate PriceSetRun::day() const
{
    // A scheduled time that is already past counts as now, so the day cannot lie before today.
    const QDateTime when = at && *at > now ? *at : now;
    // The day depends on the zone: with now at UTC+1, a scheduled time of 23:30 UTC on the 17th
    // falls on the 18th. Local time has its own branch and is converted by the system's local
    // rules.
    return now.timeSpec() == Qt::LocalTime ? when.toLocalTime().date()
                                           : when.toTimeZone(now.timeZone()).date();
}

namespace {

QString dateRefusal(const PriceSet& set, const PriceSetRun& run)
{
    const QDate day = run.day();
    // The set's own day still counts: one dated the 17th passes on the 16th and 17th and is
    // refused on the 18th, unless the run allows any date.
    if (!set.date || *set.date >= day || run.anyDate)
        return {};
    const QString date = set.date->toString(Qt::ISODate);
    // When the writing day is not today, the set is scheduled for later, so the message names the
    // day it would run.
    if (day == run.now.date())
        return QStringLiteral("its date %1 has passed (today is %2)").arg(date, day.toString(Qt::ISODate));
    return QStringLiteral("its date %1 will have passed when it runs, on %2")
        .arg(date, day.toString(Qt::ISODate));
}

} // namespace

bool PriceSetPlan::refused() const
{
    return !dateRefusal.isEmpty()
           || std::any_of(plans.begin(), plans.end(), [](const Plan& plan) { return plan.refused(); });
}

QStringList PriceSetPlan::refusals() const
{
    QStringList lines;
    if (!dateRefusal.isEmpty())
        lines << dateRefusal;
    for (qsizetype i = 0; i < plans.size(); ++i) {
        if (plans[i].refused())
            lines << QStringLiteral("%1: %2").arg(signText(signIds[i]), plans[i].refusal);
    }
    return lines;
}

QList<JobRequest> PriceSetPlan::requests() const
{
    QList<JobRequest> requests;
    // Must come before the loop, which dereferences each request; a refused plan need not have
    // one.
    if (refused())
        return requests;
    for (const Plan& plan : plans)
        requests << *plan.request;
    return requests;
}

QList<JobOutcome> PriceSetPlan::refusedOutcomes() const
{
    QList<JobOutcome> outcomes;
    for (qsizetype i = 0; i < plans.size(); ++i) {
        JobOutcome outcome;
        outcome.id = signIds[i];
        outcome.job = SignJob::sjSendValues;
        outcome.refused = plans[i].refused();
        // The sign's own refusal goes before the passed date, and the date before the refusal of
        // another sign, so each sign gets the reason closest to it.
        outcome.error = outcome.refused          ? plans[i].refusal
                        : !dateRefusal.isEmpty() ? QStringLiteral("not written: the set's date has passed")
                                                 : kNotWrittenForAnother;
        outcomes << outcome;
    }
    return outcomes;
}

PriceSetPlan planPriceSet(const PriceSet& set, const JobPlanner& planner, const PriceSetRun& run)
{
    PriceSetPlan result;
    result.name = set.name;
    result.dateRefusal = dateRefusal(set, run);
    result.anyDateOption = run.anyDateOption;
    // Goes on after a refused sign, and even when the date rule refuses the set, so that all the
    // refusals can be shown together.
    for (const PriceSet::Sign& sign : set.signs) {
        PlanInput input;
        input.job = SignJob::sjSendValues;
        input.signId = sign.signId;
        input.values = sign.values;
        // Either side can turn an option on, but neither can turn off what the other asked for.
        input.verify = set.verify || run.verify;
        input.force = set.force || run.force;
        input.by = run.by;
        Plan plan = planner.plan(input);
        // The planner does not get the set's name, so it is added to the finished request. A
        // refused plan without a request is still listed below, to keep plans and signIds the same
        // length.
        if (plan.request)
            plan.request->setName = set.name;
        result.plans << plan;
        result.signIds << sign.signId;
    }
    return result;
}

namespace {

// The guards a sign's send goes past, and what the planner let through.
void addGuardNotes(QJsonObject& sign, const Plan& plan)
{
    if (!plan.forced.isEmpty())
        sign.insert(QStringLiteral("forced"), QJsonArray::fromStringList(plan.forced));
    if (!plan.notes.isEmpty())
        sign.insert(QStringLiteral("notes"), QJsonArray::fromStringList(plan.notes));
}

} // namespace

QJsonObject toJson(const PriceSetPlan& plan, const QList<JobOutcome>& outcomes)
{
    // Too few or too many outcomes for the plans also make the result not ok, so a run cut short
    // does not read as a success.
    bool ok = !plan.refused() && outcomes.size() == plan.plans.size();
    QJsonArray signs;
    for (qsizetype i = 0; i < outcomes.size(); ++i) {
        const JobOutcome& outcome = outcomes[i];
        ok = ok && outcome.ok;
        QJsonObject sign = toJson(outcome);
        // An outcome without a verification result is written as false, so the key is there for
        // each sign that was not refused in a set that went ahead.
        if (outcome.refused)
            sign.insert(QStringLiteral("refused"), true);
        else if (!plan.refused()) // nothing went out when the set was refused
            sign.insert(QStringLiteral("verified"), outcome.verified.value_or(false));
        // The outcomes may outnumber the plans, so the index is checked before the plan's notes
        // are read.
        if (i < plan.plans.size())
            addGuardNotes(sign, plan.plans[i]);
        signs.append(sign);
    }
    return {{"name", plan.name}, {"ok", ok}, {"refused", plan.refused()}, {"signs", signs}};
}

QJsonObject planJson(const PriceSetPlan& plan)
{
    QJsonArray signs;
    for (qsizetype i = 0; i < plan.plans.size(); ++i) {
        const Plan& sign = plan.plans[i];
        QJsonObject json{{"id", plan.signIds[i]}, {"job", jobName(SignJob::sjSendValues)}, {"ok", !sign.refused()}};
        // A refused sign gets its error in place of values, as its request may be absent.
        if (sign.refused()) {
            json.insert(QStringLiteral("refused"), true);
            json.insert(QStringLiteral("error"), sign.refusal);
        } else {
            QJsonArray values;
            // An unset value becomes a JSON null, the same sign for a kept line as in the file.
            for (const std::optional<QString>& value : sign.request->values)
                values.append(value ? QJsonValue(*value) : QJsonValue());
            json.insert(QStringLiteral("values"), values);
        }
        addGuardNotes(json, sign);
        signs.append(json);
    }
    return {{"name", plan.name}, {"ok", !plan.refused()}, {"refused", plan.refused()}, {"signs", signs}};
}

namespace {

QString signCount(qsizetype count)
{
    return count == 1 ? QStringLiteral("1 sign") : QStringLiteral("%1 signs").arg(count);
}

} // namespace

QString summary(const PriceSetPlan& plan, const QList<JobOutcome>& outcomes)
{
    if (plan.refused())
        return refusalSummary(plan);
    // Counts outcomes that are not ok: with three signs and one failure the text is "1 of 3 signs
    // failed".
    const auto failed =
        qsizetype(std::count_if(outcomes.begin(), outcomes.end(), [](const JobOutcome& o) { return !o.ok; }));
    if (failed == 0)
        return QStringLiteral("%1 written").arg(signCount(outcomes.size()));
    return QStringLiteral("%1 of %2 failed").arg(failed).arg(signCount(outcomes.size()));
}

QString refusalSummary(const PriceSetPlan& plan)
{
    // The date goes first and stands alone; signs refused as well are not counted in this text.
    if (!plan.dateRefusal.isEmpty())
        return QStringLiteral("%1, nothing written; %2 sends it all the same")
            .arg(plan.dateRefusal, plan.anyDateOption);
    // No date refusal is left at this point, so refusals() holds one line per refused sign and its
    // size is their number.
    return QStringLiteral("%1 of %2 refused, nothing written")
        .arg(plan.refusals().size())
        .arg(signCount(plan.plans.size()));
}

QString refusalLine(const PriceSetPlan& plan)
{
    QStringList refused;
    for (qsizetype i = 0; i < plan.plans.size(); ++i)
        if (plan.plans[i].refused())
            refused << signText(plan.signIds[i]);
    // Empty when the date alone refused the set; the summary then has no list after it.
    if (refused.isEmpty())
        return refusalSummary(plan);
    return QStringLiteral("%1: %2").arg(refusalSummary(plan), refused.join(QStringLiteral(", ")));
}

/*
 * Builds what is shown of the history from stored rows: JSON for a state or a result, and a list
 * of changes as JSON or CSV. The helpers read a sign's lines in one way for all of these, so that
 * the outputs agree on what was shown. changes does the comparing and joins the results to the
 * states; changeJson and csv only write out the rows it returns.
 */
#include "historyreport.h"

#include <QHash>
#include <QJsonDocument>

namespace {

// A payload that cannot be read gives an empty object, so the reports show blanks for it and do
// not fail.
QJsonObject objectOf(const QByteArray& payload)
{
    return QJsonDocument::fromJson(payload).object();
}

// line counts from 0. An index past the end, or an entry that is not a string, gives empty text,
// so a missing line and an empty one read alike.
QString lineOf(const QJsonValue& lines, int line)
{
    return lines.toArray().at(line).toString();
}

// What the sign showed: what the gateway last read back, where it says so,
// else what it keeps of the sign.
QJsonArray shownValues(const QJsonObject& state)
{
    const QJsonObject reported = state.value("reported").toObject();
    // An empty list that was read back still counts as read back; the kept values are used only
    // when there is no list at all.
    return reported.value("values").isArray() ? reported.value("values").toArray() : state.value("values").toArray();
}

// Chosen separately from the values: a reading with values but no formats is shown with the
// formats kept in the state.
QJsonArray shownFormats(const QJsonObject& state)
{
    const QJsonObject reported = state.value("reported").toObject();
    return reported.value("formats").isArray() ? reported.value("formats").toArray()
                                               : state.value("formats").toArray();
}

// Always gives kLines entries: a short list is filled with null, a long one is cut, and an entry
// that is not a string becomes null.
QJsonArray sixLines(const QJsonArray& given)
{
    QJsonArray lines;
    for (int line = 0; line < HistoryReport::kLines; ++line) {
        const QJsonValue value = given.at(line);
        lines.append(value.isString() ? value : QJsonValue());
    }
    return lines;
}

// Lines (1 to 6) whose value or format shown is not what was desired, as a
// customer reads them: spaces around a value do not count.
QJsonArray differingLines(const QJsonObject& state)
{
    QJsonArray lines;
    const QJsonObject desired = state.value("desired").toObject();
    // With nothing desired there is nothing to differ from, so no line is listed.
    if (desired.isEmpty())
        return lines;
    const QJsonArray values = shownValues(state);
    const QJsonArray formats = shownFormats(state);
    for (int line = 0; line < HistoryReport::kLines; ++line) {
        const QJsonValue wanted = desired.value("values").toArray().at(line);
        const QJsonValue wantedFormat = desired.value("formats").toArray().at(line);
        // A line whose desired value is not a string has no wish and cannot differ. Wanted "1.50"
        // matches " 1.50" but not "1.5", since the texts are compared and not the numbers. Formats
        // are compared exactly, spaces included.
        const bool valueDiffers = wanted.isString() && wanted.toString().trimmed() != lineOf(values, line).trimmed();
        const bool formatDiffers = wantedFormat.isString() && wantedFormat.toString() != lineOf(formats, line);
        if (valueDiffers || formatDiffers)
            lines.append(line + 1);
    }
    return lines;
}

QString csvField(const QString& text, bool guardFormula)
{
    QString field = text;
    // Spreadsheets read a field that starts with one of these characters as a formula; the
    // apostrophe makes it text, so "=1+1" becomes "'=1+1".
    if (guardFormula && !field.isEmpty() && QStringLiteral("=+-@\t\r").contains(field.front()))
        field.prepend(QLatin1Char('\''));
    // Quoting comes after the apostrophe, so that the quotes enclose it too. Inner quotes are
    // doubled: a"b,c is written as "a""b,c". Spaces at either end also call for quotes, so that
    // they are kept.
    if (field.contains(QLatin1Char(',')) || field.contains(QLatin1Char('"')) || field.contains(QLatin1Char('\n'))
        || field.contains(QLatin1Char('\r')) || field != field.trimmed())
        field = QLatin1Char('"') + field.replace(QLatin1String("\""), QLatin1String("\"\"")) + QLatin1Char('"');
    return field;
}

} // namespace

namespace HistoryReport {

QJsonObject stateJson(const HistoryStore::Row& row)
{
    const QJsonObject state = objectOf(row.payload);
    const QJsonObject desired = state.value("desired").toObject();
    QJsonObject json{{"time", historyTimeText(row.time)},
                     {"values", sixLines(shownValues(state))},
                     {"formats", sixLines(shownFormats(state))},
                     {"attention", state.value("attention").isString() ? state.value("attention") : QJsonValue()},
                     {"differs", differingLines(state)}};
    // null tells a reader that no wish is known, where an object full of nulls would look like
    // one.
    if (desired.isEmpty()) {
        json.insert("desired", QJsonValue());
    } else {
        QJsonObject wanted{{"values", sixLines(desired.value("values").toArray())},
                           {"formats", sixLines(desired.value("formats").toArray())}};
        // Copied only where present, so an absent field is left out and not shown as null.
        for (const char* field : {"by", "request_id", "time", "version"})
            if (desired.contains(QLatin1String(field)))
                wanted.insert(QLatin1String(field), desired.value(QLatin1String(field)));
        json.insert("desired", wanted);
    }
    if (state.value("source").isString())
        json.insert("source", state.value("source"));
    return json;
}

QJsonObject resultJson(const HistoryStore::Row& row)
{
    QJsonObject json = objectOf(row.payload);
    // Set after the gateway's own fields, so the board's site, id and received replace fields of
    // the same name in the payload.
    json.insert("site", row.site);
    // A negative sign marks a result of the site as a whole, which has no sign to name.
    json.insert("id", row.sign >= 0 ? QJsonValue(row.sign) : QJsonValue());
    json.insert("received", historyTimeText(row.received));
    return json;
}

// The states must be one sign's, oldest first, because each is compared with the one before it
// without a look at its site or sign. before is the state just ahead of them; without it, each
// line of the first state that holds text counts as a change.
QList<Change> changes(const std::optional<HistoryStore::Row>& before, const HistoryStore::Rows& states,
                      const HistoryStore::Rows& results)
{
    // The results by request_id: a price set's names the set, a sign's says
    // when the sign confirmed it and the audit head after it.
    QHash<QString, QJsonObject> signResults;
    QHash<QString, QString> priceSets;
    for (const HistoryStore::Row& row : results) {
        const QJsonObject result = objectOf(row.payload);
        const QString id = result.value("request_id").toString();
        if (id.isEmpty())
            continue;
        // A site's result counts only when it has a name. Both tables go by the request id alone,
        // so of several results with one id the last in the list is kept.
        if (result.value("name").isString() && row.sign < 0)
            priceSets.insert(id, result.value("name").toString());
        else if (row.sign >= 0)
            signResults.insert(id, result);
    }
    QList<Change> rows;
    QJsonObject previous = before ? objectOf(before->payload) : QJsonObject();
    for (const HistoryStore::Row& row : states) {
        const QJsonObject state = objectOf(row.payload);
        const QJsonObject desired = state.value("desired").toObject();
        const QString requestId = desired.value("request_id").toString();
        // A state without a request id finds no result, since results with an empty id were
        // skipped above; its confirmation and audit stay empty.
        const QJsonObject result = signResults.value(requestId);
        for (int line = 0; line < kLines; ++line) {
            const QString shown = lineOf(shownValues(state), line);
            const QString format = lineOf(shownFormats(state), line);
            const QString wanted = lineOf(desired.value("values"), line);
            // A new wish and its appearance on the sign are separate changes: with 1.50 shown, a
            // wish for 1.60 gives one row, and the later state that shows 1.60 gives another.
            // Unlike in differingLines, spaces around a value count.
            const bool changed = shown != lineOf(shownValues(previous), line)
                                 || format != lineOf(shownFormats(previous), line)
                                 || wanted != lineOf(previous.value("desired").toObject().value("values"), line);
            if (!changed)
                continue;
            rows.append(Change{row.time, row.site, row.sign, line + 1, shown, format, wanted,
                               desired.value("by").toString(), requestId, priceSets.value(requestId),
                               result.value("confirmed_at").toString(), result.value("audit").toString()});
        }
        // Moves on even when no line changed, so each state is compared with its direct
        // predecessor.
        previous = state;
    }
    return rows;
}

QJsonObject changeJson(const Change& change)
{
    // Empty text becomes null for the fields that may be unknown; value and format stay text even
    // when empty.
    const auto textOrNull = [](const QString& text) { return text.isEmpty() ? QJsonValue() : QJsonValue(text); };
    return {{"time", historyTimeText(change.time)},
            {"site", change.site},
            {"id", change.sign},
            {"line", change.line},
            {"value", change.shown},
            {"format", change.format},
            {"desired", textOrNull(change.desired)},
            {"by", textOrNull(change.by)},
            {"request_id", textOrNull(change.requestId)},
            {"price_set", textOrNull(change.priceSet)},
            {"confirmed_at", textOrNull(change.confirmedAt)},
            {"audit", textOrNull(change.audit)}};
}

QByteArray csv(const QList<Change>& changes)
{
    // The column names must keep the order of the fields below, as nothing else ties the two
    // together.
    QString text = QStringLiteral(
        "time,site,sign_id,line,value_shown,format,desired_value,by,request_id,price_set,confirmed_at,audit_head\r\n");
    for (const Change& c : changes) {
        // The site, the author, the request id and the price set's name get the apostrophe against
        // formulas. Values go without it, so a shown "-5" keeps its first character.
        const QStringList fields = {
            csvField(historyTimeText(c.time), false), csvField(c.site, true), QString::number(c.sign),
            QString::number(c.line), csvField(c.shown, false), csvField(c.format, false), csvField(c.desired, false),
            csvField(c.by, true), csvField(c.requestId, true), csvField(c.priceSet, true),
            csvField(c.confirmedAt, false), csvField(c.audit, false)};
        text += fields.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    }
    return text.toUtf8();
}

} // namespace HistoryReport

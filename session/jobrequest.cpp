/*
 * Maps jobs to their names and back through one table, and builds the JSON answer for a job from
 * its outcome. Optional keys are added only when there is something to report, so a reader has to
 * cope with their absence.
 */
#include "jobrequest.h"

#include <QJsonArray>

namespace {

struct JobNameEntry {
    SignJob job;
    const char* name;
};
// Both lookups scan this table, so a new job needs a row here and a larger array size; without a
// row jobName() returns an empty string.
constexpr std::array<JobNameEntry, 5> kJobNames = {{
    {SignJob::sjUploadSystemData, "fetch"},
    {SignJob::sjSendValues, "send"},
    {SignJob::sjSendDimming, "dim"},
    {SignJob::sjDownloadFormats, "formats"},
    {SignJob::sjStartSelfTest, "selftest"},
}};

QJsonArray jsonTexts(const LineTexts& texts)
{
    QJsonArray array;
    for (const QString& text : texts)
        array.append(text);
    return array;
}

} // namespace

QJsonArray lineNumbers(const QList<int>& lines)
{
    QJsonArray array;
    for (int line : lines)
        array.append(line);
    return array;
}

// A kept line and a line set to empty text can no longer be told apart in the result.
LineTexts presentValues(const LineValues& values)
{
    LineTexts texts;
    for (int n = 0; n < kLineCount; ++n)
        texts[n] = values[n].value_or(QString());
    return texts;
}

QString jobName(SignJob job)
{
    for (const auto& entry : kJobNames) {
        if (entry.job == job)
            return QString::fromLatin1(entry.name);
    }
    return {};
}

std::optional<SignJob> jobFromName(const QString& name)
{
    for (const auto& entry : kJobNames) {
        if (name == QLatin1String(entry.name))
            return entry.job;
    }
    return std::nullopt;
}

QJsonObject toJson(const JobOutcome& outcome)
{
    QJsonObject object{{"id", outcome.id},
                       {"job", jobName(outcome.job)},
                       {"ok", outcome.ok},
                       {"message", Protocol::fromLine(outcome.message)}};
    if (outcome.verified)
        object.insert("verified", *outcome.verified);
    if (!outcome.differingLines.isEmpty())
        object.insert("differing", lineNumbers(outcome.differingLines));
    if (!outcome.refittedLines.isEmpty())
        object.insert("refitted", lineNumbers(outcome.refittedLines));
    // Other jobs may carry system data as well, from the fetches around their message; the two
    // arrays are left out for them.
    if (outcome.job == SignJob::sjUploadSystemData && outcome.systemData) {
        object.insert("values", jsonTexts(outcome.systemData->values));
        object.insert("formats", jsonTexts(outcome.systemData->formats));
    }
    if (!outcome.ok)
        object.insert("error", outcome.error);
    return object;
}

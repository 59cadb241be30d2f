#include "jobrequest.h"

#include <QJsonArray>

namespace {

struct JobNameEntry {
    SignJob job;
    const char* name;
};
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
    if (!outcome.differingLines.isEmpty()) {
        QJsonArray lines;
        for (int line : outcome.differingLines)
            lines.append(line);
        object.insert("differing", lines);
    }
    if (outcome.job == SignJob::sjUploadSystemData && outcome.systemData) {
        object.insert("values", jsonTexts(outcome.systemData->values));
        object.insert("formats", jsonTexts(outcome.systemData->formats));
    }
    if (!outcome.ok)
        object.insert("error", outcome.error);
    return object;
}

/*
 * Answers for a job, or for one of its fields, with the text of the first rule it breaks, or with
 * an empty string when it passes. The Sign ID comes first, then who asked, then what the job
 * itself carries, so a request that breaks several rules is refused for one of them.
 */
#include "requestcheck.h"

#include "valuecheck.h"

#include <algorithm>

namespace {

constexpr int kFirstLevel = 1;
constexpr int kLastLevel = 5;

QString levelRefusal(int level, const char* what)
{
    if (level >= kFirstLevel && level <= kLastLevel)
        return {};
    return QStringLiteral("%1 level %2 is outside 1 to 5").arg(QLatin1String(what)).arg(level);
}

QString dimmingRefusal(const Dimming& dimming)
{
    // Fixed dimming leaves the day and night levels unchecked; otherwise day 0 with night 9
    // reports the day level alone.
    if (dimming.fixed)
        return levelRefusal(dimming.fixedLevel, "fixed");
    const QString day = levelRefusal(dimming.dayLevel, "day");
    return day.isEmpty() ? levelRefusal(dimming.nightLevel, "night") : day;
}

} // namespace

QString RequestCheck::idRefusal(int signId)
{
    if (signId >= 0 && signId < Protocol::kSignIdCount)
        return {};
    return QStringLiteral("Sign ID %1 is outside 0 to 99").arg(signId);
}

QString RequestCheck::byRefusal(const QString& by)
{
    // isPrint() holds for line and paragraph separators, so they are ruled out by category. An
    // empty name passes, as all_of is true for no characters.
    const bool prints = std::all_of(by.begin(), by.end(), [](QChar c) {
        return c.isPrint() && c.category() != QChar::Separator_Line
               && c.category() != QChar::Separator_Paragraph;
    });
    if (by.size() <= kMaxByLength && prints)
        return {};
    return QStringLiteral("by must be a name of at most %1 printable characters").arg(kMaxByLength);
}

QString RequestCheck::refusal(const JobRequest& request)
{
    if (const QString id = idRefusal(request.signId); !id.isEmpty())
        return id;
    if (const QString by = byRefusal(request.by); !by.isEmpty())
        return by;
    switch (request.job) {
    case SignJob::sjSendValues:
        return ValueCheck::refusal(presentValues(request.values));
    case SignJob::sjDownloadFormats:
        return ValueCheck::refusal(request.formats, ValueCheck::Subject::Format);
    case SignJob::sjSendDimming:
        return dimmingRefusal(request.dimming);
    case SignJob::sjUploadSystemData:
    case SignJob::sjStartSelfTest:
        break;
    }
    return {};
}

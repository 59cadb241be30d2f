/*
 * Splits a typed list at its commas, reads each item as a single ID or a range, and gives up the
 * whole list at the first bad item.
 */
#include "signidlist.h"

#include "protocol.h"

namespace SignIdList {

namespace {

// Blanks around the number and a leading zero pass ("05" gives 5); a plus sign, which toInt would
// accept, does not.
std::optional<int> signId(const QString& text)
{
    bool ok = false;
    const int id = text.trimmed().toInt(&ok, 10);
    if (!ok || text.trimmed().startsWith(u'+') || id < 0 || id >= Protocol::kSignIdCount)
        return std::nullopt;
    return id;
}

Result refuse(const QString& why)
{
    return {{}, why};
}

} // namespace

Result parse(const QString& text)
{
    if (text.trimmed().isEmpty())
        return refuse(QStringLiteral("no Sign ID given"));
    Result result;
    for (const QString& item : text.split(u',')) {
        const QStringList ends = item.split(u'-');
        const std::optional<int> first = signId(ends.first());
        // A lone "5" becomes the range 5 to 5; "-5" splits into "" and "5" and is refused.
        const std::optional<int> last = ends.size() == 2 ? signId(ends.last()) : first;
        if (ends.size() > 2 || !first || !last)
            return refuse(QStringLiteral("bad Sign ID \"%1\": IDs are 0 to 99").arg(item.trimmed()));
        if (*last < *first)
            return refuse(QStringLiteral("bad Sign ID range \"%1\": a range counts up").arg(item.trimmed()));
        for (int id = *first; id <= *last; ++id) {
            if (!result.ids.contains(id))
                result.ids << id;
        }
    }
    return result;
}

} // namespace SignIdList

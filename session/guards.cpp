/*
 * Parses a guard file of limits for the display lines of signs and checks a text meant for a line
 * against them. parse() turns the file into sections keyed by site and sign ID, and records each
 * problem as a message instead of stopping, so one pass reports them all. guardFor() merges the
 * matching sections into one set of limits, and check() holds the text's number against that set,
 * giving an empty string or the refusal. Limits in the file and numbers on a sign go through the
 * same isDecimal() rule.
 */
#include "guards.h"

#include "textescape.h"

#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <utility>
#include <limits>

namespace {

// Outside the 0 to 99 that signIdFrom() reads from digits, so it cannot collide with an ID written
// in the file.
constexpr int kAnySign = -1;
const QString kAnySite = QStringLiteral("*");
// Per cent changes that differ less than this are equal: "10" against 10.0000001.
constexpr double kPercentSlack = 1e-9;

// The values also index the innermost array of setAt in parse(), so a further key needs that array
// widened, an entry in kKeyNames, a case in limitOf() and a place in the loop of guardFor().
enum class Key { Min, Max, MaxChange };

struct KeyName {
    Key key;
    const char* name;
};
constexpr std::array<KeyName, 3> kKeyNames = {{
    {Key::Min, "min"},
    {Key::Max, "max"},
    {Key::MaxChange, "maxchange"},
}};

const char* nameOf(Key key)
{
    for (const KeyName& entry : kKeyNames) {
        if (entry.key == key)
            return entry.name;
    }
    return "";
}

// Case counts: only the exact lower-case names are found.
std::optional<Key> keyFrom(const QString& name)
{
    for (const KeyName& entry : kKeyNames) {
        if (name == QLatin1String(entry.name))
            return entry.key;
    }
    return std::nullopt;
}

// The reference points into guard and lives no longer than it does.
const std::optional<Guards::Limit>& limitOf(const Guards::LineGuard& guard, Key key)
{
    switch (key) {
    case Key::Min:
        return guard.min;
    case Key::Max:
        return guard.max;
    case Key::MaxChange:
        break;
    }
    return guard.maxChange;
}

std::optional<Guards::Limit>& limitOf(Guards::LineGuard& guard, Key key)
{
    // as_const picks the const overload; without it this function would call itself without end.
    // The cast only takes off the const added here, as guard itself came in as non-const.
    return const_cast<std::optional<Guards::Limit>&>(limitOf(std::as_const(guard), key));
}

// A plain decimal: digits with at most one point, no sign, no exponent.
bool isDecimal(const QString& text)
{
    // "12", "12." and ".5" pass; an empty text, "." alone, "-1" and "1e3" do not.
    static const QRegularExpression decimal(QStringLiteral("^(?:[0-9]+\\.?[0-9]*|\\.[0-9]+)$"));
    return decimal.match(text).hasMatch();
}

// A site as a topic level carries it: no blanks, no MQTT wildcards, no slash.
bool isSiteName(const QString& site)
{
    // An asterisk within a longer name is an ordinary character: guardFor() compares names whole,
    // so "a*" matches only a site called "a*".
    static const QRegularExpression name(QStringLiteral("^[^\\s/+#\\[\\]]+$"));
    return site == kAnySite || name.match(site).hasMatch();
}

std::optional<int> signIdFrom(const QString& text)
{
    if (text == kAnySite)
        return kAnySign;
    // "7" and "07" both give 7, so [north/7] and [north/07] are the same section to parse(). "100"
    // and "-1" are refused.
    static const QRegularExpression id(QStringLiteral("^[0-9]{1,2}$"));
    if (!id.match(text).hasMatch())
        return std::nullopt;
    return text.toInt();
}

QString sectionName(const QString& site, int signId)
{
    return site + u'/' + (signId == kAnySign ? kAnySite : QString::number(signId));
}

// "12.5" as the refusal shows a field: the number without the field's blanks.
QString shown(const QString& text)
{
    QString compact = text;
    compact.remove(u' ');
    return TextEscape::text(compact);
}

QString percentText(double percent)
{
    // Infinity comes from check() when the last number was 0 and the new one is not. The rounding
    // is for the message only; the comparison uses the full value.
    return std::isinf(percent) ? QStringLiteral("infinitely")
                               : QString::number(percent, 'f', 1) + QStringLiteral(" %");
}

} // namespace

Guards Guards::parse(const QByteArray& text, const QString& fileName)
{
    Guards guards;
    guards.m_fileName = fileName;
    static const QRegularExpression sectionLine(QStringLiteral("^\\[\\s*([^/\\]]*)/([^\\]]*)\\s*\\]$"));
    // The value takes the rest of the line, so a remark after the number becomes part of it and
    // fails isDecimal().
    static const QRegularExpression setting(QStringLiteral("^line([1-6])\\.([a-z]+)\\s*=\\s*(.*)$"));
    // Where each section and each key was first set, for the errors that repeat them.
    std::vector<std::array<std::array<int, 3>, kLineCount>> setAt;
    Section* current = nullptr;
    const QList<QByteArray> lines = text.split('\n');
    for (qsizetype index = 0; index < lines.size(); ++index) {
        const int number = int(index) + 1;
        // Only records the message; the caller has to skip the line itself.
        auto refuse = [&](const QString& why) {
            guards.m_errors << QStringLiteral("%1 line %2: %3").arg(fileName).arg(number).arg(why);
        };
        // Trimming also takes off the carriage return of a file with CRLF line ends.
        const QString line = QString::fromUtf8(lines[index]).trimmed();
        if (line.isEmpty() || line.startsWith(u'#') || line.startsWith(u';'))
            continue;
        if (line.startsWith(u'[')) {
            // Cleared before the header is checked: settings below a refused header must not land
            // in the section before it. They are refused one by one instead.
            current = nullptr;
            const QRegularExpressionMatch match = sectionLine.match(line);
            const QString site = match.captured(1).trimmed();
            const std::optional<int> id = signIdFrom(match.captured(2).trimmed());
            // Without a match the captures are empty, so reading them before this test does no
            // harm.
            if (!match.hasMatch() || site.isEmpty() || !isSiteName(site) || !id) {
                refuse(
                    QStringLiteral("\"%1\" is not a section [site/ID] (a site name or *, an ID 0 to 99 or *)")
                        .arg(TextEscape::text(line)));
                continue;
            }
            const auto twice =
                std::find_if(guards.m_sections.begin(), guards.m_sections.end(),
                             [&](const Section& s) { return s.site == site && s.signId == *id; });
            if (twice != guards.m_sections.end()) {
                refuse(QStringLiteral("the section [%1] appears a second time").arg(sectionName(site, *id)));
                continue;
            }
            guards.m_sections.push_back({site, *id, {}});
            // Kept in step with m_sections, one entry each. It starts as zeros, and 0 can mean
            // "not set yet" because file lines count from 1.
            setAt.push_back({});
            // Taken after the push, since growing a container may move its elements.
            current = &guards.m_sections.back();
            continue;
        }
        const QRegularExpressionMatch match = setting.match(line);
        const std::optional<Key> key = match.hasMatch() ? keyFrom(match.captured(2)) : std::nullopt;
        if (!key) {
            refuse(QStringLiteral("\"%1\" is not a section, a comment or a setting lineN.min, lineN.max or "
                                  "lineN.maxchange = number (N 1 to 6)")
                       .arg(TextEscape::text(line)));
            continue;
        }
        const int displayLine = match.captured(1).toInt();
        const QString name = QStringLiteral("line%1.%2").arg(displayLine).arg(QLatin1String(nameOf(*key)));
        const QString value = match.captured(3).trimmed();
        if (!current) {
            refuse(QStringLiteral("%1 stands before any section [site/ID]").arg(name));
            continue;
        }
        if (!isDecimal(value) || (*key == Key::MaxChange && value.toDouble() <= 0)) {
            refuse(QStringLiteral("%1 = \"%2\": %3")
                       .arg(name, TextEscape::text(value),
                            *key == Key::MaxChange ? QStringLiteral("a per cent above 0 is needed")
                                                   : QStringLiteral("a number such as 9.999 is needed")));
            continue;
        }
        // line3.max, for example, is [2][1]. The last entry of setAt belongs to current, which is
        // either null or the section pushed last.
        int& firstAt = setAt.back()[displayLine - 1][int(*key)];
        // The first value stays in force; the repeated one is dropped.
        if (firstAt != 0) {
            refuse(QStringLiteral("%1 is set a second time in [%2] (first in line %3)")
                       .arg(name, sectionName(current->site, current->signId))
                       .arg(firstAt));
            continue;
        }
        firstAt = number;
        // The number is for comparing; the text as written, the section and the file line are for
        // the refusal.
        limitOf(current->lines[displayLine - 1], *key) =
            Limit{value.toDouble(), value, sectionName(current->site, current->signId), number};
    }
    // A minimum above the maximum of the same section lets no value through.
    for (const Section& section : guards.m_sections) {
        for (int n = 1; n <= kLineCount; ++n) {
            const LineGuard& guard = section.lines[n - 1];
            if (guard.min && guard.max && guard.min->value > guard.max->value)
                guards.m_errors << QStringLiteral("%1 line %2: line%3.min %4 is above line%3.max %5 in [%6]")
                                       .arg(fileName)
                                       .arg(std::max(guard.min->fileLine, guard.max->fileLine))
                                       .arg(n)
                                       .arg(guard.min->text, guard.max->text, guard.min->section);
        }
    }
    return guards;
}

Guards Guards::load(const QString& path)
{
    QFile file(path);
    // A missing file is no error: the result has neither sections nor messages.
    if (!file.exists()) {
        Guards none;
        none.m_fileName = path;
        return none;
    }
    if (!file.open(QIODevice::ReadOnly))
        return unusable(path, QStringLiteral("cannot be read: %1").arg(file.errorString()));
    return parse(file.readAll(), path);
}

// Has no sections; its one message tells it apart from the result for a missing file.
Guards Guards::unusable(const QString& path, const QString& why)
{
    Guards guards;
    guards.m_fileName = path;
    guards.m_errors << QStringLiteral("%1: %2").arg(path, why);
    return guards;
}

Guards::LineGuard Guards::guardFor(const QString& site, int signId, int displayLine) const
{
    LineGuard merged;
    // Must come before the lookup, which indexes lines with displayLine - 1.
    if (displayLine < 1 || displayLine > kLineCount)
        return merged;
    // The most particular section first: site/ID, */ID, site/*, */*.
    const std::array<std::pair<QString, int>, 4> order = {{
        {site, signId},
        {kAnySite, signId},
        {site, kAnySign},
        {kAnySite, kAnySign},
    }};
    for (const auto& [wantedSite, wantedId] : order) {
        if (wantedSite.isEmpty())
            continue;
        for (const Section& section : m_sections) {
            if (section.site != wantedSite || section.signId != wantedId)
                continue;
            const LineGuard& guard = section.lines[displayLine - 1];
            for (Key key : {Key::Min, Key::Max, Key::MaxChange}) {
                std::optional<Limit>& into = limitOf(merged, key);
                // Filled only while empty, so the more particular section, visited earlier, wins.
                if (!into)
                    into = limitOf(guard, key);
            }
        }
    }
    return merged;
}

QString Guards::check(const QString& site, int signId, int displayLine, const QString& fitted,
                      const std::optional<SignMemory::Remembered>& lastShown) const
{
    // The tests run in the order minimum, maximum, change, and the first that fails gives the
    // refusal.
    const LineGuard guard = guardFor(site, signId, displayLine);
    if (guard.isEmpty())
        return {};
    auto refusal = [&](const QString& what, const Limit& limit, Key key) {
        return QStringLiteral("line %1: %2 (guard line%1.%3 in [%4], %5 line %6)")
            .arg(displayLine)
            .arg(what, QLatin1String(nameOf(key)), limit.section, m_fileName)
            .arg(limit.fileLine);
    };
    const std::optional<double> number = numberIn(fitted);
    if (!number) {
        // A text without a number is refused even if only a change limit is set. The refusal names
        // the first limit present; the last dereference relies on the isEmpty() test above.
        const Limit& any = guard.min ? *guard.min : guard.max ? *guard.max : *guard.maxChange;
        const Key key = guard.min ? Key::Min : guard.max ? Key::Max : Key::MaxChange;
        return refusal(QStringLiteral("\"%1\" holds no number to check").arg(TextEscape::text(fitted)), any,
                       key);
    }
    // A number equal to the minimum or maximum passes.
    if (guard.min && *number < guard.min->value)
        return refusal(QStringLiteral("%1 is below the minimum %2").arg(shown(fitted), guard.min->text),
                       *guard.min, Key::Min);
    if (guard.max && *number > guard.max->value)
        return refusal(QStringLiteral("%1 is above the maximum %2").arg(shown(fitted), guard.max->text),
                       *guard.max, Key::Max);
    // With nothing remembered, or a remembered text that holds no number, there is no base for a
    // per cent change and that limit is passed over.
    const std::optional<double> last = lastShown ? numberIn(lastShown->text) : std::nullopt;
    if (!guard.maxChange || !last)
        return {};
    // From 2.00 to 2.10 is 5 %. A last value of 0 cannot be divided by: 0 to 0 counts as no
    // change, 0 to anything else as infinite. The divisor is never negative, as numberIn() takes
    // no sign.
    const double change = *last == 0 ? (*number == 0 ? 0 : std::numeric_limits<double>::infinity())
                                     : std::abs(*number - *last) / *last * 100;
    // The slack lets a change of exactly the limit pass when floating point puts it a hair above.
    if (change <= guard.maxChange->value + kPercentSlack)
        return {};
    return refusal(
        QStringLiteral("%1 changes %2 from %3, which the sign last showed (%4, %5), more than %6 %")
            .arg(shown(fitted), percentText(change), shown(lastShown->text),
                 SignMemory::sourceName(lastShown->source),
                 lastShown->time.toString(QStringLiteral("yyyy-MM-dd HH:mm")), guard.maxChange->text),
        *guard.maxChange, Key::MaxChange);
}

std::optional<double> Guards::numberIn(const QString& text)
{
    QString compact = text;
    // Blanks go wherever they stand, not just at the ends: "  9.99" reads as 9.99 and "1 299" as
    // 1299.
    compact.remove(u' ');
    if (!isDecimal(compact))
        return std::nullopt;
    return compact.toDouble();
}

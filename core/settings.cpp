/*
 * Loads and saves the console settings through one table that ties each section and key of the
 * settings file to a default text and a field of ConsoleSettings. Reading walks the table, fetches
 * each text and converts it by the field's type; saving walks the same table and hands over all
 * entries in a single write. WindowsDirectory has to be set first, since the file's path is built
 * from it. Number fields go through a strict conversion that throws instead of guessing.
 */
#include "settings.h"

#include "exception.h"
#include "utility.h"

#include <QFileInfo>

#include <limits>
#include <optional>
#include <variant>

namespace {

// ---- strict integer conversion ----

constexpr int kMaxHexDigits = 8;

// Letters are valued 10 to 15 whatever the base, and the last range check sorts them out: "a"
// gives 10, which base 16 accepts and base 10 refuses. Only ASCII digits count.
std::optional<int> digitValue(QChar c, int base)
{
    const char16_t u = c.unicode();
    int value = -1;
    if (u >= u'0' && u <= u'9')
        value = u - u'0';
    else if (u >= u'a' && u <= u'f')
        value = u - u'a' + 10;
    else if (u >= u'A' && u <= u'F')
        value = u - u'A' + 10;
    if (value < 0 || value >= base)
        return std::nullopt;
    return value;
}

std::optional<qint32> parseHex(QStringView digits)
{
    // The length limit keeps the 32-bit accumulator below from losing high digits.
    if (digits.isEmpty() || digits.size() > kMaxHexDigits)
        return std::nullopt;
    quint32 value = 0;
    for (QChar c : digits) {
        const std::optional<int> digit = digitValue(c, 16);
        if (!digit)
            return std::nullopt;
        value = value * 16 + quint32(*digit);
    }
    return qint32(value); // eight digits are read as 32 bits: $FFFFFFFF is -1
}

std::optional<qint32> parseDecimal(QStringView text)
{
    const bool negative = text.startsWith(u'-');
    if (negative || text.startsWith(u'+'))
        text = text.sliced(1);
    if (text.isEmpty())
        return std::nullopt;
    // The minimum is widened before it is negated, because 2147483648 does not fit in 32 bits. So
    // "-2147483648" is accepted while "2147483648" is refused.
    const qint64 limit =
        negative ? -qint64(std::numeric_limits<qint32>::min()) : qint64(std::numeric_limits<qint32>::max());
    qint64 value = 0;
    for (QChar c : text) {
        const std::optional<int> digit = digitValue(c, 10);
        if (!digit)
            return std::nullopt;
        value = value * 10 + *digit;
        // Checking after every digit keeps the 64-bit value from overflowing, however long the
        // text is.
        if (value > limit)
            return std::nullopt;
    }
    return qint32(negative ? -value : value);
}

// Only leading blanks are skipped, so "6 " fails on its trailing blank. A sign before "$" is
// refused too: "-$10" goes to the decimal reader, which stops at "$".
std::optional<qint32> parseInteger(const QString& text)
{
    QStringView rest(text);
    while (rest.startsWith(u' '))
        rest = rest.sliced(1);
    if (rest.startsWith(u'$'))
        return parseHex(rest.sliced(1));
    return parseDecimal(rest);
}

// ---- the settings file's layout ----

using Field = std::variant<qint32*, QString*>;

// The accessor returns a pointer into the settings object it is given, so the result is valid only
// as long as that object lives.
struct IniKey {
    const char* section;
    const char* key;
    const char* defaultValue;
    Field (*field)(ConsoleSettings&);
};

Field phoneNumber(ConsoleSettings& s)
{
    return &s.PhoneNumber;
}
Field portIndex(ConsoleSettings& s)
{
    return &s.PortIndex;
}
Field speedIndex(ConsoleSettings& s)
{
    return &s.SpeedIndex;
}
template <int line> Field caption(ConsoleSettings& s)
{
    return &s.Captions[line - 1];
}
template <int line> Field format(ConsoleSettings& s)
{
    return &s.Formats[line - 1];
}

// PORT and SPEED are kept as read, even outside 0..3 and 0..10: the parameters
// dialog and baudRateFor cope with any speed index, and a port number outside
// COM1..COM4 fails or works as that port does. Replacing the value by a default
// would hide the user's hand edit and write it back silently at the next save.
constexpr IniKey kSettingsLayout[] = {
    {"SYSTEM", "PHONE_NUMBER", "", phoneNumber},
    {"Send", "PORT", "0", portIndex},
    {"Send", "SPEED", "6", speedIndex},
    {"Screen", "caption1", "Caption 1", caption<1>},
    {"Screen", "caption2", "Caption 2", caption<2>},
    {"Screen", "caption3", "Caption 3", caption<3>},
    {"Screen", "caption4", "Caption 4", caption<4>},
    {"Screen", "caption5", "Caption 5", caption<5>},
    {"Screen", "caption6", "Caption 6", caption<6>},
    {"Screen", "mask1", "8888.88", format<1>},
    {"Screen", "mask2", "8888.88", format<2>},
    {"Screen", "mask3", "8888.88", format<3>},
    {"Screen", "mask4", "8888.88", format<4>},
    {"Screen", "mask5", "8888.88", format<5>},
    {"Screen", "mask6", "8888.88", format<6>},
};

// The field's pointer type selects the conversion. StrToInt throws before the assignment, so a bad
// number leaves the old value in place.
void store(const Field& field, const QString& text)
{
    if (auto number = std::get_if<qint32*>(&field))
        **number = StrToInt(text);
    else
        *std::get<QString*>(field) = text;
}

QString textOf(const Field& field)
{
    if (auto number = std::get_if<qint32*>(&field))
        return QString::number(**number);
    return *std::get<QString*>(field);
}

} // namespace

qint32 baudRateFor(qint32 speedIndex)
{
    constexpr qint32 kFallbackBaud = 9600;
    // The negative test has to precede the conversion to size_t, which would turn -1 into a huge
    // index.
    if (speedIndex < 0 || speedIndex >= qint32(BaudRates.size()))
        return kFallbackBaud;
    return BaudRates[size_t(speedIndex)];
}

qint32 StrToInt(const QString& text)
{
    const std::optional<qint32> value = parseInteger(text);
    if (!value)
        throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
    return *value;
}

QString settingsPath(const ConsoleSettings& settings)
{
    return Utility::JoinPath(settings.WindowsDirectory, QStringLiteral("ZARN.INI"));
}

void ReadSettings(ConsoleSettings& settings)
{
    const QString path = settingsPath(settings);
    // Table order decides what a bad number leaves behind: with an invalid SPEED, phone number and
    // port are already new, while captions and formats are still the old ones.
    for (const IniKey& entry : kSettingsLayout) {
        const QString text =
            Utility::ReadIniString(QString::fromLatin1(entry.section), QString::fromLatin1(entry.key),
                                   QString::fromLatin1(entry.defaultValue), path);
        store(entry.field(settings), text);
    }
}

void LoadSettings(ConsoleSettings& settings)
{
    ReadSettings(settings);
    // Reached only when every value converted. With no file the table's defaults are written,
    // among them SPEED 6, which is 9600 baud.
    if (!QFileInfo::exists(settingsPath(settings)))
        SaveSettings(settings);
}

void SaveSettings(const ConsoleSettings& settings)
{
    ConsoleSettings values = settings; // the layout's accessors hand out writable fields
    QList<IniFile::Entry> entries;
    for (const IniKey& entry : kSettingsLayout) {
        // Numbers are written in decimal, so a PORT read as "$2" is saved as "2".
        entries.append({QString::fromLatin1(entry.section), QString::fromLatin1(entry.key),
                        textOf(entry.field(values))});
    }
    Utility::WriteIniStrings(entries, settingsPath(settings));
}

// The text is compared rather than converted, so "01" or "yes" counts as off and raises no
// EConvertError.
bool ReadLineRs485(const ConsoleSettings& settings)
{
    return Utility::ReadIniString(QStringLiteral("Line"), QStringLiteral("RS485"), QStringLiteral("0"),
                                  settingsPath(settings))
               .trimmed()
           == u"1";
}

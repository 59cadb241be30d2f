// zarnctl's command line: any words, as a script or a cron line might pass
// them. The parser must either refuse them with a text that prints as one line
// or give a command line whose every field is inside its range, the same way
// every time; the help of whatever command word came is never empty.
//
// Input: the words, separated by NUL bytes, each read as UTF-8 (invalid
// sequences become replacement characters, as QCoreApplication::arguments does).

#include "commandline.h"
#include "fuzzsupport.h"
#include "settings.h"
#include "textescape.h"

#include <algorithm>

namespace {

const QStringList kCommands = {"send", "fetch", "dim", "formats", "selftest", "scan", "ports", "link", "log"};

QStringList words(const uint8_t* data, size_t size)
{
    QStringList args;
    for (const QByteArray& word :
         QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)).split('\0'))
        args << QString::fromUtf8(word);
    if (size == 0)
        args.clear();
    return args;
}

void checkRanges(const CommandLine& line)
{
    FUZZ_CHECK(!line.ids.isEmpty());
    for (qsizetype i = 0; i < line.ids.size(); ++i) {
        FUZZ_CHECK(line.ids[i] >= 0 && line.ids[i] <= 99);
        FUZZ_CHECK(line.ids.indexOf(line.ids[i]) == i); // no Sign ID twice
    }
    FUZZ_CHECK(!line.port || (*line.port >= 1 && *line.port <= 4));
    FUZZ_CHECK(!line.speed || std::find(BaudRates.begin(), BaudRates.end(), *line.speed) != BaudRates.end());
    FUZZ_CHECK(!line.waitMs || (*line.waitMs >= 0 && *line.waitMs <= 86400 * 1000));
    FUZZ_CHECK(!line.timeoutMs || (*line.timeoutMs >= 100 && *line.timeoutMs <= 60 * 1000));
    FUZZ_CHECK(line.dialNumber.isEmpty() || line.dial);
    if (line.help)
        return;
    FUZZ_CHECK(kCommands.contains(line.command));
    FUZZ_CHECK(!(line.port && !line.device.isEmpty()));
}

bool same(const CommandLine& a, const CommandLine& b)
{
    return a.command == b.command && a.arguments == b.arguments && a.ids == b.ids && a.port == b.port
           && a.device == b.device && a.speed == b.speed && a.dial == b.dial && a.dialNumber == b.dialNumber
           && a.verify == b.verify && a.json == b.json && a.quiet == b.quiet && a.raw == b.raw
           && a.save == b.save && a.dryRun == b.dryRun && a.waitMs == b.waitMs && a.timeoutMs == b.timeoutMs
           && a.since == b.since && a.help == b.help;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QStringList args = words(data, size);
    const ParsedCommandLine parsed = parseCommandLine(args);
    FUZZ_CHECK(parsed.line.has_value() == parsed.error.isEmpty());
    if (!parsed.line) {
        // The refusal names the words it refuses as given; printed, it is one
        // line of printable characters.
        for (QChar c : TextEscape::text(parsed.error))
            FUZZ_CHECK(c.unicode() >= 0x20 && (c.unicode() < 0x7F || c.unicode() > 0x9F));
    } else {
        checkRanges(*parsed.line);
        const ParsedCommandLine again = parseCommandLine(args);
        FUZZ_CHECK(again.line && same(*parsed.line, *again.line));
    }
    // Help for any word at all: a command's own, or the overview.
    for (const QString& word : args.mid(0, 2)) {
        const QString help = helpText(word);
        FUZZ_CHECK(help.startsWith(QStringLiteral("Usage: zarnctl ")) && help.endsWith(u'\n'));
    }
    return 0;
}

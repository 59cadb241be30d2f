/*
 * Turns the words after the program's name into a CommandLine or a refusal, and writes the help
 * texts from the same tables. parseCommandLine() walks the words once: findOption() looks each
 * option up in kOptions, and applyValueOption() or applyFlag() stores it. Rules that need the
 * command, or several options together, are checked after that walk, so options may stand before
 * or after the command. helpText() reads kCommands, kOptions and kDefaults, so a new row shows up
 * in the help by itself, but its effect must be added to the apply functions.
 */
#include "commandline.h"

#include "auditchain.h"
#include "netport.h"
#include "settings.h"
#include "signidlist.h"

#include <QRegularExpression>

#include <array>
#include <cctype>

namespace {

// Each command as a bit, so that an option can name the commands it applies to.
enum CommandBit : unsigned {
    // Sets of commands are joined with | and tested with &: kSend | kFetch is 1 + 2 = 3, and 3 &
    // kDim is 0.
    kSend = 1U << 0,
    kFetch = 1U << 1,
    kDim = 1U << 2,
    kFormats = 1U << 3,
    kSelfTest = 1U << 4,
    kScan = 1U << 5,
    kPorts = 1U << 6,
    kLink = 1U << 7,
    kLog = 1U << 8,
    kPriceSet = 1U << 9,
};
// priceset and scan stand outside this set; an option meant for them too has to name them, as --id
// does with kScan. priceset takes no --id, since its file names the signs.
constexpr unsigned kSignJobs = kSend | kFetch | kDim | kFormats | kSelfTest;
// The commands that open a sign line, and those that wait for a reply there.
constexpr unsigned kLineUsers = kSignJobs | kScan | kPriceSet;
// dim and selftest are not in this set, so --timeout is refused with either of them.
constexpr unsigned kReplyWaiters = kSend | kFetch | kFormats | kScan | kPriceSet;
// The general help lists the options that share a bit with this mask. A new command's bit has to
// get in here through one of the groups, or options of that command alone are missing from the
// general help and --help from its own.
constexpr unsigned kEveryCommand = kLineUsers | kPorts | kLink | kLog;

// A day: long enough for any job that holds a line, short enough for an int of milliseconds.
constexpr int kLongestWaitSeconds = 86400;
// A reply of 97 characters takes 0.1 s at 9600 bit/s; a minute covers any sign.
constexpr double kShortestReplyWait = 0.1;
constexpr int kLongestReplyWait = 60;

// One row for each command. bit must be a single bit, because it is tested against the masks of
// the options and also used alone to pick the options for the command's help.
struct CommandHelp {
    const char* name;
    unsigned bit;
    const char* usage;
    const char* text;
    const char* exitStatus; // after "Exit status: "
};

// One entry per command: its usage line, what it does and what its exit status says.
constexpr std::array<CommandHelp, 10> kCommands = {{
    {"send", kSend, "send V1 [V2 ... V6]",
     "Sends values for lines 1 to 6. A \"-\" or a line not given keeps what the sign shows:\n"
     "the sign's system data is fetched first and that line's value is sent as it stands.\n"
     "Each value is fitted to its line's Display format (integer digits right-aligned,\n"
     "fraction left-aligned, never rounded): the format the sign last reported or was\n"
     "given (a fetch, a verify, a formats job; kept in the sign memory), else the mask\n"
     "of ZARN.INI. A value that does not fit, or that is outside a price guard of\n"
     "guards.conf, is refused with exit status 2 and nothing is written to any sign.\n"
     "The fetch for kept lines tells the sign's formats too: a value fitted to another\n"
     "format than the sign has is fitted again to the sign's, or, when it does not fit,\n"
     "refused the same way (every sign's fetch comes before the first write).",
     "0 every sign written (and verified where asked), 1 the line or a sign failed,\n"
     "2 a usage error, a value that does not fit its format or is outside a price guard\n"
     "(nothing written to any sign)."},
    {"fetch", kFetch, "fetch", "Requests the system data and prints the six values and formats.",
     "0 every sign answered (and with --save, ZARN.INI was written), 1 the line or a sign\n"
     "failed (no reply in time, a reply that is not a sign's, a failed save), 2 a usage error."},
    {"dim", kDim, "dim auto DAY NIGHT | dim LEVEL",
     "Sets the dimming: by photo sensor with a day and a night level, or one fixed level.\n"
     "Levels are 1 (100%) to 5 (8%).",
     "0 written to every sign, 1 the line failed, 2 a usage error or a level outside 1 to 5\n"
     "(nothing written)."},
    {"formats", kFormats, "formats [F1 ... F6]",
     "Downloads the given Display formats; a line not given (or \"-\") gets the format in\n"
     "use for it. Without formats, prints the formats in use for each Sign ID and where\n"
     "each comes from (the sign's own from the sign memory, or ZARN.INI); nothing is sent.",
     "0 written to every sign (and verified where asked), or the formats in use printed,\n"
     "1 the line or a sign failed, 2 a usage error or a format that is not a Display\n"
     "format (nothing written)."},
    {"selftest", kSelfTest, "selftest", "Starts the sign's self test.",
     "0 written to every sign, 1 the line failed, 2 a usage error."},
    {"priceset", kPriceSet, "priceset FILE",
     "Sends a price set (JSON; \"-\" reads standard input) as one unit: every sign's values\n"
     "are fitted and checked against the price guards first, and when one sign is refused\n"
     "nothing is written to any sign (exit status 2, each refused sign named). The signs\n"
     "that keep lines are fetched first, and a sign whose formats are not those its values\n"
     "were fitted to is fitted again, or refuses the set the same way. Then the signs are\n"
     "written in order, and verified when the set or --verify asks. The audit log\n"
     "records the set's name with each message. The file:\n"
     "  {\"name\": \"2026-12-17 morning\", \"date\": \"2026-12-17\", \"verify\": true,\n"
     "   \"signs\": {\"1\": [\"1.239\", \"1.299\", null], \"2\": [\"1.189\"]}}\n"
     "Values are strings (\"1.10\"); null, or a line beyond the list, keeps the line.\n"
     "\"date\" (optional) is the day the set is meant for: once that day has passed the set\n"
     "is refused unless --any-date, so a daily cron line never sends an old file again.",
     "0 every sign written (and verified where asked), 1 the line or a sign failed,\n"
     "2 a usage error, a file that is not a price set, a set whose date has passed, or a\n"
     "refused sign (nothing written to any sign)."},
    {"scan", kScan, "scan",
     "Finds the signs on the line: fetches from each Sign ID, 00 to 99 or those of --id,\n"
     "waiting 1 s for each reply (--timeout), with progress on standard error, and prints\n"
     "each Sign ID that answers.",
     "0 at least one sign answered, 1 none answered or the line failed, 2 a usage error."},
    {"ports", kPorts, "ports",
     "Shows PORT and SPEED of ZARN.INI (the speed in bit/s), then COM1 to COM4: where each\n"
     "points, whether the device exists, whether this user may open it and whether it is\n"
     "busy (a port on a network server is not tried); then the serial devices the system\n"
     "knows, and their names in /dev/serial/by-id, which stay with the adapter.",
     "0 shown, 2 a usage error."},
    {"link", kLink, "link COMn DEVICE|URL",
     "Makes COMn (1 to 4) point at DEVICE, or at a port on a network server\n"
     "(rfc2217://HOST:PORT or tcp://HOST:PORT), replacing an existing link.",
     "0 linked, 1 the link could not be made, 2 a usage error or a DEVICE that does not exist."},
    {"log", kLog, "log [--check [FILE ...]]",
     "Prints the audit log of messages sent to signs, oldest first. With --at, prints for\n"
     "each sign the value each line showed at that time, as its format showed it: when it\n"
     "was written, by which program, for whom, with which price set, and whether it was\n"
     "forced. With --check, walks the log's hash chain (the log and its rotated files,\n"
     "oldest first, or each FILE in the order given) and prints \"audit log intact: N\n"
     "lines, FIRST .. LAST\", or names the first line that does not match. Lines from\n"
     "before the chain are counted and named.",
     "0 printed (also when nothing matched), or the chain intact (holding --head when\n"
     "given); 1 a line breaks the chain, the head is not in it, or a file cannot be\n"
     "read; 2 a usage error."},
}};

struct OptionHelp {
    const char* name;
    // A leading "[" marks a value that may be left out: takesValue() is false for it, and
    // optionLines() prints it without a space before it, as in --dial[=NUMBER].
    const char* value; // after the name; none for a flag
    unsigned commands; // where the option applies
    const char* text;  // lines after the first are indented under it
};

// Every option, once: the parser, the refusal of an option that does not apply
// and the help texts all read this table.
constexpr std::array<OptionHelp, 23> kOptions = {{
    {"--id", "LIST", kSignJobs | kScan | kLog, "Sign IDs 0..99, e.g. 5 or 1,4,7-9; one sign after another"},
    {"--site", "NAME", kLineUsers | kLog,
     "the gateway of site NAME on this PC (zarnd@NAME): its settings, line,\n"
     "guards, sign memory and audit log, as /etc/balo/zarnd-NAME.conf gives\n"
     "them; the line is used only while the gateway lets it go"},
    {"--port", "N", kLineUsers, "COM1..COM4 (default: PORT of ZARN.INI)"},
    {"--device", "PATH|URL", kLineUsers,
     "a serial device instead of a COM port, or a port on a network server:\n"
     "rfc2217://HOST:PORT (Telnet, RFC 2217) or tcp://HOST:PORT (raw)"},
    {"--speed", "BAUD", kLineUsers, "line speed (default: SPEED of ZARN.INI)"},
    {"--dial", "[=NUMBER]", kLineUsers,
     "dial through the Hayes modem first (the stored PHONE_NUMBER when no\n"
     "number is given), hang up afterwards; \"--dial NUMBER\" before the command"},
    {"--wait", "SECONDS", kLineUsers,
     "wait up to SECONDS for a line that another program holds, instead of\n"
     "failing at once with busy"},
    {"--rs485", nullptr, kLineUsers,
     "a 2-wire RS-485 line: the kernel's RS-485 mode where the driver has it,\n"
     "and our own request, echoed back by the adapter, is not taken for\n"
     "the sign's reply"},
    {"--timeout", "SECONDS", kReplyWaiters,
     "how long to wait for a sign's reply; never less than the request and\n"
     "reply's time on the wire"},
    {"--verify", nullptr, kSend | kFormats | kPriceSet,
     "fetch afterwards and compare; on by default with ZARNCTL_VERIFY=1 or\n"
     "VERIFY=1 in the [zarnctl] section of ZARN.INI"},
    {"--no-verify", nullptr, kSend | kFormats, "do not verify, whatever the default"},
    {"--raw", nullptr, kSend, "send the texts as given, without fitting them to the formats"},
    {"--force", nullptr, kSend | kPriceSet,
     "send values outside their price guards (guards.conf); each guard\n"
     "overridden is printed on standard error, and the audit log records\n"
     "the message as forced"},
    {"--any-date", nullptr, kPriceSet, "send a price set whose \"date\" has passed"},
    {"--save", nullptr, kFetch, "store the formats into ZARN.INI, as the console's upload does"},
    {"--dry-run", nullptr, kSignJobs | kPriceSet,
     "print the bytes each sign would get, after every check; write nothing,\n"
     "open no port"},
    {"--since", "TIME", kLog,
     "entries at or after TIME: 2026-12-16, 2026-12-16T06:00,\n"
     "2026-12-16T06:00:00+08:00, or 06:00 for today"},
    {"--at", "TIME", kLog,
     "the value each sign's lines showed at TIME: RFC 3339\n"
     "(2026-12-17T07:00:00+01:00), local time (\"2026-12-17 07:00\"), or\n"
     "19:25 for today"},
    {"--check", nullptr, kLog, "walk the audit log's hash chain instead of printing it"},
    {"--head", "HEX", kLog,
     "with --check: the log must hold this chain field (the \"audit\" of a\n"
     "zarnd result, kept by head office); a log rewritten since does not"},
    {"--json", nullptr, kLineUsers | kLog, "one JSON object per line"},
    {"--quiet", nullptr, kLineUsers | kLink,
     "print nothing when all went well; failures still go to standard error,\n"
     "one line each"},
    {"--help", nullptr, kEveryCommand, "this text; \"zarnctl COMMAND --help\" for one command"},
}};

// Option texts are kept to this many characters a line, after their 21 of indent.
constexpr qsizetype kHelpWidth = 72;

// An option's default where it differs between commands: the first entry
// whose commands include the one asked about counts.
struct OptionDefault {
    const char* name;
    unsigned commands;
    const char* text;
};
// A command should match at most one row for each option. Hence the & ~kScan: without it the help
// of scan would match both --timeout rows and list the long default beside its own 1.
constexpr std::array<OptionDefault, 5> kDefaults = {{
    {"--id", kSignJobs, "0"},
    {"--id", kScan, "0-99"},
    {"--id", kLog, "every sign"},
    {"--timeout", kReplyWaiters & ~kScan,
     "8, or the request and reply's time on the wire plus 2\nwhere that is longer"},
    {"--timeout", kScan, "1"},
}};

const char kGeneralExitStatus[] =
    "Exit status: 0 done (written, and verified where asked), 1 the line or a sign failed,\n"
    "2 a usage error, a bad value or a value outside a price guard (nothing written);\n"
    "\"zarnctl COMMAND --help\" gives each command's.\n";

// The match is exact and minds upper and lower case. Null means "not a command", which
// parseCommandLine() also uses to tell a number after --dial from the command word, and helpText()
// to choose the general help.
const CommandHelp* findCommand(const QString& name)
{
    for (const CommandHelp& command : kCommands) {
        if (name == QLatin1String(command.name))
            return &command;
    }
    return nullptr;
}

const OptionHelp* findOption(const QString& name)
{
    // -h has no row of its own. The row returned is that of --help, so code after this must use
    // the row's name and not the word typed.
    if (name == u"-h")
        return findOption(QStringLiteral("--help"));
    for (const OptionHelp& option : kOptions) {
        if (name == QLatin1String(option.name))
            return &option;
    }
    return nullptr;
}

// "--dial" takes its number only after "=" (or as the next word before the command).
bool takesValue(const OptionHelp& option)
{
    return option.value && option.value[0] != '[';
}

// "send and formats", "send, fetch, dim, formats and selftest".
QString commandNames(unsigned commands)
{
    // The names come in the order of kCommands, whatever the order of the bits.
    QStringList names;
    for (const CommandHelp& command : kCommands) {
        if (commands & command.bit)
            names << QLatin1String(command.name);
    }
    // At least one known bit must be set, since takeLast() needs a list that is not empty. With
    // send and formats, "formats" is taken off and joined again after " and "; with send alone the
    // rest is empty and "send" is returned as it is.
    const QString last = names.takeLast();
    return names.isEmpty() ? last : names.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last;
}

// A refusal carries no CommandLine at all, so what was stored before the bad word is dropped with
// it.
ParsedCommandLine refuse(const QString& why)
{
    return {std::nullopt, why};
}

// Stores one value and returns an empty string, or returns the refusal and leaves the option's
// field as it was in most branches. A name without a branch here also returns an empty string, so
// a new option with a value needs a branch, or it is accepted without effect. When an option is
// repeated the last value counts; a second --id replaces the first list and does not add to it.
QString applyValueOption(CommandLine& line, const QString& option, const QString& value)
{
    bool ok = false;
    if (option == u"--id") {
        const SignIdList::Result ids = SignIdList::parse(value);
        // An empty list is how a failed parse shows; refusal then holds the reason.
        if (ids.ids.isEmpty())
            return QStringLiteral("--id: ") + ids.refusal;
        line.ids = ids.ids;
        // Keeps a typed "--id 0" apart from the default list, which is also sign 0.
        line.idsGiven = true;
    } else if (option == u"--port") {
        const int port = value.toInt(&ok);
        if (!ok || port < 1 || port > 4)
            return QStringLiteral("--port: \"%1\" is not 1 to 4").arg(value);
        line.port = port;
    } else if (option == u"--site") {
        if (!validSiteName(value))
            return QStringLiteral(
                       "--site: \"%1\" is not a site's name (letters, digits, \"-\", \"_\" and \".\")")
                .arg(value);
        line.site = value;
    } else if (option == u"--device") {
        if (value.isEmpty())
            return QStringLiteral("--device: no path given");
        QString why;
        // Only a network name is parsed here. A local path is stored unchecked, beyond not being
        // empty.
        if (isNetworkPortName(value) && !parseNetAddress(value, &why))
            return QStringLiteral("--device: %1: %2").arg(value, why);
        line.device = value;
    } else if (option == u"--speed") {
        const qint32 speed = value.toInt(&ok);
        // ok is tested first because toInt() gives 0 on a failure. A number that parses must still
        // be one of the listed speeds: 9601 is refused.
        if (!ok || std::find(BaudRates.begin(), BaudRates.end(), speed) == BaudRates.end())
            return QStringLiteral("--speed: \"%1\" is not one of 150, 300, ... 115200").arg(value);
        line.speed = speed;
    } else if (option == u"--wait") {
        const double seconds = value.toDouble(&ok);
        if (!ok || !(seconds >= 0 && seconds <= kLongestWaitSeconds))
            return QStringLiteral("--wait: \"%1\" is not a number of seconds, 0 to %2")
                .arg(value)
                .arg(kLongestWaitSeconds);
        // The longest wait gives 86400 * 1000 = 86400000 ms, well within an int. Fractions of a
        // second count: 0.5 gives 500.
        line.waitMs = int(seconds * 1000);
    } else if (option == u"--timeout") {
        const double seconds = value.toDouble(&ok);
        // The same form as for --wait, again because of "nan". Unlike --wait, 0 is refused: the
        // range starts at 0.1 s, which is stored as 100 ms.
        if (!ok || !(seconds >= kShortestReplyWait && seconds <= kLongestReplyWait))
            return QStringLiteral("--timeout: \"%1\" is not a number of seconds, %2 to %3")
                .arg(value)
                .arg(kShortestReplyWait)
                .arg(kLongestReplyWait);
        line.timeoutMs = int(seconds * 1000);
    } else if (option == u"--at") {
        // parseTime() reports text it cannot read as an invalid QDateTime, never as a default
        // time, so the check below is enough.
        line.at = parseTime(value);
        if (!line.at.isValid())
            return QStringLiteral("--at: \"%1\" is not a time (RFC 3339, \"YYYY-MM-DD HH:MM[:SS]\", or "
                                  "\"HH:MM[:SS]\" for today)")
                .arg(value);
    } else if (option == u"--head") {
        const bool hex =
            value.size() == AuditChain::kFieldLength
            && std::all_of(value.begin(), value.end(), [](QChar c) { return isxdigit(c.unicode()); });
        if (!hex)
            return QStringLiteral("--head: \"%1\" is not a chain field (%2 hexadecimal digits)")
                .arg(value)
                .arg(AuditChain::kFieldLength);
        // Digits are taken in either case and kept in lower case, so "AB" and "ab" in the value
        // give the same head.
        line.head = value.toLower();
    } else if (option == u"--since") {
        line.since = parseTime(value);
        if (!line.since.isValid())
            return QStringLiteral("--since: \"%1\" is not a time (ISO 8601, or \"HH:MM[:SS]\" for today)")
                .arg(value);
    }
    return {};
}

// Expects the name from the table, so -h arrives here as --help. --verify and --no-verify write
// the same field and the later one would win, but parseCommandLine() refuses the two together. A
// flag without a branch here is accepted and does nothing.
void applyFlag(CommandLine& line, const QString& option)
{
    if (option == u"--verify")
        line.verify = true;
    else if (option == u"--no-verify")
        line.verify = false;
    else if (option == u"--json")
        line.json = true;
    else if (option == u"--quiet")
        line.quiet = true;
    else if (option == u"--raw")
        line.raw = true;
    else if (option == u"--force")
        line.force = true;
    else if (option == u"--save")
        line.save = true;
    else if (option == u"--dry-run")
        line.dryRun = true;
    else if (option == u"--any-date")
        line.anyDate = true;
    else if (option == u"--rs485")
        line.rs485 = true;
    else if (option == u"--check")
        line.check = true;
    else if (option == u"--help")
        line.help = true;
}

// A lone "-" is a value (keep the line), and so is a negative-looking number,
// which the fitting then refuses with its own message.
bool isOption(const QString& word)
{
    // -h is the one option with a single dash. Another such word, for example "-v", is taken as
    // the command or an argument and not reported as an unknown option.
    return word.startsWith(u"--") || word == u"-h";
}

// The options given that the command does not take, as one refusal.
QString inapplicable(const CommandHelp& command, const QList<const OptionHelp*>& used)
{
    // Stops at the first one in the order typed: "fetch --raw --save" is refused with "--raw is
    // for send".
    for (const OptionHelp* option : used) {
        if (!(option->commands & command.bit))
            return QStringLiteral("%1 is for %2")
                .arg(QLatin1String(option->name), commandNames(option->commands));
    }
    return {};
}

// The option's default for the commands asked about: one command's own, or,
// for the overview, each command's ("(default 0; scan: 0-99; log: every sign)").
QString defaultText(const OptionHelp& option, unsigned commands)
{
    QStringList parts;
    for (const OptionDefault& given : kDefaults) {
        // Compared as text, because equal string literals in two tables need not share an address.
        if (qstrcmp(given.name, option.name) != 0 || !(given.commands & commands))
            continue;
        // The first match stands bare and later ones carry their commands' names. For scan alone,
        // --id matches one row and gives "(default 0-99)"; for all commands the same row comes
        // second and reads "scan: 0-99".
        parts << (parts.isEmpty() ? QString::fromLatin1(given.text)
                                  : QStringLiteral("%1: %2").arg(commandNames(given.commands),
                                                                 QLatin1String(given.text)));
    }
    return parts.isEmpty() ? QString() : QStringLiteral("(default %1)").arg(parts.join(QStringLiteral("; ")));
}

QString optionLines(unsigned commands)
{
    QString text = QStringLiteral("Options:\n");
    for (const OptionHelp& option : kOptions) {
        if (!(option.commands & commands))
            continue;
        QString name = QLatin1String(option.name);
        // Gives "--port N" but "--dial[=NUMBER]", the way each is typed.
        if (option.value)
            name += (option.value[0] == '[' ? QString() : QStringLiteral(" ")) + QLatin1String(option.value);
        QStringList lines = QString::fromLatin1(option.text).split(u'\n');
        // An option without a default gives an empty text. SkipEmptyParts makes that an empty
        // list; otherwise the loop would run once and add a stray space to the last line.
        const QStringList byDefault = defaultText(option, commands).split(u'\n', Qt::SkipEmptyParts);
        for (qsizetype i = 0; i < byDefault.size(); ++i) {
            // Only the first line of the default may join the text's last line. The sum leaves out
            // the space between them, hence "<": 71 characters and the space make just 72.
            if (i == 0 && lines.last().size() + byDefault[0].size() < kHelpWidth)
                lines.last() += u' ' + byDefault[0];
            else
                lines << byDefault[i];
        }
        // Two spaces, the name padded to 18 and one more space make 21, the indent of the lines
        // that follow. Change these numbers together. A name longer than 18 would push its text
        // out of the column.
        text += QStringLiteral("  %1 %2\n").arg(name, -18).arg(lines.first());
        for (qsizetype i = 1; i < lines.size(); ++i)
            text += QString(21, u' ') + lines[i] + u'\n';
    }
    return text;
}

} // namespace

// Returns either a line with an empty reason or no line with a reason. The first plain word is
// taken as the command, so args must not include the program's name.
ParsedCommandLine parseCommandLine(const QStringList& args)
{
    CommandLine line;
    // Sign 0 is the default for the commands in general. idsGiven is not set here, so a default
    // that differs, such as that of scan, can still be told from a typed list.
    line.ids = {0};
    QList<const OptionHelp*> used;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& word = args[i];
        // What follows "--" goes to the arguments even when it looks like an option. It never
        // becomes the command: "-- fetch" alone ends in "no command given".
        if (word == u"--") {
            line.arguments += args.mid(i + 1);
            break;
        }
        // "send 1.239 - 1.189" gives the command send and three arguments, the lone "-" among
        // them.
        if (!isOption(word)) {
            if (line.command.isEmpty())
                line.command = word;
            else
                line.arguments << word;
            continue;
        }
        // Only the first "=" splits the word, so a value may hold more of them: "--device=a=b"
        // gives "a=b".
        const qsizetype equals = word.indexOf(u'=');
        const QString name = equals < 0 ? word : word.left(equals);
        const OptionHelp* option = findOption(name);
        if (!option)
            return refuse(QStringLiteral("unknown option \"%1\"").arg(word));
        // Kept in the order typed for the checks after the loop; the command may still be to come,
        // so whether the option applies cannot be judged yet.
        used << option;
        // Handled ahead of the general cases, where "--dial=123" would be refused as a flag with a
        // value. "--dial 123 fetch" takes 123 as the number, and "--dial fetch" leaves the number
        // empty. In "fetch --dial 123" the command is already known, so 123 becomes an argument.
        if (name == u"--dial") {
            line.dial = true;
            if (equals >= 0)
                line.dialNumber = word.mid(equals + 1);
            // Before the command word, the next word is the number unless it is the command.
            else if (line.command.isEmpty() && i + 1 < args.size() && !isOption(args[i + 1])
                     && !findCommand(args[i + 1]))
                line.dialNumber = args[++i];
            continue;
        }
        // The next word is the value whatever it looks like, so "--device --json" takes "--json"
        // as the path. With "=" the value may be empty, and the option's own check decides about
        // that.
        if (takesValue(*option)) {
            QString value;
            if (equals >= 0)
                value = word.mid(equals + 1);
            else if (i + 1 < args.size())
                value = args[++i];
            else
                return refuse(QStringLiteral("%1 needs a value").arg(name));
            const QString error = applyValueOption(line, name, value);
            if (!error.isEmpty())
                return refuse(error);
            continue;
        }
        if (equals >= 0)
            return refuse(QStringLiteral("%1 takes no value").arg(name));
        // The name from the table is passed and not the word typed; with "-h" itself applyFlag()
        // would set nothing.
        applyFlag(line, QLatin1String(option->name));
    }
    // Comes before the checks on the command, so --help works without a command, with an unknown
    // one or beside options that do not fit. A bad option or value anywhere in the line has
    // already been refused in the loop.
    if (line.help)
        return {line, {}};
    if (line.command.isEmpty())
        return refuse(QStringLiteral(
            "no command given (send, fetch, dim, formats, selftest, priceset, scan, ports, link, "
            "log)"));
    const CommandHelp* command = findCommand(line.command);
    if (!command)
        return refuse(QStringLiteral("unknown command \"%1\"").arg(line.command));
    // Runs before the rules on pairs, so those below see only options that the command takes.
    if (const QString refusal = inapplicable(*command, used); !refusal.isEmpty())
        return refuse(refusal);
    // --port never stores 0, so a port that is set means that the option was given.
    if (line.port && !line.device.isEmpty())
        return refuse(QStringLiteral("--port and --device exclude each other"));
    // Looks at the options typed and not at the fields of line, so an option given with its
    // default value counts as given: "--check --id 0" is refused too.
    const auto given = [&used](const char* name) {
        return std::any_of(used.begin(), used.end(),
                           [name](const OptionHelp* option) { return qstrcmp(option->name, name) == 0; });
    };
    if (given("--at") && given("--since"))
        return refuse(QStringLiteral("--at and --since exclude each other"));
    // The order of the two does not matter, since line.check is read after the whole line has been
    // parsed.
    if (given("--head") && !line.check)
        return refuse(QStringLiteral("--head goes with --check"));
    if (line.check && (given("--at") || given("--since") || given("--id")))
        return refuse(QStringLiteral("--check walks the whole log: --at, --since and --id do not apply"));
    // Reached by send and formats only. priceset takes --verify but not --no-verify, so
    // inapplicable() has refused that pair before.
    if (given("--verify") && given("--no-verify"))
        return refuse(QStringLiteral("--verify and --no-verify exclude each other"));
    return {line, {}};
}

// An empty or unknown command gets the general help, so the command may be passed on unchecked.
QString helpText(const QString& command)
{
    if (const CommandHelp* help = findCommand(command)) {
        // arg() with two values fills both places in one pass, so text put in for %1 is not
        // searched for %2.
        return QStringLiteral("Usage: zarnctl %1 [options]\n\n%2\n\n")
                   .arg(QLatin1String(help->usage), QLatin1String(help->text))
               + optionLines(help->bit)
               + QStringLiteral("\nExit status: %1\n").arg(QLatin1String(help->exitStatus));
    }
    QString text =
        QStringLiteral("Usage: zarnctl COMMAND [options]\n\nSigns from the command line, with ZARN's "
                       "settings (ZARN.INI) and COMn links.\n\nCommands:\n");
    for (const CommandHelp& c : kCommands)
        text += QStringLiteral("  %1\n").arg(QLatin1String(c.usage));
    // With every command in the mask each option is listed once, and its defaults name the
    // commands they differ for.
    return text + u'\n' + optionLines(kEveryCommand)
           + QStringLiteral("\"zarnctl COMMAND --help\" lists only the options of that command.\n\n")
           + QLatin1String(kGeneralExitStatus);
}

// Tries a full date and time, then a date alone, then a time of day alone, and returns the first
// that is valid. An invalid QDateTime means that none matched. today is used only in the last
// case, so a caller can fix the day.
QDateTime parseTime(const QString& text, const QDate& today)
{
    // Text without an offset is taken as local time; one with an offset such as +08:00 keeps it.
    QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (time.isValid())
        return time;
    // startOfDay() gives the first moment that exists on that day, which a fixed 00:00 would miss
    // where a clock change skips midnight.
    if (const QDate date = QDate::fromString(text, Qt::ISODate); date.isValid())
        return date.startOfDay();
    // A time of day alone, as in "--at 19:25": that time today.
    for (const char* form : {"H:mm", "H:mm:ss"}) {
        // A form has to match the whole text, so "19:25:30" fails the first and matches the
        // second. "H" takes one or two digits: 7:05 and 19:25 both work, while 25:00 is no valid
        // time and falls through.
        if (const QTime clock = QTime::fromString(text, QLatin1String(form)); clock.isValid())
            return QDateTime(today, clock);
    }
    return {};
}

bool validSiteName(const QString& name)
{
    // The first character must be a letter, a digit or "_", so "..", "-x" and an empty name fail,
    // while "north-2" passes. "/" is in neither set. The name becomes part of a file name, as in
    // zarnd-NAME.conf, so widening the sets changes which files can be named.
    static const QRegularExpression allowed(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9_.-]*$"));
    return allowed.match(name).hasMatch();
}

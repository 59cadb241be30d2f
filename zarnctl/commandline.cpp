#include "commandline.h"

#include "settings.h"
#include "signidlist.h"

#include <array>

namespace {

struct CommandHelp {
    const char* name;
    const char* usage;
    const char* text;
};

// One entry per command: its usage line and what it does.
constexpr std::array<CommandHelp, 8> kCommands = {{
    {"send", "send V1 [V2 ... V6] [--raw] [--verify]",
     "Sends values for lines 1 to 6. A \"-\" or a line not given keeps what the sign shows:\n"
     "the sign's system data is fetched first and that line's value is sent as it stands.\n"
     "Each value is fitted to its line's Display format from ZARN.INI (integer digits\n"
     "right-aligned, fraction left-aligned, never rounded); a value that does not fit is\n"
     "refused with exit status 2 and nothing is written. --raw sends the texts as given."},
    {"fetch", "fetch [--save] [--json]",
     "Requests the system data and prints the six values and formats.\n"
     "--save stores the formats into ZARN.INI as the console's upload does."},
    {"dim", "dim auto DAY NIGHT | dim LEVEL",
     "Sets the dimming: by photo sensor with a day and a night level, or one fixed level.\n"
     "Levels are 1 (100%) to 5 (8%)."},
    {"formats", "formats [F1 ... F6] [--verify]",
     "Downloads the given Display formats, lines not given from ZARN.INI."},
    {"selftest", "selftest", "Starts the sign's self test."},
    {"ports", "ports",
     "Lists COM1 to COM4: where each points, whether the device exists, whether this\n"
     "user may open it and whether it is busy; then the serial devices the system knows."},
    {"link", "link COMn DEVICE", "Makes COMn (1 to 4) point at DEVICE, replacing an existing link."},
    {"log", "log [--since TIME] [--id N] [--json]",
     "Prints the audit log of messages sent to signs, oldest first. TIME is ISO 8601\n"
     "(2026-12-16, 2026-12-16T06:00, 2026-12-16T06:00:00+08:00)."},
}};

const char kCommonOptions[] =
    "Options:\n"
    "  --id LIST          Sign IDs 0..99, e.g. 5 or 1,4,7-9 (default 0); one sign after another\n"
    "  --port N           COM1..COM4 (default: PORT of ZARN.INI)\n"
    "  --device PATH      a serial device instead of a COM port\n"
    "  --speed BAUD       line speed (default: SPEED of ZARN.INI)\n"
    "  --dial[=NUMBER]    dial through the Hayes modem first (the stored PHONE_NUMBER when no\n"
    "                     number is given), hang up afterwards; \"--dial NUMBER\" before the command\n"
    "  --verify           fetch afterwards and compare (send, formats)\n"
    "  --json             one JSON object per sign and job\n"
    "  --quiet            print nothing\n"
    "  --help             this text\n"
    "Exit status: 0 done, 1 line or sign failed, 2 usage error or bad value (nothing written).\n";

const CommandHelp* findCommand(const QString& name)
{
    for (const CommandHelp& command : kCommands) {
        if (name == QLatin1String(command.name))
            return &command;
    }
    return nullptr;
}

// Options that take the next word as their value.
constexpr std::array<const char*, 5> kValueOptions = {"--id", "--port", "--device", "--speed", "--since"};

bool takesValue(const QString& option)
{
    for (const char* name : kValueOptions) {
        if (option == QLatin1String(name))
            return true;
    }
    return false;
}

ParsedCommandLine refuse(const QString& why)
{
    return {std::nullopt, why};
}

QString applyValueOption(CommandLine& line, const QString& option, const QString& value)
{
    bool ok = false;
    if (option == u"--id") {
        const SignIdList::Result ids = SignIdList::parse(value);
        if (ids.ids.isEmpty())
            return QStringLiteral("--id: ") + ids.refusal;
        line.ids = ids.ids;
        line.idsGiven = true;
    } else if (option == u"--port") {
        const int port = value.toInt(&ok);
        if (!ok || port < 1 || port > 4)
            return QStringLiteral("--port: \"%1\" is not 1 to 4").arg(value);
        line.port = port;
    } else if (option == u"--device") {
        if (value.isEmpty())
            return QStringLiteral("--device: no path given");
        line.device = value;
    } else if (option == u"--speed") {
        const qint32 speed = value.toInt(&ok);
        if (!ok || std::find(BaudRates.begin(), BaudRates.end(), speed) == BaudRates.end())
            return QStringLiteral("--speed: \"%1\" is not one of 150, 300, ... 115200").arg(value);
        line.speed = speed;
    } else if (option == u"--since") {
        line.since = parseTime(value);
        if (!line.since.isValid())
            return QStringLiteral("--since: \"%1\" is not a time (ISO 8601)").arg(value);
    }
    return {};
}

bool applyFlag(CommandLine& line, const QString& option)
{
    if (option == u"--verify")
        line.verify = true;
    else if (option == u"--json")
        line.json = true;
    else if (option == u"--quiet")
        line.quiet = true;
    else if (option == u"--raw")
        line.raw = true;
    else if (option == u"--save")
        line.save = true;
    else if (option == u"--help" || option == u"-h")
        line.help = true;
    else if (option == u"--dial")
        line.dial = true;
    else
        return false;
    return true;
}

// A lone "-" is a value (keep the line), and so is a negative-looking number,
// which the fitting then refuses with its own message.
bool isOption(const QString& word)
{
    return word.startsWith(u"--") || word == u"-h";
}

} // namespace

ParsedCommandLine parseCommandLine(const QStringList& args)
{
    CommandLine line;
    line.ids = {0};
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& word = args[i];
        if (word == u"--") {
            line.arguments += args.mid(i + 1);
            break;
        }
        if (!isOption(word)) {
            if (line.command.isEmpty())
                line.command = word;
            else
                line.arguments << word;
            continue;
        }
        const qsizetype equals = word.indexOf(u'=');
        const QString option = equals < 0 ? word : word.left(equals);
        if (option == u"--dial") {
            line.dial = true;
            if (equals >= 0)
                line.dialNumber = word.mid(equals + 1);
            // Before the command word, the next word is the number unless it is the command.
            else if (line.command.isEmpty() && i + 1 < args.size() && !isOption(args[i + 1])
                     && !findCommand(args[i + 1]))
                line.dialNumber = args[++i];
            continue;
        }
        if (takesValue(option)) {
            QString value;
            if (equals >= 0)
                value = word.mid(equals + 1);
            else if (i + 1 < args.size())
                value = args[++i];
            else
                return refuse(QStringLiteral("%1 needs a value").arg(option));
            const QString error = applyValueOption(line, option, value);
            if (!error.isEmpty())
                return refuse(error);
            continue;
        }
        if (equals >= 0 || !applyFlag(line, option))
            return refuse(QStringLiteral("unknown option \"%1\"").arg(word));
    }
    if (line.help)
        return {line, {}};
    if (line.command.isEmpty())
        return refuse(
            QStringLiteral("no command given (send, fetch, dim, formats, selftest, ports, link, log)"));
    if (!findCommand(line.command))
        return refuse(QStringLiteral("unknown command \"%1\"").arg(line.command));
    if (line.port && !line.device.isEmpty())
        return refuse(QStringLiteral("--port and --device exclude each other"));
    return {line, {}};
}

QString helpText(const QString& command)
{
    QString text;
    if (const CommandHelp* help = findCommand(command)) {
        text = QStringLiteral("Usage: zarnctl %1 [options]\n\n%2\n\n")
                   .arg(QLatin1String(help->usage), QLatin1String(help->text));
    } else {
        text = QStringLiteral("Usage: zarnctl COMMAND [options]\n\nSigns from the command line, with ZARN's "
                              "settings (ZARN.INI) and COMn links.\n\nCommands:\n");
        for (const CommandHelp& c : kCommands)
            text += QStringLiteral("  %1\n").arg(QLatin1String(c.usage));
        text += u'\n';
    }
    return text + QLatin1String(kCommonOptions);
}

QDateTime parseTime(const QString& text)
{
    QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid()) {
        const QDate date = QDate::fromString(text, Qt::ISODate);
        if (date.isValid())
            time = date.startOfDay();
    }
    return time;
}

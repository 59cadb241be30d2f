/*
 * Turns the command line into a SignOptions, or into nullopt after printing the first problem
 * found. One table of number options serves twice, to register them with the parser and later to
 * read them back with their ranges. Lists and Sign IDs have readers of their own. Every check
 * reports through fail(), whose false travels up to parseOptions(), so a half-filled SignOptions
 * never gets out.
 */
#include "options.h"

#include "signmodel.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

namespace {

// The fallback is text because the parser keeps defaults as strings. It passes the same range
// check as typed input, so it must lie within lowest..highest. The member pointer says which field
// takes the number.
struct NumberOption {
    const char* name;
    const char* description;
    const char* fallback;
    int lowest;
    int highest;
    int SignOptions::*field;
};

const NumberOption kNumberOptions[] = {
    {"delay", "Pause before the answer to {US}, in milliseconds.", "0", 0, 60000, &SignOptions::replyDelayMs},
    {"com", "Link the pseudo-terminal as COM<n> in the settings directory.", "1", 1, 99, &SignOptions::com},
    {"baud", "Line speed with --device (a rfc2217:// server's line is set to it).", "9600", 50, 4000000,
     &SignOptions::baud},
};

bool fail(const QString& problem)
{
    std::fprintf(stderr, "VirtualSign: %s\n", qPrintable(problem));
    return false;
}

bool readNumbers(const QCommandLineParser& parser, SignOptions& options)
{
    for (const NumberOption& option : kNumberOptions) {
        bool ok = false;
        const int value = parser.value(option.name).toInt(&ok);
        if (!ok || value < option.lowest || value > option.highest)
            return fail(QStringLiteral("--%1 wants a number from %2 to %3")
                            .arg(option.name)
                            .arg(option.lowest)
                            .arg(option.highest));
        options.*option.field = value;
    }
    return true;
}

// "5", or a list of IDs and ranges: "1,4,7-9".
bool readSignIds(const QString& text, SignOptions& options)
{
    // Drops the default ID 0, which would otherwise join the IDs asked for.
    options.signIds.clear();
    // "7-9" splits into 7 and 9 and adds 7, 8 and 9. An empty item, as in "1,,4" or after a
    // trailing comma, is not a number and fails the whole list.
    for (const QString& item : text.split(QLatin1Char(','))) {
        const QStringList ends = item.split(QLatin1Char('-'));
        bool firstOk = false;
        const int first = ends.first().toInt(&firstOk);
        // A single number is a range of one: last and its flag start as copies of first.
        bool lastOk = firstOk;
        int last = first;
        if (ends.size() == 2)
            last = ends.last().toInt(&lastOk);
        if (ends.size() > 2 || !firstOk || !lastOk || first < 0 || last > 99 || first > last)
            return fail(QStringLiteral("--id wants Sign IDs from 0 to 99, e.g. 5 or 1,4,7-9"));
        for (int id = first; id <= last; ++id) {
            // Repeats are skipped and the order typed is kept: "4,1-4" gives 4, 1, 2, 3. The first
            // ID matters, since it is the sign shown.
            if (!options.signIds.contains(id))
                options.signIds << id;
        }
    }
    return true;
}

bool readLists(const QCommandLineParser& parser, SignOptions& options)
{
    if (!readSignIds(parser.value("id"), options))
        return false;
    const auto list = [&](const char* name) {
        return parser.isSet(name) ? parser.value(name).split(QLatin1Char(',')) : QStringList();
    };
    options.values = list("values");
    options.formats = list("formats");
    if (options.values.size() > kSignLines || options.formats.size() > kSignLines)
        return fail(QStringLiteral("--values and --formats take at most %1 entries").arg(kSignLines));
    // Holds at least one entry, as the option has a default and split() never gives an empty list
    // here.
    options.modemScript = parser.value("modem-script").split(QLatin1Char(','));
    return true;
}

} // namespace

std::optional<SignOptions> parseOptions(const QCoreApplication& app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("A stand-in for an LED display sign. It opens a pseudo-terminal, links it as COM<n> "
                       "in the settings directory and answers the console's sign messages."));
    parser.addHelpOption();
    for (const NumberOption& option : kNumberOptions)
        parser.addOption({option.name, option.description, QStringLiteral("n"), option.fallback});
    parser.addOptions({
        {"id", "Sign ID of this sign, 0..99; a list (1,4,7-9) puts one sign per ID on the line, all alike.",
         "n", "0"},
        {"values", "Values of lines 1..6, comma-separated, as the console sends them (e.g. \"12  .5 \").",
         "v1,v2,..."},
        {"formats", "Display formats of lines 1..6, comma-separated (default 8888.88).", "f1,f2,..."},
        {"device",
         "Use this serial device instead of a pseudo-terminal, or a port on a network server: "
         "rfc2217://HOST:PORT (Telnet, RFC 2217) or tcp://HOST:PORT (raw).",
         "path|url"},
        {"modem", "Put an emulated Hayes modem in front of the sign."},
        {"modem-script", "Results of successive dial attempts; SILENT answers nothing; the last repeats.",
         "r1,r2,...", "CONNECT 9600"},
        {"log", "Log each message on standard output too (always when that is not a terminal)."},
    });
    // Ends the program itself for --help and for an option it does not know; nullopt comes only
    // from the checks below.
    parser.process(app);
    // Catches values with unquoted blanks too: in --values 12 .5 the .5 arrives here as a stray
    // argument.
    if (!parser.positionalArguments().isEmpty()) {
        fail(QStringLiteral("unexpected argument %1 (see --help)").arg(parser.positionalArguments().first()));
        return std::nullopt;
    }
    SignOptions options;
    if (!readNumbers(parser, options) || !readLists(parser, options))
        return std::nullopt;
    options.device = parser.value("device");
    options.modem = parser.isSet("modem");
    options.log = parser.isSet("log");
    return options;
}

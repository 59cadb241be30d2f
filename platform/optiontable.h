#pragma once

#include <QLatin1String>
#include <QString>

#include <optional>
#include <span>

// The options of a daemon's command line that take a value ("--name VALUE" or
// "--name=VALUE"), as one table that both the parser and --help read, so the
// help never lists an option the parser does not know, or the other way round.
struct ValueOption {
    const char* name;      // "--broker"
    const char* valueName; // "URL"
    const char* help;      // one line, or several separated by "\n"
};

// An option word as given: "--name=VALUE" splits at its first "=" into the
// name and the value; any other word is a name alone.
struct OptionWord {
    QString name;
    std::optional<QString> value;
};

inline OptionWord splitOptionWord(const QString& word)
{
    const qsizetype equals = word.indexOf(QLatin1Char('='));
    if (!word.startsWith(QLatin1String("--")) || equals <= 0)
        return {word, std::nullopt};
    return {word.left(equals), word.mid(equals + 1)};
}

// The option of that name, or null.
inline const ValueOption* findOption(std::span<const ValueOption> table, const QString& name)
{
    for (const ValueOption& option : table)
        if (name == QLatin1String(option.name))
            return &option;
    return nullptr;
}

// --help's lines for the table: "  --name VALUE\n      help\n" each.
inline QString optionHelp(std::span<const ValueOption> table)
{
    QString text;
    for (const ValueOption& option : table)
        text +=
            QStringLiteral("  %1 %2\n      %3\n")
                .arg(QLatin1String(option.name), QLatin1String(option.valueName), QLatin1String(option.help));
    return text;
}

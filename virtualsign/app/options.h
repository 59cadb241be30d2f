#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

class QCoreApplication;

struct SignOptions {
    QList<int> signIds = {0}; // one sign per ID on the line, all alike; the first is shown
    QStringList values;       // line 1 first; missing lines stay blank
    QStringList formats;      // missing lines keep "8888.88"
    int replyDelayMs = 0;
    int com = 1;
    QString device; // empty: a pseudo-terminal linked as COMn
    int baud = 9600;
    bool modem = false;
    bool log = false; // the window's log also on standard output
    QStringList modemScript;
};

// Reads the command line; --help prints the usage and ends the program, a bad
// option prints the problem and gives nullopt.
std::optional<SignOptions> parseOptions(const QCoreApplication& app);

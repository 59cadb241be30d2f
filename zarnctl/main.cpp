// zarnctl: sign jobs from the command line, with ZARN's settings and COMn links.

#include "commandline.h"
#include "jobs.h"
#include "ports.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const ParsedCommandLine parsed = parseCommandLine(app.arguments().mid(1));
    if (!parsed.line) {
        QTextStream(stderr) << "zarnctl: " << parsed.error << " (zarnctl --help)" << Qt::endl;
        return 2;
    }
    const CommandLine& line = *parsed.line;
    if (line.help) {
        QTextStream(stdout) << helpText(line.command);
        return 0;
    }
    if (line.command == u"ports")
        return listPorts(line);
    if (line.command == u"link")
        return linkPort(line);
    if (line.command == u"log")
        return printLog(line);
    return runSignJobs(line);
}

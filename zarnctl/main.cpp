// zarnctl: sign jobs from the command line, with ZARN's settings and COMn links.

#include "commandline.h"
#include "jobs.h"
#include "logcommand.h"
#include "output.h"
#include "ports.h"
#include "pricesetcommand.h"
#include "scan.h"
#include "sitecommand.h"

#include <QCoreApplication>

#include <cstdio>

// Answers a bad command line or --help itself, then hands the line to one command's function,
// whose result becomes the exit status.
int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const ParsedCommandLine parsed = parseCommandLine(app.arguments().mid(1));
    if (!parsed.line) {
        Output().failure(parsed.error + QStringLiteral(" (zarnctl --help)"));
        // The same value as ExitStatus::kUsage.
        return 2;
    }
    CommandLine line = *parsed.line;
    if (line.help) {
        std::fputs(helpText(line.command).toUtf8().constData(), stdout);
        return 0;
    }
    // Comes before the dispatch, as the commands take the line as it stands afterwards; an empty
    // result means go on.
    if (!line.site.isEmpty()) {
        if (const std::optional<int> refused = useGatewaySite(line, Output(line.quiet)))
            return *refused;
    }
    if (line.command == u"ports")
        return listPorts(line);
    if (line.command == u"link")
        return linkPort(line);
    if (line.command == u"log")
        return printLog(line);
    if (line.command == u"priceset")
        return runPriceSet(line);
    if (line.command == u"scan")
        return runScan(line);
    // Whatever no test above has caught counts as a sign job, so a new command needs its own test
    // before this.
    return runSignJobs(line);
}

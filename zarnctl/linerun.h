#pragma once

#include "commandline.h"
#include "output.h"
#include "signsession.h"
#include "site.h"

#include <functional>
#include <optional>

// What the commands that use a sign line share: the settings, the line, the
// call, and the exit status.
namespace ExitStatus {
constexpr int kDone = 0;   // done: every sign written (and verified where asked)
constexpr int kFailed = 1; // the line or a sign failed
constexpr int kUsage = 2;  // a usage error or a bad value: nothing written
} // namespace ExitStatus

// Prints the refusal; returns kUsage.
int usageError(const Output& output, const QString& why);

// The settings, or the exit status of their refusal (a PORT that is not a number).
std::optional<int> loadSite(const Output& output, SiteSettings& site);
// The one note about a missing ZARN.INI.
void noteMissingSettings(const Output& output, const SiteSettings& site);

// --dial's number, or the stored PHONE_NUMBER.
QString dialNumber(const CommandLine& line, const ConsoleSettings& settings);
// The refusal of --dial when there is no number to dial, as an exit status.
std::optional<int> refuseDialWithoutNumber(const CommandLine& line, const Output& output,
                                           const ConsoleSettings& settings);

// What a run does once the line is open (and the call stands), and how it
// reports a line that failed before that.
struct LineWork {
    ReplyTiming replyTiming; // --timeout replaces its time-out and margin
    std::function<int(SignSession&)> run;
    std::function<int(const QString& cause)> fail;
};

// Without a settings file and a port given, checks that the default port is a
// serial port; opens the line (waiting when asked), dials when asked, runs the
// work and hangs up again, whatever the work's outcome. Returns the exit status.
int runOnLine(const CommandLine& line, const Output& output, SiteSettings& site, const LineChoice& choice,
              const LineWork& work);

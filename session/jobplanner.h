#pragma once

#include "jobrequest.h"
#include "protocol.h"
#include "signmemory.h"

#include <QString>
#include <QStringList>

#include <array>
#include <bitset>
#include <optional>

class Guards;

// A request as a front end has read it: plain inputs, nothing fitted or checked.
struct PlanInput {
    SignJob job = SignJob::sjSendValues;
    int signId = 0;
    // sjSendValues: a raw value per line as typed ("12.5"); nothing keeps the
    // line as the sign shows it.
    std::array<std::optional<QString>, kLineCount> values;
    // Values go out as given, not fitted to a format (zarnctl --raw); they are
    // still checked and guarded.
    bool raw = false;
    // sjDownloadFormats: the formats given; a line without one takes the sign's
    // known format, else ZARN.INI's.
    std::array<std::optional<QString>, kLineCount> formats;
    Dimming dimming; // sjSendDimming, levels 1..5
    bool verify = false;
    bool saveFormats = false; // sjUploadSystemData: store the formats into ZARN.INI
    // Let a value outside its guard go out; the overridden guards are reported
    // in Plan::forced, for the output and the audit log.
    bool force = false;
    // Who asked (JobRequest::by); checked, and recorded in the audit log.
    QString by;
    // sjSendValues: the formats the sign reported a moment ago (the fetch before
    // a send that keeps lines, PlannedRun); each value is fitted to these, not to
    // what the sign memory or ZARN.INI holds.
    std::optional<LineTexts> signFormats;
};

// Where the format a value is fitted to came from.
struct FormatChoice {
    QString format;
    std::optional<SignMemory::Remembered> known; // the sign's own, when remembered
    bool fetchedNow = false;                     // the sign's own, as it reported it before the send
    bool fromIni() const { return !known.has_value() && !fetchedNow; }
};

// The planner's answer: a request ready for SignSession::start, or a refusal.
struct Plan {
    PlanInput input; // what was planned, to plan it again against other formats
    std::optional<JobRequest> request;
    QString refusal;    // one line, the same words for every front end
    int unfitLine = 0;  // 1..6 when the refusal is a value that does not fit that line's format
    QStringList forced; // the guard refusals that force overrode, one per line
    // What the plan let through and why, for the user to see: a value that puts
    // back what the sign showed before a forced send passes the change guard.
    QStringList notes;
    bool refused() const { return !request.has_value(); }
};

// The one planner that turns a request into a job, for every front end (zarnctl,
// zarnd, the board): fits each value to the sign's format for that line, checks
// what a field may hold (ValueCheck), the price guards, the Sign ID, the dimming
// levels and the formats of a formats job, and words every refusal. Nothing in
// it touches the line, so a front end plans every sign of a run first and
// writes nothing when one is refused.
//
// Formats: each value is fitted to the format the sign last reported or was
// given for that line (SignMemory); without one, to ZARN.INI's mask, and a
// refusal then says "(format from ZARN.INI; the sign's own is not known)".
//
// Use:
//     JobPlanner planner({&memory, line.portName(), &guards, site, settings.Formats});
//     const Plan plan = planner.plan(input);
//     if (plan.refused()) ...print plan.refusal, exit 2 / answer ok:false...
//     session.start(*plan.request);
//     ...on finished: memory.remember(line.portName(), *plan.request, outcome, now);
// - zarnctl: memory from SignMemory::load(SignMemory::defaultPath()), saved after
//   the run; guards from Guards::load(<settings dir>/guards.conf); site empty
//   (only "*/ID" sections apply) unless the user names one.
// - zarnd: its own SignMemory for the gateway's life (in place of its formats
//   per sign); guards from /etc/balo/guards.conf; site = --site; servedIds = --ids.
struct PlannerContext {
    const SignMemory* memory = nullptr; // none: ZARN.INI's masks for every sign
    QString line;                       // the sign line as the memory keys it ("COM1")
    const Guards* guards = nullptr;     // none: no guards
    QString site;                       // for the guards' [site/ID] sections
    LineTexts iniFormats;               // ZARN.INI's masks
    // The Sign IDs a gateway serves (zarnd --ids); none: every ID 0..99.
    std::optional<std::bitset<Protocol::kSignIdCount>> servedIds;
};

class JobPlanner {
public:
    explicit JobPlanner(PlannerContext context);

    Plan plan(const PlanInput& input) const;
    // Whether a request for this Sign ID is taken at all (0..99, and served).
    bool serves(int signId) const;

    // The format a value on a display line (1..6) of a sign is fitted to, and
    // where it came from; for zarnctl's "formats --id N" without formats.
    FormatChoice formatFor(int signId, int displayLine) const;

private:
    FormatChoice formatFor(const PlanInput& input, int displayLine) const;
    QString planValues(const PlanInput& input, JobRequest& request, Plan& plan) const;
    QString planFormats(const PlanInput& input, JobRequest& request) const;
    QString guardBreach(int signId, int displayLine, const QString& fitted, Plan& plan) const;
    QString valueRefusal(const PlanInput& input, int displayLine, const QString& value, QString* fitted,
                         bool* unfit) const;

    PlannerContext m_context;
};

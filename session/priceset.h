#pragma once

#include "jobplanner.h"
#include "jobrequest.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// A price set: a named list of values per Sign ID, run as one unit. Every sign
// is planned first; one refused sign refuses the whole set, and then nothing
// is written to any sign. The front ends (zarnctl priceset, zarnd's priceset
// command) read it, plan it here and run the requests in order.
//
// The file (JSON):
//     {"name": "2026-12-17 morning",
//      "signs": {"1": ["1.239", "1.299", null, null, null, null],
//                "2": ["1.189"]},
//      "date": "2026-12-17", optional: the day the set is meant for
//      "verify": true,     optional: fetch afterwards and compare
//      "force": false}     optional: let values outside their guards go out
// "signs" maps a Sign ID ("0".."99", "05" as well) to 1..6 values for lines 1
// onwards; null, or a line beyond the list, keeps what the sign shows. Values
// are strings ("1.10"): a JSON number would lose its trailing zeros.
struct ParsedPriceSet;

struct PriceSet {
    static constexpr qsizetype kMaxNameLength = 200;

    struct Sign {
        int signId = 0;
        LineValues values; // as written in the file, not yet fitted
    };

    QString name;
    QList<Sign> signs; // ascending Sign ID
    std::optional<QDate> date;
    bool verify = false;
    bool force = false;

    static ParsedPriceSet parse(const QByteArray& json);
};

struct ParsedPriceSet {
    std::optional<PriceSet> set;
    QString refusal; // one line, when the text is refused
};

// How a front end runs a set, beside what the file says.
//
// The date rule: a set with a "date" is written on that day or before, never
// after, so a daily job never sends yesterday's file again. The day it is
// written on is the day of `now`, or of `at` for a set scheduled later, in
// now's time zone (the writer's clock: zarnctl's, or the gateway's).
struct PriceSetRun {
    QDateTime now;
    std::optional<QDateTime> at; // a scheduled set's time
    bool anyDate = false;        // a set whose date has passed goes out all the same
    QString anyDateOption;       // how the front end says so, for the refusal: "--any-date"
    bool verify = false;         // each turns the option on, beside the file's own
    bool force = false;          // (the set's "verify" and "force")
    QString by;                  // who asked, for every sign's job

    // The day the set is written on.
    QDate day() const;
};

// The plan of a whole set: one planner answer per sign, in the set's order.
struct PriceSetPlan {
    QString name;
    QList<Plan> plans;
    QList<int> signIds; // the Sign ID of each plan
    // "its date 2026-12-16 has passed (today is 2026-12-17)": the date rule
    // refused the set (each sign is still planned, for the dry run to show).
    QString dateRefusal;
    QString anyDateOption; // the front end's way past the date rule

    // The date has passed, or one sign is refused: nothing of the set is to be written.
    bool refused() const;
    // The date's refusal and "sign 02: <the planner's refusal>" for every
    // refused sign, so that the file can be mended in one go.
    QStringList refusals() const;
    // The requests to run in order; empty when refused.
    QList<JobRequest> requests() const;
    // Each sign's outcome of a refused set: the refused ones with their reason,
    // the others "not written: another sign of the set was refused".
    QList<JobOutcome> refusedOutcomes() const;
};

// Plans every sign of the set through the planner, and the date rule.
PriceSetPlan planPriceSet(const PriceSet& set, const JobPlanner& planner, const PriceSetRun& run);

// The one result of a set's run, outcomes in the plan's order:
//     {"name": "2026-12-17 morning", "ok": true, "refused": false,
//      "signs": [{"id":1,"job":"send","ok":true,"message":"...","verified":false}, ...]}
// "ok": every sign written (and verified where asked). "refused": nothing was
// written because a sign was refused. Each sign is toJson(JobOutcome), with
// "verified" always present when the set was not refused, "refused": true
// for a sign whose own values were refused, and "forced": [...] naming the
// guards a forced send went past; "notes" what the planner let through and why
// (a value that undoes a forced one passes the change guard).
QJsonObject toJson(const PriceSetPlan& plan, const QList<JobOutcome>& outcomes);

// The plan itself, before anything is written (a dry run):
//     {"name": "...", "ok": true, "refused": false,
//      "signs": [{"id":1,"job":"send","ok":true,"values":["1.239   ",null,...]}, ...]}
// each sign with the values as they would go out (null: kept), or "refused":
// true and its "error"; "forced" names the guards a forced send would pass,
// "notes" as in the result.
QJsonObject planJson(const PriceSetPlan& plan);

// The set's outcome in words, the same for every front end: "3 signs written",
// "1 of 3 signs failed", and for a refused plan "2 of 3 signs refused, nothing
// written" or "its date 2026-12-16 has passed (today is 2026-12-17), nothing
// written; --any-date sends it all the same".
QString summary(const PriceSetPlan& plan, const QList<JobOutcome>& outcomes);
QString refusalSummary(const PriceSetPlan& plan);
// The refusal in one line, the refused signs named: "2 of 3 signs refused,
// nothing written: sign 02, sign 07". Each sign's reason is its own outcome's
// error: a hundred of them would make one text too long to pass on.
QString refusalLine(const PriceSetPlan& plan);

#pragma once

#include "jobplanner.h"
#include "jobrequest.h"

#include <QByteArray>
#include <QDate>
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

    // Why the set is not for today: its date has passed ("the price set
    // "morning" is for 2026-12-16, which has passed"); empty without a date
    // or when the date is today or later. A file that a daily job sends is
    // then never sent again the day after.
    QString dateRefusal(const QDate& today) const;
};

struct ParsedPriceSet {
    std::optional<PriceSet> set;
    QString refusal; // one line, when the text is refused
};

// The plan of a whole set: one planner answer per sign, in the set's order.
struct PriceSetPlan {
    QString name;
    QList<Plan> plans;
    QList<int> signIds; // the Sign ID of each plan

    // One sign refused: nothing of the set is to be written.
    bool refused() const;
    // "sign 02: <the planner's refusal>" for every refused sign, so that the
    // file can be mended in one go.
    QStringList refusals() const;
    // The requests to run in order; empty when refused.
    QList<JobRequest> requests() const;
    // Each sign's outcome of a refused set: the refused ones with their reason,
    // the others "not written: another sign of the set was refused".
    QList<JobOutcome> refusedOutcomes() const;
};

// Plans every sign of the set through the planner. The set's "verify" and
// "force", or the front end's (--verify, --force), each turn the option on;
// by names who asked, for every sign's job.
PriceSetPlan planPriceSet(const PriceSet& set, const JobPlanner& planner, bool verify = false,
                          bool force = false, const QString& by = {});

// The one result of a set's run, outcomes in the plan's order:
//     {"name": "2026-12-17 morning", "ok": true, "refused": false,
//      "signs": [{"id":1,"job":"send","ok":true,"message":"...","verified":false}, ...]}
// "ok": every sign written (and verified where asked). "refused": nothing was
// written because a sign was refused. Each sign is toJson(JobOutcome), with
// "verified" always present when the set was not refused, "refused": true
// for a sign whose own values were refused, and "forced": [...] naming the
// guards a forced send went past.
QJsonObject toJson(const PriceSetPlan& plan, const QList<JobOutcome>& outcomes);

// The plan itself, before anything is written (a dry run):
//     {"name": "...", "ok": true, "refused": false,
//      "signs": [{"id":1,"job":"send","ok":true,"values":["1.239   ",null,...]}, ...]}
// each sign with the values as they would go out (null: kept), or "refused":
// true and its "error"; "forced" names the guards a forced send would pass.
QJsonObject planJson(const PriceSetPlan& plan);

// The set's outcome in words, the same for every front end: "3 signs written",
// "1 of 3 signs failed", and for a refused plan "2 of 3 signs refused, nothing
// written".
QString summary(const PriceSetPlan& plan, const QList<JobOutcome>& outcomes);
QString refusalSummary(const PriceSetPlan& plan);

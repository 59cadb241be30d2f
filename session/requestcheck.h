#pragma once

#include "jobrequest.h"

#include <QString>

// The checks every job must pass before anything is written, whoever made it:
// the job planner for zarnctl, zarnd and the board, the console's own fields,
// and the sign session as the last line of defence for a request that did not
// come from the planner. Kept lines are checked by the session once the sign
// has reported them.
namespace RequestCheck {

// "Sign ID 120 is outside 0 to 99"; empty for 0..99.
QString idRefusal(int signId);

constexpr qsizetype kMaxByLength = 64;

// Who asked (JobRequest::by): empty, or at most 64 characters that all print
// (no control, format or line-separating character); the refusal names the
// field "by" as a command's field.
QString byRefusal(const QString& by);

// The Sign ID, the dimming levels (1..5), who asked, and ValueCheck over the
// values and formats the job sends; empty when fine.
QString refusal(const JobRequest& request);

} // namespace RequestCheck

#pragma once

#include "protocol.h"

#include <QString>
#include <QStringView>
#include <optional>

// The one check of a text that goes into a line's field of a message: a value or
// a Display format, whether typed in the console, given to zarnctl or zarnd,
// fetched from a sign, or kept as the sign reported it and sent again.
//
// A field may hold printable ASCII (0x20 to 0x7E) except "{" and "}":
// - the protocol has no escape, so a brace would end the command early and run
//   the rest of the text as commands of their own ("}{QT}{E}" starts the self
//   test and cuts off the lines after it);
// - a control character (below 0x20, DEL, 0x80 to 0x9F) is no character of a
//   display and can upset the sign's reader;
// - anything else outside ASCII has no pattern on the sign's segments, and the
//   console's masked fields take only digits, blanks and fixed characters.
//
// Every front end refuses a failing text before anything is written; SignSession
// checks the values and formats of each job (RequestCheck) and every line
// it keeps, so a sign's own report never goes back out as commands.
namespace ValueCheck {

enum class Fault {
    Brace,    // "{" or "}"
    Control,  // below 0x20, DEL, 0x80..0x9F
    NotAscii, // any other character above 0x7E
};

struct Finding {
    Fault fault;
    char32_t character; // the first character that fails
};

// The first character of text that a field cannot hold, if any.
std::optional<Finding> find(QStringView text);
inline bool passes(QStringView text)
{
    return !find(text).has_value();
}

// What the text is to the job, for the subject of the refusal.
enum class Subject {
    Value,     // "Line 2 holds ..."
    Format,    // "The format of line 2 holds ..."
    KeptValue, // "Line 2, kept as sign 05 reported it ("..."), holds ..."
};

// The refusal of text on line (1..6), empty when it passes. signId names the
// sign for a kept value. Every refusal ends with "Nothing was sent."; a brace in
// a value reads: Line 2 holds "{" or "}", which the sign would take as a
// command. Nothing was sent.
QString refusal(int line, QStringView text, Subject subject = Subject::Value, int signId = 0);

// The refusal of the first of six texts that fails, empty when all pass.
QString refusal(const LineTexts& texts, Subject subject = Subject::Value, int signId = 0);

} // namespace ValueCheck

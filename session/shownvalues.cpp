#include "shownvalues.h"

#include "signparser.h"
#include "jobrequest.h"

#include <map>
#include <utility>

namespace {

bool isWrittenSend(const AuditEntry& entry)
{
    return entry.job == jobName(SignJob::sjSendValues)
           && (entry.outcome == u"written" || entry.outcome.startsWith(u"written (forced:"));
}

// The value commands of a message, read as a sign reads them; none for a
// message a sign would not take.
QList<SignMessageCommand> valueCommands(const QByteArray& message)
{
    QList<SignMessageCommand> values;
    SignParser parser;
    for (const ParseResult& result : parser.feed(message)) {
        const SignMessage* read = std::get_if<SignMessage>(&result);
        if (!read)
            continue;
        for (const SignMessageCommand& command : read->commands) {
            if (command.kind == SignMessageCommand::Kind::Value && command.line >= 1
                && command.line <= kLineCount)
                values << command;
        }
    }
    return values;
}

} // namespace

namespace ShownValues {

QList<Sign> at(const QList<AuditEntry>& entries, const QDateTime& time)
{
    std::map<std::pair<QString, int>, Sign> signs; // by port, then Sign ID
    for (const AuditEntry& entry : entries) {
        if (entry.time > time || !isWrittenSend(entry))
            continue;
        Sign& sign = signs[{entry.port, entry.signId}];
        sign.port = entry.port;
        sign.signId = entry.signId;
        for (const SignMessageCommand& command : valueCommands(entry.message)) {
            std::optional<Line>& line = sign.lines[size_t(command.line - 1)];
            // Writers log side by side, so the file's order is nearly but not
            // strictly the order of time.
            if (line && line->time > entry.time)
                continue;
            line = Line{QString::fromLatin1(command.text), entry.time, entry.program, entry.setName, entry.by};
        }
    }
    QList<Sign> shown;
    for (auto& [key, sign] : signs)
        shown << sign;
    return shown;
}

} // namespace ShownValues

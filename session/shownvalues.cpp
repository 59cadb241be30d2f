#include "shownvalues.h"

#include "signparser.h"
#include "jobrequest.h"

#include <QRegularExpression>

#include <map>
#include <utility>

namespace {

const QString kForcedPrefix = QStringLiteral("written (forced: ");

bool isWritten(const AuditEntry& entry, SignJob job)
{
    return entry.job == jobName(job)
           && (entry.outcome == u"written" || entry.outcome.startsWith(kForcedPrefix));
}

// The guards a forced send went past on one display line, from the log's
// "written (forced: line 1: ...; line 3: ...)": each guard names its line first.
QString forcedGuards(const QString& outcome, int displayLine)
{
    if (!outcome.startsWith(kForcedPrefix) || !outcome.endsWith(u')'))
        return {};
    const QString guards = outcome.mid(kForcedPrefix.size()).chopped(1);
    static const QRegularExpression start(QStringLiteral("(?:^|; )(line ([1-6]): )"));
    QList<QRegularExpressionMatch> starts;
    for (QRegularExpressionMatchIterator it = start.globalMatch(guards); it.hasNext();)
        starts << it.next();
    QStringList own;
    for (qsizetype i = 0; i < starts.size(); ++i) {
        const qsizetype from = starts[i].capturedStart(1);
        const qsizetype end = i + 1 < starts.size() ? starts[i + 1].capturedStart() : guards.size();
        if (starts[i].captured(2).toInt() == displayLine)
            own << guards.mid(from, end - from);
    }
    return own.join(QStringLiteral("; "));
}

// The value or format commands of a message, read as a sign reads them; none
// for a message a sign would not take.
QList<SignMessageCommand> lineCommands(const QByteArray& message, SignMessageCommand::Kind kind)
{
    QList<SignMessageCommand> values;
    SignParser parser;
    for (const ParseResult& result : parser.feed(message)) {
        const SignMessage* read = std::get_if<SignMessage>(&result);
        if (!read)
            continue;
        for (const SignMessageCommand& command : read->commands) {
            if (command.kind == kind && command.line >= 1 && command.line <= kLineCount)
                values << command;
        }
    }
    return values;
}

} // namespace

namespace ShownValues {

QList<Sign> at(const QList<AuditEntry>& entries, const QDateTime& time)
{
    using Key = std::pair<QString, int>; // port, then Sign ID
    struct Format {
        QString text;
        QDateTime time;
    };
    std::map<Key, std::array<std::optional<Format>, kLineCount>> formats;
    for (const AuditEntry& entry : entries) {
        if (entry.time > time || !isWritten(entry, SignJob::sjDownloadFormats))
            continue;
        for (const SignMessageCommand& command :
             lineCommands(entry.message, SignMessageCommand::Kind::Format)) {
            std::optional<Format>& format = formats[{entry.port, entry.signId}][size_t(command.line - 1)];
            if (!format || format->time <= entry.time)
                format = Format{QString::fromLatin1(command.text), entry.time};
        }
    }
    std::map<Key, Sign> signs;
    for (const AuditEntry& entry : entries) {
        if (entry.time > time || !isWritten(entry, SignJob::sjSendValues))
            continue;
        Sign& sign = signs[{entry.port, entry.signId}];
        sign.port = entry.port;
        sign.signId = entry.signId;
        for (const SignMessageCommand& command :
             lineCommands(entry.message, SignMessageCommand::Kind::Value)) {
            std::optional<Line>& line = sign.lines[size_t(command.line - 1)];
            // Writers log side by side, so the file's order is nearly but not
            // strictly the order of time.
            if (line && line->time > entry.time)
                continue;
            line = Line{QString::fromLatin1(command.text),
                        entry.time,
                        entry.program,
                        entry.setName,
                        entry.by,
                        forcedGuards(entry.outcome, command.line),
                        std::nullopt};
        }
    }
    QList<Sign> shown;
    for (auto& [key, sign] : signs) {
        // What the sign shows at time is the value under the format it has
        // then: the latest formats job at or before time, also one that came
        // after the value.
        for (int n = 0; n < kLineCount; ++n) {
            const auto known = formats.find(key);
            if (sign.lines[size_t(n)] && known != formats.end() && known->second[size_t(n)])
                sign.lines[size_t(n)]->format = known->second[size_t(n)]->text;
        }
        shown << sign;
    }
    return shown;
}

} // namespace ShownValues

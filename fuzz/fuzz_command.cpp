// The gateway's command reader: any topic and payload from the broker, read by
// CommandParser and turned into a job by Gateway::requestFor with formats as a
// sign may have reported them. Each message ends as a refusal in words or as a
// job that passes the session's checks, and the message such a job writes
// carries no brace or control byte of the publisher's: every "{" on the line
// opens one of the job's own commands.
//
// Input: the topic up to the first line feed, then the six formats the gateway
// knows for the sign (comma-separated, up to the next line feed; missing ones
// are 8888.88, bytes taken as Latin-1 as the sign's reply is), then the payload.

#include "fuzzsupport.h"
#include "gateway.h"
#include "signsession.h"

#include <bitset>

namespace {

// The commands each job's message holds: {D..} and then one per line, or one.
int commandsIn(SignJob job)
{
    switch (job) {
    case SignJob::sjSendValues:
    case SignJob::sjDownloadFormats:
        return 1 + kLineCount + 1;
    default:
        return 1 + 1 + 1;
    }
}

bool isLineText(const QString& text)
{
    for (QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e || c == u'{' || c == u'}')
            return false;
    }
    return true;
}

void checkJob(const JobRequest& request)
{
    FUZZ_CHECK(SignSession::refusal(request).isEmpty());
    FUZZ_CHECK(request.signId >= 0 && request.signId <= 99);
    JobRequest complete = request;
    for (int line = 0; line < kLineCount; ++line) {
        if (request.values[line])
            FUZZ_CHECK(isLineText(*request.values[line]));
        else
            complete.values[line] = QString(); // a kept line: what the sign shows is the session's matter
        if (request.job == SignJob::sjDownloadFormats)
            FUZZ_CHECK(isLineText(request.formats[line]));
    }
    const QByteArray message = SignSession::message(complete);
    for (const char c : message)
        FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7e);
    // The header's {D..}, the job's commands and {E}: no more, no fewer, none nested.
    FUZZ_CHECK(message.count('{') == commandsIn(request.job));
    FUZZ_CHECK(message.count('}') == commandsIn(request.job));
    int depth = 0;
    for (const char c : message) {
        depth += c == '{' ? 1 : c == '}' ? -1 : 0;
        FUZZ_CHECK(depth == 0 || depth == 1);
    }
    FUZZ_CHECK(message.endsWith("{E}"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype topicEnd = input.indexOf('\n');
    const qsizetype formatsEnd = topicEnd < 0 ? -1 : input.indexOf('\n', topicEnd + 1);
    const QString topic = QString::fromUtf8(topicEnd < 0 ? input : input.left(topicEnd));
    const QByteArray formatLine =
        formatsEnd < 0 ? QByteArray() : input.mid(topicEnd + 1, formatsEnd - topicEnd - 1);
    const QByteArray payload = formatsEnd < 0 ? QByteArray() : input.mid(formatsEnd + 1);

    LineTexts formats;
    formats.fill(QStringLiteral("8888.88"));
    const QList<QByteArray> given = formatLine.split(',');
    for (int line = 0; line < kLineCount && line < given.size() && !formatLine.isEmpty(); ++line)
        formats[line] = QString::fromLatin1(given[line]);

    static const CommandParser parser(QStringLiteral("s1"), std::bitset<100>().set());
    const ParsedCommand parsed = parser.parse(topic, payload);
    if (!parsed.replyTopic.isEmpty()) {
        FUZZ_CHECK(parsed.replyTopic.startsWith(QLatin1String("balo/s1/sign/")));
        FUZZ_CHECK(parsed.replyTopic.endsWith(QLatin1String("/result")));
    }
    if (!parsed.command) {
        FUZZ_CHECK(!parsed.refusal.isEmpty());
        return 0;
    }
    FUZZ_CHECK(parsed.refusal.isEmpty());
    FUZZ_CHECK(parsed.command->signId == parsed.signId);
    QString refusal;
    const std::optional<JobRequest> request = Gateway::requestFor(*parsed.command, formats, &refusal);
    if (!request) {
        FUZZ_CHECK(!refusal.isEmpty());
        return 0;
    }
    FUZZ_CHECK(refusal.isEmpty());
    checkJob(*request);
    return 0;
}

// The gateway's command reader: any topic and payload from the broker, read by
// CommandParser and turned into a job by Gateway::requestFor through the job
// planner, with formats and values as a sign may have reported them and a guard
// file. Each message ends as a refusal in words or as a job that passes the
// session's checks, and the message such a job writes carries no brace or
// control byte of the publisher's: every "{" on the line opens one of the job's
// own commands. Only a command with "force" goes past a guard.
//
// A price set (on balo/s1/priceset/cmd) is planned whole: refused with a reason
// for each refused sign and no job, or a job for every sign, each one holding
// to the same rules and carrying the set's name.
//
// Input: the topic up to the first line feed, then what the sign last reported
// (comma-separated, up to the next line feed: six formats, then six values;
// missing formats are ZARN.INI's 8888.88, bytes taken as Latin-1 as the sign's
// reply is), then the payload.

#include "fuzzsupport.h"
#include "gateway.h"
#include "guards.h"
#include "requestcheck.h"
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

void checkJob(const JobRequest& request, const SignCommand& command)
{
    FUZZ_CHECK(command.force || request.forcedGuards.isEmpty());
    FUZZ_CHECK(RequestCheck::refusal(request).isEmpty());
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

void checkSet(const SignCommand& command, const PriceSetPlan& plan)
{
    FUZZ_CHECK(command.priceSet && plan.plans.size() == command.priceSet->signs.size());
    if (plan.refused()) {
        FUZZ_CHECK(!plan.refusals().isEmpty() && plan.requests().isEmpty());
        FUZZ_CHECK(!Gateway::setRefusal(plan).isEmpty());
        return;
    }
    FUZZ_CHECK(Gateway::setRefusal(plan).isEmpty());
    for (const JobRequest& request : plan.requests()) {
        FUZZ_CHECK(request.job == SignJob::sjSendValues && request.setName == command.priceSet->name);
        checkJob(request, command);
    }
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

    LineTexts iniFormats;
    iniFormats.fill(QStringLiteral("8888.88"));
    SignMemory memory;
    const QDateTime reported = QDateTime::fromSecsSinceEpoch(1781672400);
    const QList<QByteArray> given = formatLine.isEmpty() ? QList<QByteArray>() : formatLine.split(',');
    for (int n = 0; n < 2 * kLineCount && n < given.size(); ++n)
        for (int signId = 0; signId < Protocol::kSignIdCount; ++signId)
            memory.rememberText(QStringLiteral("COM1"), signId, n < kLineCount, n % kLineCount + 1,
                                QString::fromLatin1(given[n]), SignMemory::Source::Fetch, reported);
    static const Guards guards = Guards::parse("[*/*]\nline1.min = 0.5\nline1.max = 9.999\n"
                                               "line2.maxchange = 10\n[s1/7]\nline3.max = 99\n",
                                               QStringLiteral("guards.conf"));
    FUZZ_CHECK(guards.errors().isEmpty());
    const JobPlanner planner({&memory, QStringLiteral("COM1"), &guards, QStringLiteral("s1"), iniFormats,
                              std::bitset<Protocol::kSignIdCount>().set()});

    static const CommandParser parser(QStringLiteral("s1"), std::bitset<100>().set());
    const ParsedCommand parsed = parser.parse(topic, payload);
    if (!parsed.replyTopic.isEmpty()) {
        FUZZ_CHECK(parsed.replyTopic.startsWith(QLatin1String("balo/s1/sign/"))
                   || parsed.replyTopic == QLatin1String("balo/s1/priceset/result"));
        FUZZ_CHECK(parsed.replyTopic.endsWith(QLatin1String("/result")));
    }
    if (!parsed.command) {
        FUZZ_CHECK(!parsed.refusal.isEmpty());
        return 0;
    }
    FUZZ_CHECK(parsed.refusal.isEmpty());
    FUZZ_CHECK(parsed.command->signId == parsed.signId);
    if (parsed.command->op == SignCommand::Op::PriceSet) {
        checkSet(*parsed.command, Gateway::planFor(*parsed.command, planner, reported));
        return 0;
    }
    const Plan plan = Gateway::requestFor(*parsed.command, planner);
    if (plan.refused()) {
        FUZZ_CHECK(!plan.refusal.isEmpty());
        FUZZ_CHECK(plan.forced.isEmpty());
        return 0;
    }
    FUZZ_CHECK(plan.refusal.isEmpty());
    checkJob(*plan.request, *parsed.command);
    return 0;
}

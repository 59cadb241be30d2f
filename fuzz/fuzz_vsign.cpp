// The virtual sign's reading of the line, in any pieces. The parser must hand
// out the same messages however the bytes are split, account for every byte it
// consumed (in a message or in a problem, in order), and the sign's answer to
// {US} must be system data the console can read.
//
// Input: the fuzzer's split points are drawn from the end, the bytes from the front.

#include "fuzzsupport.h"
#include "protocol.h"
#include "sign.h"

namespace {

constexpr int kMaxRead = 128;

struct Parsed {
    QList<SignMessage> messages;
    QByteArray consumed; // messages and dropped bytes, in the order handed out
};

void collect(const QList<ParseResult>& results, Parsed& parsed)
{
    for (const ParseResult& result : results) {
        if (const auto* message = std::get_if<SignMessage>(&result)) {
            parsed.messages << *message;
            parsed.consumed += message->bytes;
        } else {
            const auto& problem = std::get<ParseProblem>(result);
            FUZZ_CHECK(!problem.bytes.isEmpty()); // dropping nothing would be a loop
            parsed.consumed += problem.bytes;
        }
    }
}

bool sameCommand(const SignMessageCommand& a, const SignMessageCommand& b)
{
    return a.kind == b.kind && a.line == b.line && a.text == b.text && a.levels[0] == b.levels[0]
           && a.levels[1] == b.levels[1];
}

bool sameMessage(const SignMessage& a, const SignMessage& b)
{
    return a.signId == b.signId && a.bytes == b.bytes && a.commands.size() == b.commands.size()
           && std::equal(a.commands.begin(), a.commands.end(), b.commands.begin(), sameCommand);
}

// Each 97 bytes of the sign's answer parse on the console's side into six
// values and formats of eight characters: a format printable ASCII, a value any
// single-byte character from the blank up (a line without a mask is sent as typed).
void checkSystemData(const QByteArray& reply)
{
    FUZZ_CHECK(reply.size() % Protocol::kReplyLength == 0);
    for (qsizetype at = 0; at < reply.size(); at += Protocol::kReplyLength) {
        const QByteArray one = reply.mid(at, Protocol::kReplyLength);
        FUZZ_CHECK(one.front() == SignModel::kSystemDataLead);
        const Protocol::SystemData data = Protocol::parseReply(one);
        for (int line = 0; line < kLineCount; ++line) {
            FUZZ_CHECK(data.values[line].size() == SignModel::kFieldWidth);
            FUZZ_CHECK(data.formats[line].size() == SignModel::kFieldWidth);
            for (QChar c : data.values[line])
                FUZZ_CHECK(c.unicode() >= 0x20 && c.unicode() <= 0xFF);
            for (QChar c : data.formats[line])
                FUZZ_CHECK(c.unicode() >= 0x20 && c.unicode() <= 0x7E);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    SignParser split;
    Parsed fromPieces;
    Sign sign(SignModel(5)); // answers the console's usual "{D05,...}"
    QByteArray line;
    while (input.remaining_bytes() > 0) {
        const QByteArray read = fuzz::nextChunk(input, kMaxRead);
        line += read;
        collect(split.feed(read), fromPieces);
        checkSystemData(sign.feed(read).reply);
    }

    SignParser whole;
    Parsed fromWhole;
    collect(whole.feed(line), fromWhole);

    FUZZ_CHECK(line.startsWith(fromPieces.consumed));
    FUZZ_CHECK(line.startsWith(fromWhole.consumed));
    FUZZ_CHECK(fromPieces.messages.size() == fromWhole.messages.size());
    FUZZ_CHECK(std::equal(fromPieces.messages.begin(), fromPieces.messages.end(), fromWhole.messages.begin(),
                          sameMessage));
    return 0;
}

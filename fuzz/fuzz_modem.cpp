// The modem's answers on the line, in any pieces: the parser must find the
// same answers however the bytes are split, and only CONNECT carries a speed.
//
// Input: the fuzzer's split points are drawn from the end, the bytes from the front.

#include "fuzzsupport.h"
#include "modem.h"

#include <algorithm>

namespace {

constexpr int kMaxRead = 64;

bool sameResponses(const std::vector<ModemResponse>& a, const std::vector<ModemResponse>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const ModemResponse& x, const ModemResponse& y) {
                          return x.result == y.result && x.speed == y.speed;
                      });
}

size_t linesStartingWithAnswer(QByteArray bytes, const std::array<QByteArray, kModemResultCount>& texts)
{
    size_t count = 0;
    for (const QByteArray& line : bytes.replace('\r', '\n').split('\n')) {
        const QByteArray text = line.trimmed();
        count += std::any_of(texts.begin(), texts.end(), [&](const QByteArray& answer) {
            return !answer.isEmpty() && text.startsWith(answer);
        });
    }
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::array<QByteArray, kModemResultCount> texts = ModemSettings().Responses;
    FuzzedDataProvider input(data, size);
    ModemResponseParser split(texts);
    std::vector<ModemResponse> fromPieces;
    QByteArray line;
    while (input.remaining_bytes() > 0) {
        const QByteArray read = fuzz::nextChunk(input, kMaxRead);
        line += read;
        const std::vector<ModemResponse> found = split.feed(read);
        fromPieces.insert(fromPieces.end(), found.begin(), found.end());
    }

    ModemResponseParser whole(texts);
    const std::vector<ModemResponse> fromWhole = whole.feed(line);
    FUZZ_CHECK(sameResponses(fromPieces, fromWhole));

    // Answers stand on lines of their own: no more answers than lines that
    // begin with an answer's text.
    FUZZ_CHECK(fromWhole.size() <= linesStartingWithAnswer(line, texts));
    for (const ModemResponse& response : fromWhole) {
        FUZZ_CHECK(response.speed >= 0);
        if (response.result != ModemResult::Connect)
            FUZZ_CHECK(response.speed == 0);
    }

    // After a reset the parser starts afresh: a half line before it is forgotten.
    whole.reset();
    const std::vector<ModemResponse> again = whole.feed(line);
    FUZZ_CHECK(sameResponses(again, fromWhole));
    return 0;
}

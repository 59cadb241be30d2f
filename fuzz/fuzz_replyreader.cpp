// The reply as zarnd and zarnctl read it: any byte stream, in any deliveries,
// our own request among them where the fuzzer puts it, the request leaving the
// port after any delivery, on a line that echoes or not. What the reader takes
// is exactly the 97 bytes that follow what cannot be the answer, and a sign's
// formats; what it refuses it refuses in words.
//
// Input: the fuzzer's choices are drawn from the end, delivery bytes from the front.

#include "fuzzsupport.h"
#include "protocol.h"
#include "replyreader.h"

namespace {

constexpr int kMaxDelivery = 160;
constexpr int kMostDeliveriesBeforeLeaving = 4;

// Where the reply must start in what arrived: after what came before the
// request had left, and after the request's echo on a line that echoes.
qsizetype replyStart(const QByteArray& arrived, const QByteArray& request, bool echoes, qsizetype beforeLeft)
{
    if (echoes && arrived.startsWith(request))
        return qMax(request.size(), beforeLeft);
    return beforeLeft;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const bool echoes = input.ConsumeBool();
    const QByteArray request = Protocol::systemDataRequest(input.ConsumeIntegralInRange(0, 99));
    const int leavesAfter = input.ConsumeIntegralInRange(0, kMostDeliveriesBeforeLeaving);
    ReplyReader reader(request, echoes);
    QByteArray arrived;
    qsizetype beforeLeft = -1;
    for (int delivery = 0; input.remaining_bytes() > 0 && reader.state() == ReplyReader::State::Reading;
         ++delivery) {
        if (delivery == leavesAfter) {
            reader.requestLeft();
            beforeLeft = arrived.size();
        }
        // Sometimes the request itself, as a 2-wire adapter hands it back.
        const QByteArray chunk = input.ConsumeBool() ? request : fuzz::nextChunk(input, kMaxDelivery);
        arrived += chunk;
        reader.take(chunk);
    }
    if (beforeLeft < 0) {
        reader.requestLeft();
        beforeLeft = arrived.size();
    }
    const qsizetype start = replyStart(arrived, request, echoes, beforeLeft);
    switch (reader.state()) {
    case ReplyReader::State::Complete:
        FUZZ_CHECK(reader.reply() == arrived.mid(start, Protocol::kReplyLength));
        FUZZ_CHECK(reader.reply().size() == Protocol::kReplyLength);
        FUZZ_CHECK(ReplyReader::formatRefusal(reader.reply()).isEmpty());
        break;
    case ReplyReader::State::Refused:
        if (reader.refusal().startsWith(ReplyReader::echoRefusal())) {
            FUZZ_CHECK(!echoes && arrived.startsWith(request));
            break;
        }
        FUZZ_CHECK(arrived.size() - start >= Protocol::kReplyLength);
        FUZZ_CHECK(reader.refusal() == ReplyReader::formatRefusal(arrived.mid(start, Protocol::kReplyLength)));
        break;
    case ReplyReader::State::Reading:
        FUZZ_CHECK(arrived.size() - start < Protocol::kReplyLength);
        break;
    }
    return 0;
}

// The system-data reply as the console collects it: any byte stream, split
// into any deliveries, with the wait for a reply begun and ended in between as
// the job tick and the time-out do. Each complete reply is parsed and its
// formats turned into edit masks and back.
//
// Input: the fuzzer's choices are drawn from the end, delivery bytes from the front.

#include "fuzzsupport.h"
#include "displayformat.h"
#include "protocol.h"
#include "scheduler.h"

namespace {

constexpr int kMaxDelivery = 300;
constexpr int kFieldWidth = 8;

bool isFormatCharacter(QChar c)
{
    return c == u'8' || c == u'9' || c == u'1' || c == u'.';
}

// Format -> mask -> format keeps exactly the format's 8, 9, 1 and "."; the
// mask of that result is the mask we started from.
void checkMaskRoundTrip(const QString& format)
{
    QString significant;
    for (QChar c : format) {
        if (isFormatCharacter(c))
            significant += c;
    }
    const QString mask = FormatToEditMask(format);
    FUZZ_CHECK(EditMaskToFormat(mask) == significant);
    FUZZ_CHECK(FormatToEditMask(significant) == mask);
}

// The six values and formats are the reply's bytes after the first, eight at a
// time, none lost or changed.
void checkReply(const QByteArray& reply)
{
    const Protocol::SystemData parsed = Protocol::parseReply(reply);
    QByteArray joined = reply.left(1);
    for (int line = 0; line < kLineCount; ++line) {
        FUZZ_CHECK(parsed.values[line].size() == kFieldWidth);
        FUZZ_CHECK(parsed.formats[line].size() == kFieldWidth);
        joined += Protocol::toLine(parsed.values[line]) + Protocol::toLine(parsed.formats[line]);
        checkMaskRoundTrip(parsed.formats[line]);
    }
    FUZZ_CHECK(joined == reply);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    JobScheduler scheduler;
    scheduler.reset();
    // What the buffer must hold: every byte since the wait began.
    QByteArray expected;

    while (input.remaining_bytes() > 0) {
        // Before a delivery: a request may have gone out, or the time-out ended the wait.
        const quint8 event = input.ConsumeIntegral<quint8>();
        if (event % 4 == 0 && !scheduler.awaitingReply()) {
            scheduler.beginReplyWait();
            expected.clear();
        } else if (event % 16 == 1) {
            scheduler.endReplyWait();
        }
        const QByteArray delivery = fuzz::nextChunk(input, kMaxDelivery);
        for (char c : delivery) {
            const bool waiting = scheduler.awaitingReply();
            const bool complete = scheduler.receive(c);
            if (!waiting) {
                FUZZ_CHECK(!complete && scheduler.replyBuffer().isEmpty());
                continue;
            }
            expected += c;
            FUZZ_CHECK(scheduler.replyBuffer() == expected);
            FUZZ_CHECK(complete == (expected.size() == Protocol::kReplyLength));
            if (complete) {
                checkReply(scheduler.replyBuffer());
                scheduler.endReplyWait(); // the rest of this delivery is dropped
            }
        }
    }
    const QByteArray whole(reinterpret_cast<const char*>(data), qsizetype(size));
    // A reply cut short (as a caller might hand over) gives short fields, never a
    // read past its end.
    Protocol::parseReply(whole.left(Protocol::kReplyLength - 1));
    // A format typed at any length in the parameters dialog, and any mask.
    checkMaskRoundTrip(QString::fromLatin1(whole));
    FUZZ_CHECK(EditMaskToFormat(QString::fromLatin1(whole)).size() <= whole.size());
    return 0;
}

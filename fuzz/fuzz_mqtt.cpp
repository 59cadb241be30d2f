// What a broker sends the MQTT client: any byte stream, split into any
// deliveries. Each whole packet is read as the client reads its type; a packet
// read is put back together and must give the same fields, and nothing the
// reader hands out is longer than the client allows.
//
// Input: the fuzzer's choices are drawn from the end, delivery bytes from the front.

#include "fuzzsupport.h"
#include "mqttpacket.h"

namespace {

constexpr int kMaxDelivery = 200;

void readAs(const MqttPacket::Packet& packet)
{
    FUZZ_CHECK(quint32(packet.body.size()) <= MqttPacket::kMaxIncomingPacket);
    QString error;
    switch (packet.type) {
    case MqttPacket::kConnack:
        MqttPacket::readConnack(packet, &error);
        break;
    case MqttPacket::kPublish:
        if (const auto message = MqttPacket::readPublish(packet, &error)) {
            FUZZ_CHECK(!message->topic.isEmpty() && message->qos <= 2);
            // Written again by the client's own writer, it reads the same.
            MqttPacket::Reader again;
            again.append(MqttPacket::publish(*message));
            const auto repacked = again.next(&error);
            FUZZ_CHECK(repacked);
            const auto reread = MqttPacket::readPublish(*repacked, &error);
            FUZZ_CHECK(reread && reread->topic == message->topic && reread->payload == message->payload
                       && reread->qos == message->qos && reread->packetId == message->packetId);
        }
        break;
    case MqttPacket::kPuback:
        MqttPacket::readAck(packet, &error);
        break;
    case MqttPacket::kSuback:
        if (const auto suback = MqttPacket::readSuback(packet, &error))
            FUZZ_CHECK(!suback->reasons.empty());
        break;
    case MqttPacket::kDisconnect:
        MqttPacket::readDisconnect(packet, &error);
        break;
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    FuzzedDataProvider data(bytes, size);
    MqttPacket::Reader reader;
    while (data.remaining_bytes() > 0) {
        reader.append(fuzz::nextChunk(data, kMaxDelivery));
        QString error;
        while (const auto packet = reader.next(&error))
            readAs(*packet);
        if (!error.isEmpty())
            return 0; // the client drops such a connection
    }
    return 0;
}

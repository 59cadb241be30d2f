#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

// MQTT 5 packets as bytes, without sockets: what the client writes, and a reader
// that takes what the broker sends in pieces and hands back whole packets. What
// comes from the broker is outside input: a packet that does not follow the
// protocol is refused with its reason, never read past its end.
namespace MqttPacket {

enum Type : quint8 {
    kConnect = 1,
    kConnack = 2,
    kPublish = 3,
    kPuback = 4,
    kPubrec = 5,
    kPubrel = 6,
    kPubcomp = 7,
    kSubscribe = 8,
    kSuback = 9,
    kUnsubscribe = 10,
    kUnsuback = 11,
    kPingreq = 12,
    kPingresp = 13,
    kDisconnect = 14,
    kAuth = 15,
};

// A session that the broker keeps until the client starts a clean one.
constexpr quint32 kSessionNeverExpires = 0xFFFFFFFF;
// The largest packet the client takes; the broker drops bigger ones for it.
constexpr quint32 kMaxIncomingPacket = 1024 * 1024;
// A reason code at or above this is a failure.
constexpr int kFirstFailure = 0x80;

struct ConnectFields {
    QString clientId;
    bool cleanStart = true;
    quint32 sessionExpiry = 0;
    quint16 keepAliveSeconds = 30;
    QString username; // empty: none
    QByteArray password;
    QString willTopic; // empty: no Last Will
    QByteArray willPayload;
    bool willRetain = false;
    int willQos = 1;
};

struct Packet {
    quint8 type = 0;
    quint8 flags = 0; // the low four bits of the first byte
    QByteArray body;  // what follows the remaining length
};

struct Connack {
    bool sessionPresent = false;
    int reason = 0;
    int receiveMaximum = 65535;
    int maximumQos = 2;
    bool retainAvailable = true;
    quint32 maximumPacketSize = 0; // 0: no limit
    std::optional<int> serverKeepAlive;
    QString reasonString;
};

struct Publish {
    QString topic;
    QByteArray payload;
    int qos = 0;
    bool retain = false;
    bool dup = false;
    quint16 packetId = 0;
};

// PUBACK, PUBREC, PUBCOMP, UNSUBACK's first code, DISCONNECT (no packet id).
struct Ack {
    quint16 packetId = 0;
    int reason = 0;
    QString reasonString;
};

struct Suback {
    quint16 packetId = 0;
    std::vector<int> reasons; // one per filter; a granted QoS, or a failure
};

QByteArray connect(const ConnectFields& fields);
QByteArray publish(const Publish& message);
QByteArray puback(quint16 packetId, int reason = 0);
// Each filter with its own maximum QoS.
QByteArray subscribe(quint16 packetId, const std::vector<std::pair<QString, int>>& filters);
QByteArray pingreq();
QByteArray disconnect(int reason = 0);

// Nothing, and the reason in *error, for a packet that does not follow the protocol.
std::optional<Connack> readConnack(const Packet& packet, QString* error);
std::optional<Publish> readPublish(const Packet& packet, QString* error);
std::optional<Ack> readAck(const Packet& packet, QString* error);
std::optional<Suback> readSuback(const Packet& packet, QString* error);
std::optional<Ack> readDisconnect(const Packet& packet, QString* error);

// The words for a reason code of MQTT 5, with the code: "not authorized (0x87)".
QString reasonText(int reason);

// Takes the broker's bytes as they come and hands out whole packets.
class Reader {
public:
    void append(const QByteArray& bytes) { m_buffer += bytes; }
    // The next whole packet; nothing while it has not all come, or on a
    // malformed one (then *error says why, and the connection is beyond repair).
    std::optional<Packet> next(QString* error);
    void clear() { m_buffer.clear(); }

private:
    QByteArray m_buffer;
};

} // namespace MqttPacket

/*
 * Builds the MQTT 5 packets a client sends and takes apart the ones it receives. For writing, each
 * function appends its fields to a body with the put helpers, and packet() then puts the first
 * byte and the length in front. For reading, Reader::next() cuts one packet off its buffer, the
 * caller picks the read function that fits packet.type, and that function walks the body with a
 * Cursor. The read functions do not check the type themselves, so the choice has to be right. Only
 * Reader keeps state between calls, namely the bytes not yet handed out.
 */
#include "mqttpacket.h"

#include <functional>

namespace MqttPacket {
namespace {

constexpr quint8 kProtocolVersion = 5;
// Four digits of seven bits carry at most 268435455. Cursor::varInt() and Reader::next() both stop
// at this count, which also keeps their shifts within 32 bits.
constexpr int kMaxLengthBytes = 4;

// Property identifiers the client writes or reads by name.
enum Property : quint8 {
    SessionExpiry = 0x11,
    ServerKeepAlive = 0x13,
    ReasonString = 0x1F,
    ReceiveMaximum = 0x21,
    TopicAlias = 0x23,
    MaximumQos = 0x24,
    RetainAvailable = 0x25,
    MaximumPacketSize = 0x27,
};

// The forms a property value can take in a packet. A property carries no length of its own, so its
// form is the only way to know where the next one starts.
enum class PropertyType { Byte, TwoBytes, FourBytes, VarInt, Text, Binary, TextPair };

// An unknown identifier gives nothing, and Cursor::properties() then refuses the whole list,
// because it cannot tell how many bytes to step over.
std::optional<PropertyType> propertyType(quint8 id)
{
    switch (id) {
    case 0x01: case 0x17: case 0x19: case 0x24: case 0x25: case 0x28: case 0x29: case 0x2A:
        return PropertyType::Byte;
    case 0x13: case 0x21: case 0x22: case 0x23:
        return PropertyType::TwoBytes;
    case 0x02: case 0x11: case 0x18: case 0x27:
        return PropertyType::FourBytes;
    case 0x0B:
        return PropertyType::VarInt;
    case 0x03: case 0x08: case 0x12: case 0x15: case 0x1A: case 0x1C: case 0x1F:
        return PropertyType::Text;
    case 0x09: case 0x16:
        return PropertyType::Binary;
    case 0x26:
        return PropertyType::TextPair;
    default:
        return std::nullopt;
    }
}

// Writes seven bits per byte, lowest first, with the high bit set while more follow. 200 becomes
// 0xC8 0x01: 200 % 128 is 72, plus 0x80 for the byte to come, then 1. The do loop makes zero come
// out as one 0x00 byte, which the empty property lists rely on.
void putLength(QByteArray& out, quint32 value)
{
    do {
        quint8 digit = value % 128;
        value /= 128;
        if (value > 0)
            digit |= 0x80;
        out.append(char(digit));
    } while (value > 0);
}

// High byte first, so 300 becomes 0x01 0x2C. Bits above the low sixteen are dropped.
void putTwo(QByteArray& out, quint32 value)
{
    out.append(char((value >> 8) & 0xFF)).append(char(value & 0xFF));
}

void putFour(QByteArray& out, quint32 value)
{
    putTwo(out, value >> 16);
    putTwo(out, value & 0xFFFF);
}

// The length goes in front as two bytes, so bytes must hold 65535 bytes at most.
void putBinary(QByteArray& out, const QByteArray& bytes)
{
    putTwo(out, quint32(bytes.size()));
    out.append(bytes);
}

void putText(QByteArray& out, const QString& text)
{
    putBinary(out, text.toUtf8());
}

// The length counts only the body, not the first byte or itself, so the body has to be complete
// before this is called.
QByteArray packet(quint8 first, const QByteArray& body)
{
    QByteArray out(1, char(first));
    putLength(out, quint32(body.size()));
    return out + body;
}

// Reads a packet's body front to back; every read is bounded by the body's end.
class Cursor {
public:
    explicit Cursor(const QByteArray& bytes) : m_bytes(bytes) { }

    bool atEnd() const { return m_pos >= m_bytes.size(); }
    qsizetype left() const { return m_bytes.size() - m_pos; }

    std::optional<quint32> byte() { return number(1); }
    std::optional<quint32> two() { return number(2); }
    std::optional<quint32> four() { return number(4); }
    // Reads what putLength() writes: 0xC8 0x01 gives 72 + (1 << 7) = 200. Gives nothing when the
    // bytes run out or when the fourth digit still announces another. The position may have moved
    // by then, so a caller gives up on the packet after a failed read.
    std::optional<quint32> varInt()
    {
        quint32 value = 0;
        for (int i = 0; i < kMaxLengthBytes; ++i) {
            if (atEnd())
                return std::nullopt;
            const quint8 digit = quint8(m_bytes[m_pos++]);
            value |= quint32(digit & 0x7F) << (7 * i);
            if (!(digit & 0x80))
                return value;
        }
        return std::nullopt;
    }
    std::optional<QByteArray> binary()
    {
        const std::optional<quint32> size = two();
        if (!size || qsizetype(*size) > left())
            return std::nullopt;
        const QByteArray bytes = m_bytes.mid(m_pos, *size);
        m_pos += *size;
        return bytes;
    }
    // MQTT's UTF-8 strings: valid UTF-8, no U+0000.
    std::optional<QString> text()
    {
        const std::optional<QByteArray> bytes = binary();
        if (!bytes || bytes->contains('\0'))
            return std::nullopt;
        // fromUtf8() does not fail on invalid input but puts replacement characters in its place.
        // Encoding the result again and comparing exposes that, since the bytes then differ.
        const QString decoded = QString::fromUtf8(*bytes);
        if (decoded.toUtf8() != *bytes)
            return std::nullopt;
        return decoded;
    }
    QByteArray rest()
    {
        const QByteArray bytes = m_bytes.mid(m_pos);
        m_pos = m_bytes.size();
        return bytes;
    }

    // The property list; each property the caller knows goes to take(), the
    // others are stepped over. False on a list that runs past the packet.
    bool properties(const std::function<void(quint8, quint32, const QString&)>& take)
    {
        const std::optional<quint32> size = varInt();
        if (!size || qsizetype(*size) > left())
            return false;
        // The nested cursor sees only the list, so a property with a bad length cannot reach into
        // the fields or payload behind it. This cursor moves past the list at once, ready for what
        // follows.
        const qsizetype end = m_pos + qsizetype(*size);
        Cursor list(m_bytes.mid(m_pos, *size));
        m_pos = end;
        while (!list.atEnd()) {
            const std::optional<quint32> id = list.varInt();
            // The type is looked up by the low byte alone, so the check against 0xFF below is
            // needed: 0x111 would otherwise pass as 0x11.
            const std::optional<PropertyType> type = id ? propertyType(quint8(*id)) : std::nullopt;
            if (!type || *id > 0xFF)
                return false;
            // Both start out set, and the switch replaces only the one the type uses. A single
            // check after it then catches a failed read of either kind. Binary values and text
            // pairs are read to move past them, and take() gets 0 and an empty text for them.
            std::optional<quint32> value = 0;
            std::optional<QString> text = QString();
            switch (*type) {
            case PropertyType::Byte: value = list.byte(); break;
            case PropertyType::TwoBytes: value = list.two(); break;
            case PropertyType::FourBytes: value = list.four(); break;
            case PropertyType::VarInt: value = list.varInt(); break;
            case PropertyType::Text: text = list.text(); break;
            case PropertyType::Binary: text = list.binary() ? std::optional(QString()) : std::nullopt; break;
            case PropertyType::TextPair: text = list.text() && list.text() ? std::optional(QString()) : std::nullopt; break;
            }
            if (!value || !text)
                return false;
            // Called while the list is still being read, so take() may have seen earlier
            // properties when a later one makes the result false. Callers must then discard what
            // they gathered.
            take(quint8(*id), *value, *text);
        }
        return true;
    }

private:
    // The length is checked once before the loop, so a short read consumes nothing. The value is
    // built high byte first and fits for up to four bytes.
    std::optional<quint32> number(int bytes)
    {
        if (left() < bytes)
            return std::nullopt;
        quint32 value = 0;
        for (int i = 0; i < bytes; ++i)
            value = (value << 8) | quint8(m_bytes[m_pos++]);
        return value;
    }

    // Held by value, so a cursor may be built from a temporary, as properties() does for its list.
    QByteArray m_bytes;
    qsizetype m_pos = 0;
};

// T cannot be deduced from the arguments, so each caller names it. error must not be null.
template <typename T>
std::optional<T> refuse(QString* error, const QString& why)
{
    *error = why;
    return std::nullopt;
}

} // namespace

// The flags byte announces which optional fields the body ends with, so the conditions here and
// those further down must stay the same, and so must the order: client id, Will, user name,
// password. A clean start with a Will of QoS 1, a user name and a password gives 0x02 | 0x04 |
// 0x08 | 0x80 | 0x40 = 0xCE.
QByteArray connect(const ConnectFields& fields)
{
    QByteArray body;
    putText(body, QStringLiteral("MQTT"));
    body.append(char(kProtocolVersion));
    quint8 flags = fields.cleanStart ? 0x02 : 0x00;
    if (!fields.willTopic.isEmpty())
        flags |= 0x04 | quint8((fields.willQos & 0x03) << 3) | (fields.willRetain ? 0x20 : 0x00);
    if (!fields.username.isEmpty())
        flags |= 0x80;
    // A password without a user name is left out, both here and in the body.
    if (!fields.username.isEmpty() && !fields.password.isEmpty())
        flags |= 0x40;
    body.append(char(flags));
    putTwo(body, fields.keepAliveSeconds);

    // Collected apart from the body because their total length has to be written before them.
    QByteArray properties;
    if (fields.sessionExpiry) {
        properties.append(char(SessionExpiry));
        putFour(properties, fields.sessionExpiry);
    }
    // Tells the broker the limit that Reader::next() applies to incoming lengths, so both use the
    // same constant.
    properties.append(char(MaximumPacketSize));
    putFour(properties, kMaxIncomingPacket);
    putLength(body, quint32(properties.size()));
    body += properties;

    putText(body, fields.clientId);
    if (!fields.willTopic.isEmpty()) {
        putLength(body, 0); // no will properties
        putText(body, fields.willTopic);
        putBinary(body, fields.willPayload);
    }
    if (!fields.username.isEmpty())
        putText(body, fields.username);
    if (!fields.username.isEmpty() && !fields.password.isEmpty())
        putBinary(body, fields.password);
    return packet(kConnect << 4, body);
}

QByteArray publish(const Publish& message)
{
    QByteArray body;
    putText(body, message.topic);
    // QoS 0 has no packet identifier. Writing one would make the receiver take its bytes for the
    // property list.
    if (message.qos > 0)
        putTwo(body, message.packetId);
    putLength(body, 0); // no properties
    // The payload has no length of its own and runs to the end of the packet, so it must come
    // last.
    body += message.payload;
    const quint8 first = quint8(kPublish << 4) | (message.dup ? 0x08 : 0) | quint8((message.qos & 0x03) << 1)
                         | (message.retain ? 0x01 : 0);
    return packet(first, body);
}

QByteArray puback(quint16 packetId, int reason)
{
    QByteArray body;
    putTwo(body, packetId);
    // MQTT 5 takes a missing reason code as success, so 0 is left out and the body is just the
    // identifier.
    if (reason != 0)
        body.append(char(reason));
    return packet(kPuback << 4, body);
}

// filters must not be empty, as MQTT requires at least one. The broker answers with one reason per
// filter in the same order.
QByteArray subscribe(quint16 packetId, const std::vector<std::pair<QString, int>>& filters)
{
    QByteArray body;
    putTwo(body, packetId);
    putLength(body, 0);
    for (const auto& [filter, qos] : filters) {
        putText(body, filter);
        body.append(char(qos & 0x03));
    }
    // MQTT fixes the low four bits of a SUBSCRIBE at 0x02; a broker treats another value as
    // malformed.
    return packet((kSubscribe << 4) | 0x02, body);
}

QByteArray pingreq()
{
    return packet(kPingreq << 4, {});
}

QByteArray disconnect(int reason)
{
    QByteArray body;
    // Without a reason the packet is 0xE0 0x00, a normal disconnect after which the broker
    // discards the Will. Reason 0x04 asks it to publish the Will all the same.
    if (reason != 0)
        body.append(char(reason));
    return packet(kDisconnect << 4, body);
}

std::optional<Connack> readConnack(const Packet& packet, QString* error)
{
    Cursor in(packet.body);
    const std::optional<quint32> flags = in.byte();
    const std::optional<quint32> reason = in.byte();
    // Only the lowest flag bit has a meaning; the other seven are reserved and must be zero.
    if (!flags || !reason || (*flags & 0xFE))
        return refuse<Connack>(error, QStringLiteral("a malformed CONNACK"));
    Connack connack;
    connack.sessionPresent = *flags & 0x01;
    connack.reason = int(*reason);
    // A body that ends after the reason is accepted, and the defaults of Connack stand.
    // properties() would refuse it, as it needs at least the list's length byte.
    if (in.atEnd())
        return connack;
    const bool ok = in.properties([&](quint8 id, quint32 value, const QString& text) {
        switch (id) {
        case ReceiveMaximum: connack.receiveMaximum = int(value); break;
        case MaximumQos: connack.maximumQos = int(value); break;
        case RetainAvailable: connack.retainAvailable = value != 0; break;
        case MaximumPacketSize: connack.maximumPacketSize = value; break;
        case ServerKeepAlive: connack.serverKeepAlive = int(value); break;
        case ReasonString: connack.reasonString = text; break;
        default: break;
        }
    });
    // MQTT forbids a receive maximum of 0, which would leave no room for a single message above
    // QoS 0.
    if (!ok || connack.receiveMaximum == 0)
        return refuse<Connack>(error, QStringLiteral("a CONNACK with malformed properties"));
    return connack;
}

std::optional<Publish> readPublish(const Packet& packet, QString* error)
{
    Publish message;
    message.dup = packet.flags & 0x08;
    message.qos = (packet.flags >> 1) & 0x03;
    message.retain = packet.flags & 0x01;
    if (message.qos == 3)
        return refuse<Publish>(error, QStringLiteral("a PUBLISH with QoS 3"));
    Cursor in(packet.body);
    const std::optional<QString> topic = in.text();
    // Wildcards belong in subscription filters, not in the topic of a message. An empty topic gets
    // through here and is refused after the properties.
    if (!topic || topic->contains(u'+') || topic->contains(u'#'))
        return refuse<Publish>(error, QStringLiteral("a PUBLISH without a valid topic"));
    message.topic = *topic;
    if (message.qos > 0) {
        const std::optional<quint32> id = in.two();
        if (!id || *id == 0)
            return refuse<Publish>(error, QStringLiteral("a PUBLISH without a packet identifier"));
        message.packetId = quint16(*id);
    }
    // Once set it stays set, so a property after the alias does not hide it.
    bool alias = false;
    if (!in.properties([&](quint8 id, quint32, const QString&) { alias = alias || id == TopicAlias; }))
        return refuse<Publish>(error, QStringLiteral("a PUBLISH with malformed properties"));
    // The client allows no topic aliases, so every topic comes whole.
    if (alias || message.topic.isEmpty())
        return refuse<Publish>(error, QStringLiteral("a PUBLISH with a topic alias the client did not allow"));
    message.payload = in.rest();
    return message;
}

namespace {

// The reason code and its properties (the reason string) that end an
// acknowledgement or a DISCONNECT; both may be left out. False when the
// properties are malformed.
bool readReason(Cursor& in, Ack& ack)
{
    if (in.atEnd())
        return true;
    ack.reason = int(*in.byte());
    return in.atEnd() || in.properties([&](quint8 p, quint32, const QString& text) {
        if (p == ReasonString)
            ack.reasonString = text;
    });
}

} // namespace

std::optional<Ack> readAck(const Packet& packet, QString* error)
{
    Cursor in(packet.body);
    const std::optional<quint32> id = in.two();
    if (!id)
        return refuse<Ack>(error, QStringLiteral("an acknowledgement without a packet identifier"));
    Ack ack;
    ack.packetId = quint16(*id);
    if (!readReason(in, ack))
        return refuse<Ack>(error, QStringLiteral("an acknowledgement with malformed properties"));
    return ack;
}

std::optional<Suback> readSuback(const Packet& packet, QString* error)
{
    Cursor in(packet.body);
    const std::optional<quint32> id = in.two();
    // The order of the tests matters: properties() moves past the list, and only then does atEnd()
    // tell whether a reason follows. At least one is required. The properties are checked for form
    // and otherwise ignored.
    if (!id || !in.properties([](quint8, quint32, const QString&) {}) || in.atEnd())
        return refuse<Suback>(error, QStringLiteral("a malformed SUBACK"));
    Suback suback;
    suback.packetId = quint16(*id);
    while (!in.atEnd())
        suback.reasons.push_back(int(*in.byte()));
    return suback;
}

std::optional<Ack> readDisconnect(const Packet& packet, QString* error)
{
    Cursor in(packet.body);
    Ack ack;
    if (!readReason(in, ack))
        return refuse<Ack>(error, QStringLiteral("a malformed DISCONNECT"));
    return ack;
}

// A code not listed still shows its number: 0x01 gives "reason (0x01)". The digits are padded to
// two and come out in lower case, so 0x8A gives "banned (0x8a)".
QString reasonText(int reason)
{
    const char* words = nullptr;
    switch (reason) {
    case 0x00: words = "success"; break;
    case 0x04: words = "disconnect with Will message"; break;
    case 0x10: words = "no matching subscribers"; break;
    case 0x80: words = "unspecified error"; break;
    case 0x81: words = "malformed packet"; break;
    case 0x82: words = "protocol error"; break;
    case 0x83: words = "implementation specific error"; break;
    case 0x84: words = "unsupported protocol version"; break;
    case 0x85: words = "client identifier not valid"; break;
    case 0x86: words = "bad user name or password"; break;
    case 0x87: words = "not authorized"; break;
    case 0x88: words = "server unavailable"; break;
    case 0x89: words = "server busy"; break;
    case 0x8A: words = "banned"; break;
    case 0x8B: words = "server shutting down"; break;
    case 0x8C: words = "bad authentication method"; break;
    case 0x8D: words = "keep alive timeout"; break;
    case 0x8E: words = "session taken over"; break;
    case 0x8F: words = "topic filter invalid"; break;
    case 0x90: words = "topic name invalid"; break;
    case 0x93: words = "receive maximum exceeded"; break;
    case 0x94: words = "topic alias invalid"; break;
    case 0x95: words = "packet too large"; break;
    case 0x96: words = "message rate too high"; break;
    case 0x97: words = "quota exceeded"; break;
    case 0x98: words = "administrative action"; break;
    case 0x99: words = "payload format invalid"; break;
    case 0x9A: words = "retain not supported"; break;
    case 0x9B: words = "QoS not supported"; break;
    case 0x9C: words = "use another server"; break;
    case 0x9D: words = "server moved"; break;
    case 0x9E: words = "shared subscriptions not supported"; break;
    case 0x9F: words = "connection rate exceeded"; break;
    case 0xA0: words = "maximum connect time"; break;
    case 0xA1: words = "subscription identifiers not supported"; break;
    case 0xA2: words = "wildcard subscriptions not supported"; break;
    default: words = "reason"; break;
    }
    return QStringLiteral("%1 (0x%2)").arg(QLatin1String(words)).arg(reason, 2, 16, QLatin1Char('0'));
}

// Clearing the error first lets the caller tell the two empty results apart: no error means more
// bytes are needed, an error means the stream is malformed. Nothing is removed in either case, so
// the same error returns until clear(). One append() may bring several packets, so call this until
// it gives nothing.
std::optional<Packet> Reader::next(QString* error)
{
    error->clear();
    if (m_buffer.isEmpty())
        return std::nullopt;
    quint32 length = 0;
    qsizetype pos = 1;
    for (int i = 0;; ++i) {
        if (i == kMaxLengthBytes) {
            *error = QStringLiteral("a packet length of more than four bytes");
            return std::nullopt;
        }
        if (pos >= m_buffer.size())
            return std::nullopt;
        const quint8 digit = quint8(m_buffer[pos++]);
        length |= quint32(digit & 0x7F) << (7 * i);
        if (!(digit & 0x80))
            break;
    }
    // Checked as soon as the length is known, so an oversized packet is refused without first
    // collecting its body.
    if (length > kMaxIncomingPacket) {
        *error = QStringLiteral("a packet of %1 bytes, more than the %2 the client allowed")
                     .arg(length)
                     .arg(kMaxIncomingPacket);
        return std::nullopt;
    }
    if (m_buffer.size() - pos < qsizetype(length))
        return std::nullopt;
    Packet packet;
    packet.type = quint8(m_buffer[0]) >> 4;
    packet.flags = quint8(m_buffer[0]) & 0x0F;
    packet.body = m_buffer.mid(pos, length);
    // Keeps the first byte of the buffer at the start of a packet, which the next call depends on.
    m_buffer.remove(0, pos + length);
    return packet;
}

} // namespace MqttPacket

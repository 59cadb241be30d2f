#pragma once

// What the client's two halves share (mqttclient.cpp: the connection, its
// keep-alive and retries; mqttmessages.cpp: the packets on it).

#include "mqttclient.h"
#include "mqttpacket.h"

#include <QElapsedTimer>
#include <QSslCertificate>

#include <algorithm>
#include <deque>

// How long a connection may take, from the first try to the broker's answer.
constexpr int kConnectTimeoutMs = 15000;
constexpr int kTickMs = 500;

// A QoS 1 message until the broker has acknowledged it.
struct Outgoing {
    quint64 number = 0;
    QString topic;
    QByteArray payload;
    bool retain = false;
    quint16 packetId = 0; // 0: not sent on this session yet
    bool sent = false;    // sent on the current connection
};

struct MqttClient::Private {
    MqttPacket::Reader reader;
    QByteArray password;
    QList<QSslCertificate> caCertificates;
    std::deque<Outgoing> outgoing;
    quint64 nextNumber = 1;
    quint16 nextPacketId = 0;
    int receiveMaximum = 65535;
    quint32 maximumPacketSize = 0;
    int keepAliveSeconds = 30;
    // The subscription request out on this connection: its packet id and
    // filters; and the next snapshot filter to ask for once it is answered.
    quint16 subscribeId = 0;
    QStringList subscribing;
    qsizetype snapshotNext = 0;
    bool awaitingConnack = false;
    bool refused = false;
    bool disconnecting = false; // the DISCONNECT of finish() has gone out
    bool hadSession = false;    // a connection with a kept session was accepted before
    quint64 generation = 0;     // one per connection: an answer for an older one is not sent
    int pingsOut = 0;
    int syncAfterPings = 0; // Synced once this many of the outstanding pings have come back
    QElapsedTimer sinceSent;
    QElapsedTimer sincePing;
    QElapsedTimer sinceTry;

    quint16 takePacketId()
    {
        for (;;) {
            nextPacketId = nextPacketId == 0xFFFF ? 1 : quint16(nextPacketId + 1);
            const bool inUse = nextPacketId == subscribeId
                               || std::any_of(outgoing.begin(), outgoing.end(), [this](const Outgoing& o) {
                                      return o.packetId == nextPacketId;
                                  });
            if (!inUse)
                return nextPacketId;
        }
    }
    int inFlight() const
    {
        return int(std::count_if(outgoing.begin(), outgoing.end(), [](const Outgoing& o) { return o.sent; }));
    }
};

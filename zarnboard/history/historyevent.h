#pragma once

#include "gatewaymessages.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

// One thing a gateway said that the board keeps in its history: a sign's
// state, a command's result, a site's status or a sign's schedule list, with
// the message as the gateway published it. Plain: made from a topic and a
// payload, written by HistoryStore.
struct HistoryEvent {
    // Stored as these numbers: never renumber.
    using Kind = GatewayTopic::Kind;

    static constexpr qsizetype kMaxPayloadBytes = 16 * 1024;
    static constexpr qsizetype kMaxSiteLength = GatewayTopic::kMaxSiteLength;
    // The sign of a site's own events (status, price sets' results and schedule).
    static constexpr int kSiteLevel = GatewayTopic::kSiteLevel;

    Kind kind = Kind::State;
    QString site;
    int sign = kSiteLevel;
    qint64 time = 0;     // ms since the epoch: the gateway's own time, or when the board received it
    qint64 received = 0; // ms since the epoch, when the board received it
    QByteArray payload;  // as the gateway published it

    // A state or a result carries its gateway's time, so the message itself is
    // the event: the same message seen twice (by two boards, or again after a
    // reconnect) is one event. A status or a schedule list has no time; the
    // same text recurs (online, offline, online), so it is an event only when
    // it differs from the one before, and its key is chained to that one's.
    bool chained() const { return kind == Kind::Status || kind == Kind::Schedule; }
    // A state that only says the sign was read back again and shows what it
    // showed (its times alone are new) is recorded once an hour at most: a
    // gateway that watches its signs publishes one at every read-back.
    static constexpr qint64 kSameStateMs = 3600 * 1000;
    // A state's payload without its times: two states alike in it show the same.
    static QByteArray stateContent(const QByteArray& payload);

    // The key (16 bytes) of an event that is not chained; of a chained one
    // given the key of the event before it (empty for the first).
    QByteArray key(const QByteArray& previousKey = {}) const;

    // The event in a message under balo/<site>/, or nothing with the reason
    // (a topic or payload that no gateway publishes, a cleared retained message).
    static std::optional<HistoryEvent> fromMessage(const QString& topic, const QByteArray& payload,
                                                   const QDateTime& received, QString* why = nullptr);
};

// RFC 3339 text (with its offset) as ms since the epoch; nullopt when unreadable.
std::optional<qint64> historyTimeOf(const QString& text);
// ms since the epoch as RFC 3339 text in UTC, with milliseconds when there are any.
QString historyTimeText(qint64 ms);

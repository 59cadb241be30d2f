#pragma once

#include "protocol.h"
#include "readback.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <optional>

// What one sign should show and what it last showed, as a gateway keeps it for
// every sign it serves: the desired state (what was last written through the
// gateway), the reported state (the sign's last answer to a read-back) and
// what follows from the two, the sign's attention.
//
// Plain: every change and every question takes the time it happens at, so the
// rules run in tests on times of their own. SignWatch keeps one per sign in the
// sign memory, so that a restart keeps them.
struct DesiredState {
    // Per line: the value and the Display format the sign should show, as the
    // sign keeps them (eight characters); nothing where no write has said.
    ReadBack::ExpectedLines lines;
    qint64 version = 0; // grows by one with each change written
    QString requestId;  // of the command that wrote the last change; empty for none
    QString by;         // who asked for it
    QDateTime time;     // when it was written
    // The first read-back that showed this version, if one has.
    std::optional<QDateTime> confirmedAt;
    bool operator==(const DesiredState&) const = default;
};

struct ReportedState {
    Protocol::SystemData shown; // the six values and formats of the sign's reply
    QDateTime time;
    bool operator==(const ReportedState& other) const
    {
        return shown.values == other.shown.values && shown.formats == other.shown.formats
               && time == other.time;
    }
};

// Why a sign needs someone to look at it; None when it shows what it should.
enum class Attention {
    None,
    Unconfirmed, // a change was written and no read-back has shown it yet
    Differs,     // the last read-back shows other values or formats than desired, as a customer sees them
    Unreachable, // the last three read-backs got no complete reply
    Stale,       // no reply to a read-back for three watch periods
};
// "unconfirmed", "differs", "unreachable", "stale"; empty for None.
QString attentionName(Attention attention);
std::optional<Attention> attentionFromName(const QString& name);

struct SignState {
    static constexpr int kMissesUnreachable = 3;
    static constexpr int kPeriodsStale = 3;

    std::optional<DesiredState> desired;
    std::optional<ReportedState> reported;
    bool reportedSinceWrite = false;        // the reply came after the last write
    QDateTime watchedSince;                 // when a gateway began to look after the sign
    std::optional<QDateTime> lastReadBack;  // the last read-back tried, answered or not
    int missedReadBacks = 0;                // in a row, without a complete reply
    std::optional<QDateTime> lastConfirmed; // the last reply that showed what is desired
    std::optional<QDateTime> lastHeal;
    Attention attention = Attention::None;
    std::optional<QDateTime> attentionSince; // when it last changed (to None too)
    // The last job that told of the sign's values ("send", "fetch", "readback",
    // "heal", ...) and when: the state topic's "source" and "time".
    QString source;
    std::optional<QDateTime> sourceTime;

    bool operator==(const SignState&) const = default;

    // A command's message went out: the lines it wrote (what the sign should
    // now show) become desired, on top of what was desired before, as the next
    // version, unconfirmed. A heal writes what is desired and is no change.
    void wrote(const ReadBack::ExpectedLines& lines, const QString& requestId, const QString& by,
               const QDateTime& now);
    // A read-back ended: with the sign's reply, or none when no complete reply came.
    void readBack(const std::optional<Protocol::SystemData>& reply, const QDateTime& now);

    // What the last reply shows against what is desired (empty when it shows
    // it, or when nothing is desired or no reply came after the last write).
    QList<ReadBack::Mismatch> differences() const;
    // The attention the rules give now; watchPeriodMs 0 (no watching) never makes a sign stale.
    Attention attentionAt(const QDateTime& now, qint64 watchPeriodMs) const;
    // Sets attention (and attentionSince when it changes); true when it changed.
    bool updateAttention(const QDateTime& now, qint64 watchPeriodMs);

    // The state topic's parts: "desired":{"values","formats","version",
    // "request_id","by","time"} (null values and formats where unknown),
    // "reported":{"values","formats","time"}; null when there is none.
    QJsonValue desiredJson() const;
    QJsonValue reportedJson() const;

    // The form kept in the sign memory; fromJson refuses what is not one, with the reason.
    QJsonObject toJson() const;
    static std::optional<SignState> fromJson(const QJsonObject& json, QString* error);
};

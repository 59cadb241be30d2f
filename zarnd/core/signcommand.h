#pragma once

#include "priceset.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <array>
#include <bitset>
#include <optional>

// One command from the broker, checked for its form: the job, the sign and the
// job's inputs as given. Whether they may go out (the values fitted to the
// sign's formats, the guards, the levels, the served IDs) is the job planner's
// to say, through the gateway.
struct SignCommand {
    // Cancel removes a scheduled command that has not run: its requestId names it.
    // PriceSet: a price set for several signs, run as one unit.
    // Scan: which Sign IDs of the site answer, each asked in turn as a fetch.
    enum class Op { Send, Fetch, Dim, Formats, SelfTest, Cancel, PriceSet, Scan };

    static constexpr int kLines = 6;
    static constexpr qsizetype kMaxPayloadBytes = 4096;
    // A price set names up to a hundred signs with six values each.
    static constexpr qsizetype kMaxPriceSetPayloadBytes = 65536;
    // The ID a price set (and a cancel of one) is kept under in the journal, the
    // request ids and the schedule: one past the last Sign ID, so no sign has it.
    static constexpr int kPriceSetId = 100;

    Op op = Op::Fetch;
    int signId = 0;
    std::optional<QString> requestId;
    // Who asked ("by"): a name of at most 64 printable characters; empty when not given.
    QString by;
    bool verify = false;
    // send: let values outside their price guards go out (reported as forced).
    bool force = false;
    // send: a value per line, nothing keeps the line as the sign shows it; lines
    // after the last one given are kept too.
    std::array<std::optional<QString>, kLines> values;
    // dim: photo sensor with day and night level, or one fixed level (1..5).
    bool dimFixed = false;
    int dayLevel = 1;
    int nightLevel = 1;
    int fixedLevel = 1;
    // formats: the given formats, lines after the last one given from the
    // gateway's own; none given: all six from the gateway.
    std::array<std::optional<QString>, kLines> formats;
    // priceset: the set as read (its name, signs, date, verify, force).
    std::optional<PriceSet> priceSet;
    // priceset: a set whose date has passed goes out all the same.
    bool anyDate = false;
    // priceset: answer as the set would be planned now, and write nothing.
    bool dryRun = false;
    // scan: the Sign IDs to ask; none given: every ID the gateway serves.
    QList<int> scanIds;
    // Run at this time, not at once (a request id is then required).
    std::optional<QDateTime> at;
    // Not run after this time.
    std::optional<QDateTime> expires;

    static QString opName(Op op);
    // Its time has passed at now: "expires" is behind, or it has waited longer
    // than maxAgeSeconds since its time ("at"), or since it was received.
    bool expiredAt(const QDateTime& now, const QDateTime& received, qint64 maxAgeSeconds) const;
};

// The parse of one message: a command, or a refusal in words. A refusal still
// carries what could be read of the request (its id and op) for the answer.
struct ParsedCommand {
    std::optional<SignCommand> command;
    QString refusal;
    std::optional<QString> requestId;
    QString op;
    int signId = -1;    // -1 when the topic names no usable ID
    QString replyTopic; // where the answer goes; empty when none can go
};

// Reads commands published on balo/<site>/sign/<id>/cmd, and the site's own
// commands (price sets, their cancels, and scans) on balo/<site>/priceset/cmd. Plain and without MQTT: it takes
// the topic and payload as they arrived. The topics of a price set are those of
// SignCommand::kPriceSetId.
class CommandParser {
public:
    // servedIds: the Sign IDs this gateway serves (the planner refuses the others).
    CommandParser(QString site, std::bitset<100> servedIds);

    const QString& site() const { return m_site; }
    const std::bitset<100>& servedIds() const { return m_served; }

    // Where a command comes from: the broker (a forced command only on a force
    // topic), or the gateway's own journal (taken on whichever topic it came).
    enum class Source { Broker, Journal };
    ParsedCommand parse(const QString& topic, const QByteArray& payload, Source source = Source::Broker) const;

    QString commandFilter() const;           // balo/<site>/sign/+/cmd
    QString priceSetCommandTopic() const;    // balo/<site>/priceset/cmd
    // Forced commands ("force":true, past the price guards) come only here, so
    // that the broker's ACL grants forcing on its own.
    QString forceFilter() const;             // balo/<site>/sign/+/force
    QString priceSetForceTopic() const;      // balo/<site>/priceset/force
    QString commandTopic(int signId) const;  // balo/<site>/sign/<id>/cmd
    QString resultTopic(int signId) const;   // balo/<site>/sign/<id>/result
    QString stateTopic(int signId) const;    // balo/<site>/sign/<id>/state
    QString scheduleFilter() const;          // balo/<site>/sign/+/schedule
    QString scheduleTopic(int signId) const; // balo/<site>/sign/<id>/schedule
    QString priceSetScheduleTopic() const;   // balo/<site>/priceset/schedule
    // The Sign ID of a schedule topic of this site (kPriceSetId for the price
    // sets' one); -1 for any other topic.
    int scheduleSignOf(const QString& topic) const;
    QString statusTopic() const; // balo/<site>/status

private:
    ParsedCommand parseOn(const QString& topic, const QByteArray& payload) const;

    QString m_site;
    std::bitset<100> m_served;
};

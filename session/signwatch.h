#pragma once

#include "jobrequest.h"
#include "signmemory.h"
#include "signstate.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// A gateway's watch over the signs of its line: which sign it reads back when,
// what each read-back and each write teach the sign's state (SignState, kept
// in the sign memory), and when a sign is put right again (healing). Plain:
// every call takes the time it happens at; the gateway asks it and runs the
// jobs it names, one at a time, on its line.
//
// - Watched: every sign the memory knows on the line (one that has answered,
//   or taken a send) and every one named with watch() (zarnd --ids).
// - A sign is read back one period after its last read-back, answered or not,
//   so a dead sign costs the line no more than one time-out a period; one never
//   read back is due at once. The gateway reads back only while no command
//   waits, and reads a sign back at once after each write (readsBack()).
// - Healing (off unless asked): when a read-back shows other than what is
//   desired, and that desired state was confirmed by a read-back before (the
//   sign lost it, say in a power cut), the desired formats and values are
//   written again, at most once an hour per sign.
//
// For metrics and the like, report() and state() read; nothing else changes.
class SignWatch {
public:
    struct Settings {
        qint64 periodMs = 600'000; // 0: no read-backs at all, also none after a write
        bool heal = false;
        qint64 healIntervalMs = 3'600'000;
    };

    // memory: where the states live, under the line's name; not owned.
    SignWatch(SignMemory& memory, QString line, Settings settings);

    const Settings& settings() const { return m_settings; }
    void setSettings(const Settings& settings) { m_settings = settings; }
    // A write is read back at once.
    bool readsBack() const { return m_settings.periodMs > 0; }

    // Watches the sign from now on, if it does not already.
    void watch(int signId, const QDateTime& now);
    QList<int> watched() const;

    // The sign whose read-back is due at now, the one due longest first; none
    // when none is, or watching is off.
    std::optional<int> due(const QDateTime& now) const;
    // How long until the next read-back is due (0 when one is due now); none
    // when nothing is watched or watching is off.
    std::optional<qint64> msUntilDue(const QDateTime& now) const;

    // A command's message went out to the sign: what it wrote is desired now.
    void wrote(int signId, const ReadBack::ExpectedLines& lines, const QString& requestId, const QString& by,
               const QDateTime& now);
    // A read-back ended, with the sign's reply or none.
    void readBack(int signId, const std::optional<Protocol::SystemData>& reply, const QDateTime& now);

    // Each watched sign's attention as the rules give it now (a sign turns
    // stale with time alone); the signs whose attention changed.
    QList<int> updateAttention(const QDateTime& now);

    // The jobs that put the sign right, when it is to be healed now: the
    // desired formats, then the desired values (lines with nothing desired
    // keep what the sign shows), the send read back. The heal is counted from
    // now. Empty when the sign is not to be healed.
    QList<JobRequest> heal(int signId, const QDateTime& now);

    // What the metrics read: per watched sign, ascending Sign ID.
    struct Report {
        int signId = 0;
        Attention attention = Attention::None;
        std::optional<QDateTime> attentionSince;
        std::optional<QDateTime> lastConfirmed; // the last read-back that showed what is desired
    };
    QList<Report> report() const;
    // Nothing for a sign that is not watched.
    const SignState* state(int signId) const;

private:
    bool isWatched(int signId) const;
    std::optional<QDateTime> dueAt(const SignState& state, const QDateTime& now) const;

    SignMemory& m_memory;
    QString m_line;
    Settings m_settings;
};

#pragma once

#include "protocol.h"

#include <QByteArray>
#include <array>
#include <optional>

// The transmission job scheduler's state and decisions, without timers or port.
// The main window's job tick asks advance() which job to run, runs it and then
// calls finish(); the port's data-available handler feeds receive().
class JobScheduler {
public:
    static constexpr int kPositions = 6;

    // All flags down, cursor 0, no reply awaited, buffer empty.
    void reset();

    // Raising a raised flag changes nothing: a job never queues twice.
    void raise(SignJob job);
    bool isPending(SignJob job) const;
    bool anyPending() const;
    int jobCursor() const { return m_jobCursor; }

    // One tick's look at the flags: moves the cursor to the next position (6 wraps
    // to 1) and returns the job pending there, if any.
    std::optional<SignJob> advance();
    // After the job at the cursor ran (or failed): empties the reply buffer and
    // lowers the flag at the cursor.
    void finish();

    bool awaitingReply() const { return m_awaitingReply; }
    // echo: on a line that hands back what we send (a 2-wire RS-485 adapter),
    // the request; an exact copy of it at the start of what arrives is dropped
    // before the reply is counted. Empty: every character counts.
    void beginReplyWait(const QByteArray& echo = {});
    // Ends a wait: no reply awaited, buffer empty.
    void endReplyWait();

    // One received character. Dropped (and the buffer emptied) while no reply is
    // awaited; otherwise collected. Returns true when the buffer now holds a whole
    // reply, which replyBuffer() then returns.
    bool receive(char c);
    const QByteArray& replyBuffer() const { return m_replyBuffer; }

private:
    std::array<quint8, kPositions> m_pendingJobs{};
    int m_jobCursor = 0;
    bool m_awaitingReply = false;
    QByteArray m_replyBuffer;
    QByteArray m_echo; // while it may still come
};

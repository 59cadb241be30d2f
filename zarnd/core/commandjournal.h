#pragma once

#include "requestmemory.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// The gateway's memory on disk, a file in its state directory: the answers of
// the commands finished, by request id, so that a command delivered again after
// a restart is answered and not run twice.
//
// One record a line, each "<crc32 in hex> <JSON object>", appended and synced
// to the disk before the gateway acts on it. Reading skips a record whose
// checksum or JSON is wrong (a write cut off by a power cut) with a warning, and
// then writes the file afresh, so what follows is never glued to a torn line.
// The file is written afresh too once it has grown by kRewriteAfter records.
//
// Without open() the journal keeps everything in memory only (tests, benchmarks).
class CommandJournal {
public:
    static constexpr int kRewriteAfter = 4 * RequestMemory::kRemembered;

    // rewriteAfter: how many appended records make the file be written afresh.
    explicit CommandJournal(int rewriteAfter = kRewriteAfter) : m_rewriteAfter(rewriteAfter) { }
    ~CommandJournal();
    CommandJournal(const CommandJournal&) = delete;
    CommandJournal& operator=(const CommandJournal&) = delete;

    // Opens the journal in dir (made, private, when missing), holds its lock so
    // that no second gateway shares it, and reads it. False with the reason when
    // it cannot be used.
    bool open(const QString& dir, QString* error);
    bool isOpen() const { return m_fd >= 0; }
    QString path() const;
    // What reading skipped, one line each.
    const QStringList& warnings() const { return m_warnings; }

    const RequestMemory& memory() const { return m_memory; }
    // A command taken under its request id, not finished yet.
    void noteWaiting(int signId, const QString& requestId) { m_memory.waiting(signId, requestId); }

    // A finished command's answer under its request id: on disk before it
    // returns. In memory even when the disk refuses it (false, with the reason).
    bool recordAnswer(int signId, const QString& requestId, const QByteArray& answer, QString* error);

private:
    void read(const QByteArray& content);
    void apply(const QJsonObject& record);
    bool append(const QJsonObject& record, QString* error);
    bool rewrite(QString* error);
    QByteArray snapshot() const;

    QString m_dir;
    int m_fd = -1;
    int m_lockFd = -1;
    int m_rewriteAfter;
    int m_appended = 0;     // records appended since the file was last written afresh
    bool m_damaged = false; // an append failed half-way: write afresh before the next
    QStringList m_warnings;
    RequestMemory m_memory;
};

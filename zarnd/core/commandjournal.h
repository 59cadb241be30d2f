#pragma once

#include "requestmemory.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <optional>

// The gateway's memory on disk, a file in its state directory: every command
// taken and not finished yet, and the answers of those finished, by request id.
// A command goes in before it is queued and leaves when its result is published,
// so one that was queued when the gateway was killed runs after the restart,
// and one delivered again after a restart is answered and not run twice.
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

    // A command taken and not finished: the message as it came, for its sign.
    struct Entry {
        qint64 seq = 0; // the order commands were taken in
        int signId = 0;
        std::optional<QString> requestId;
        QDateTime received;
        QByteArray payload;
        QByteArray answer; // what it was answered when taken (that it is scheduled), if anything
    };

    const RequestMemory& memory() const { return m_memory; }
    // The commands not finished, in the order they were taken.
    const std::map<qint64, Entry>& waiting() const { return m_waiting; }

    // Takes a command: on disk before it returns its sequence number. Nothing
    // (with the reason) when the disk refuses it; the command is then not taken.
    std::optional<qint64> take(int signId, const std::optional<QString>& requestId, const QDateTime& received,
                               const QByteArray& payload, const QByteArray& answer, QString* error);
    // A command's last answer: it leaves the journal, and its answer is
    // remembered under its request id. On disk before it returns; done in
    // memory even when the disk refuses it (false, with the reason).
    bool finish(qint64 seq, const QByteArray& answer, QString* error);

    // Told of every write to the disk: how long it took with its sync, and
    // whether it reached the disk (for the gateway's metrics).
    using WriteObserver = std::function<void(double seconds, bool written)>;
    void setWriteObserver(WriteObserver observer) { m_writeObserver = std::move(observer); }
    QString filePath() const { return m_dir.isEmpty() ? QString() : path(); }

private:
    bool writeRecord(const QJsonObject& record, QString* error);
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
    std::map<qint64, Entry> m_waiting;
    qint64 m_nextSeq = 1;
    WriteObserver m_writeObserver;
};

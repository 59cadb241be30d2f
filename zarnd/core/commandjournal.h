#pragma once

#include "requestmemory.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

// The gateway's memory on disk, a file in its state directory: every command
// taken and not finished yet, and the answers of those finished, by request id.
// A command goes in before it is queued and leaves when its result is recorded,
// so one that was queued when the gateway was killed runs after the restart,
// and one delivered again after a restart is answered and not run twice.
//
// One record a line, each "<crc32 in hex> <JSON object>", appended and synced
// to the disk before the gateway acts on it; each record carries its number in
// the file ("n"), so that damage shows how many records it took. Reading skips
// a record whose checksum or JSON is wrong with a warning, and then writes the
// file afresh, so what follows is never glued to a torn line. The file is
// written afresh too once it has grown by kRewriteAfter records.
//
// A last record cut off is a write that a power cut stopped: its command was
// not acted on yet. Damage before the last record is another matter: the
// records it took may have finished commands taken before it, so those are
// marked (Entry::damage) for the gateway to answer rather than run again.
//
// A command's end that the disk refuses (a full disk) is held: the command
// stays in the journal as it was, and the held record is written before any
// later one, so the file never tells a later story than the one published.
//
// Without open() the journal keeps everything in memory only (tests, benchmarks).
class CommandJournal {
public:
    static constexpr int kRewriteAfter = 4 * RequestMemory::kRemembered;
    // Sequence numbers run from 1 to below this; a record past it cannot
    // advance and is refused.
    static constexpr qint64 kSeqLimit = qint64(1) << 53;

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
    // What reading found wrong, one line each.
    const QStringList& warnings() const { return m_warnings; }

    // A command taken and not finished: the message as it came, for its sign.
    struct Entry {
        qint64 seq = 0; // the order commands were taken in
        int signId = 0;
        std::optional<QString> requestId;
        QDateTime received;
        QByteArray payload;
        QByteArray answer; // what it was answered when taken (that it is scheduled), if anything
        QByteArray digest; // of the payload (RequestMemory::digestOf)
        // Not empty when damage read after its record may have taken the record
        // of its end: it may have run and been answered already. Says where.
        QString damage;
    };

    const RequestMemory& memory() const { return m_memory; }
    // The commands not finished, in the order they were taken.
    const std::map<qint64, Entry>& waiting() const { return m_waiting; }

    // Takes a command: on disk before it returns its sequence number. Nothing
    // (with the reason) when the disk refuses it; the command is then not taken.
    std::optional<qint64> take(int signId, const std::optional<QString>& requestId, const QDateTime& received,
                               const QByteArray& payload, const QByteArray& answer, QString* error);
    // A command's last answer: it leaves the journal, and its answer is
    // remembered under its request id, on disk before it returns true. When
    // the disk refuses it (false, with the reason) the answer is held: the
    // command stays waiting until a later write takes the held record first.
    // Refused::Drop: nothing is held; the command stays as it was (a cancel
    // that cannot be recorded is not done).
    enum class Refused { Hold, Drop };
    bool finish(qint64 seq, const QByteArray& answer, QString* error, Refused refused = Refused::Hold);
    // What a repeat of a held command's request id is answered meanwhile.
    void answerMeanwhile(qint64 seq, const QByteArray& answer);
    // Writes the held answers now; false (with the reason) while the disk refuses.
    bool writeHeld(QString* error);
    bool holds() const { return !m_held.empty(); }

    // A held answer that has since been written: now it may be published.
    struct Recorded {
        qint64 seq = 0;
        int signId = 0;
        QByteArray answer;
    };
    // The held answers written since the last call, in the order they were given.
    std::vector<Recorded> takeRecorded() { return std::exchange(m_recorded, {}); }

    // One line of the file for a record (its checksum, the JSON): for tests
    // that write a journal by hand.
    static QByteArray recordLine(const QJsonObject& record);

    // Told of every write to the disk: how long it took with its sync, and
    // whether it reached the disk (for the gateway's metrics).
    using WriteObserver = std::function<void(double seconds, bool written)>;
    void setWriteObserver(WriteObserver observer) { m_writeObserver = std::move(observer); }
    QString filePath() const { return m_dir.isEmpty() ? QString() : path(); }

private:
    struct Held {
        qint64 seq = 0;
        int signId = 0;
        QByteArray answer;
        QJsonObject record;
    };
    struct Damage;

    bool writeRecord(QJsonObject record, QString* error);
    void read(const QByteArray& content);
    void reportDamage(const Damage& damage, std::optional<qint64> nextNumber);
    bool apply(const QJsonObject& record, QString* why);
    bool append(const QJsonObject& record, QString* error);
    bool write(const QJsonObject& record, QString* error);
    bool rewrite(QString* error);
    QByteArray snapshot(qint64* records) const;

    QString m_dir;
    int m_fd = -1;
    int m_lockFd = -1;
    int m_rewriteAfter;
    int m_appended = 0;     // records appended since the file was last written afresh
    qint64 m_records = 0;   // records in the file: the last one's "n"
    bool m_damaged = false; // an append failed half-way: write afresh before the next
    QStringList m_warnings;
    RequestMemory m_memory;
    std::map<qint64, Entry> m_waiting;
    std::deque<Held> m_held;
    std::vector<Recorded> m_recorded;
    qint64 m_nextSeq = 1;
    WriteObserver m_writeObserver;
};

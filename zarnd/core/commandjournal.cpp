/*
 * Keeps commands and their answers in a checksummed, line-based log that can be rebuilt from
 * memory at any time. A change takes one path: finish() or take() builds a JSON record, append()
 * has it written and synced, and only then does apply() change the maps in memory. Start-up feeds
 * the lines of the file through the same apply(), so a restart ends in the state the records
 * describe. open() has to come first for anything to reach the disk; it takes the lock, reads, and
 * then rewrites the file. A failed write sets m_damaged, which makes the next write start with a
 * rewrite from memory.
 */
#include "commandjournal.h"

#include "durablefile.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

const QString kJournalName = QStringLiteral("journal");
const QString kLockName = QStringLiteral("journal.lock");

// Reads errno, so it has to be called before another system call can change it.
QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// The common reflected CRC-32, as zlib computes it: the register starts as all ones and is
// inverted at the end. The table is built once, on the first call.
quint32 crc32(const QByteArray& data)
{
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> t{};
        for (quint32 n = 0; n < 256; ++n) {
            quint32 c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    quint32 c = 0xFFFFFFFFu;
    for (const char byte : data)
        c = table[(c ^ quint8(byte)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// The record of one line, or nothing when the line is damaged.
std::optional<QJsonObject> recordOf(const QByteArray& line)
{
    // Eight hex digits, a space and at least one byte of JSON make ten. The size is tested first,
    // so that line[8] exists.
    if (line.size() < 10 || line[8] != ' ')
        return std::nullopt;
    bool ok = false;
    const quint32 sum = line.left(8).toUInt(&ok, 16);
    const QByteArray json = line.mid(9);
    if (!ok || sum != crc32(json))
        return std::nullopt;
    // Text that does not parse gives a null document, which is no object either, so one test
    // covers both.
    const QJsonDocument document = QJsonDocument::fromJson(json);
    if (!document.isObject())
        return std::nullopt;
    return document.object();
}

QJsonObject takeRecord(const CommandJournal::Entry& entry)
{
    QJsonObject record{{"take", entry.seq},
                       {"sign", entry.signId},
                       {"received", entry.received.toUTC().toString(Qt::ISODateWithMs)},
                       {"payload", QString::fromUtf8(entry.payload)}};
    // Optional keys are left out rather than written empty: apply() takes a missing request_id for
    // no id at all, while an empty string would count as one.
    if (entry.requestId)
        record["request_id"] = *entry.requestId;
    if (!entry.answer.isEmpty())
        record["answer"] = QString::fromUtf8(entry.answer);
    // Written out so that the mark outlives the rewrite at the end of open() and any later
    // restart.
    if (!entry.damage.isEmpty())
        record["damage"] = entry.damage;
    return record;
}

// Without a request id the answer is not stored, since answers are remembered by that id; the
// record then only takes the command off the waiting list. With seq 0 it is the other way round:
// no command has that number, so only the answer is remembered.
QJsonObject answerRecord(qint64 seq, int signId, const std::optional<QString>& requestId,
                         const QByteArray& answer, const QByteArray& digest)
{
    QJsonObject record{{"done", seq}};
    if (requestId) {
        record["sign"] = signId;
        record["request_id"] = *requestId;
        record["answer"] = QString::fromUtf8(answer);
        if (!digest.isEmpty())
            record["digest"] = QString::fromLatin1(digest);
    }
    return record;
}

// "record 7" or "records 7 to 12".
QString recordsText(qint64 first, qint64 last)
{
    return first == last ? QStringLiteral("record %1").arg(first)
                         : QStringLiteral("records %1 to %2").arg(first).arg(last);
}

} // namespace

CommandJournal::~CommandJournal()
{
    // Closing m_lockFd gives up the lock, so the journal itself is closed before it.
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_lockFd >= 0)
        ::close(m_lockFd);
}

// The checksum covers the JSON bytes alone and is padded to eight digits, because recordOf()
// splits at a fixed column: 0x1a2b becomes "00001a2b". Compact JSON escapes line ends inside
// strings, so a record never spans two lines.
QByteArray CommandJournal::recordLine(const QJsonObject& record)
{
    const QByteArray json = QJsonDocument(record).toJson(QJsonDocument::Compact);
    return QByteArray::number(crc32(json), 16).rightJustified(8, '0') + ' ' + json + '\n';
}

QString CommandJournal::path() const
{
    return QDir(m_dir).filePath(kJournalName);
}

bool CommandJournal::open(const QString& dir, QString* error)
{
    m_dir = QDir(dir).absolutePath();
    if (!QDir(m_dir).exists()) {
        if (!QDir().mkpath(m_dir)) {
            *error = QStringLiteral("cannot make the state directory %1").arg(m_dir);
            return false;
        }
        // One of the gateway's own; a directory given (the unit's) keeps its mode.
        QFile::setPermissions(m_dir,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    // The lock has a file of its own because rewrite() puts a new file in the journal's place: a
    // lock on the journal would stay with the old one.
    const QByteArray lockPath = QFile::encodeName(QDir(m_dir).filePath(kLockName));
    m_lockFd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_lockFd < 0) {
        *error = QStringLiteral("cannot open %1: %2").arg(QFile::decodeName(lockPath), systemError());
        return false;
    }
    // Fails at once instead of waiting. The lock lasts as long as m_lockFd stays open.
    if (::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
        *error = QStringLiteral("another zarnd keeps its journal in %1").arg(m_dir);
        return false;
    }
    QFile file(path());
    if (file.exists()) {
        // Returning here keeps the rewrite below from replacing a journal that could not be read
        // with an empty one.
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1: %2").arg(path(), file.errorString());
            return false;
        }
        read(file.readAll());
    }
    // Done even when nothing was wrong: it opens m_fd for appending, clears out skipped lines, and
    // shows at start-up whether the directory can be written.
    return rewrite(error);
}

// Damaged lines one after the other, between two good records (or the file's
// ends).
struct CommandJournal::Damage {
    qint64 lastNumber = 0; // the number of the good record before it; 0 at the start
    bool numbered = false; // that record had its number (older journals' have none)
    int firstLine = 0;     // the line it starts on, for records without numbers
    // 0 when no line was damaged and only the numbers leave a gap.
    int lines = 0;
    qsizetype firstByte = 0;
    // One past the last damaged byte, not counting its line end.
    qsizetype endByte = 0;
};

void CommandJournal::read(const QByteArray& content)
{
    // A rewritten file holds at least its "next" record, so an empty one has lost its content. A
    // missing file gives no warning.
    if (content.trimmed().isEmpty()) {
        m_warnings.append(QStringLiteral("%1 is empty: the commands that waited in it and the request ids "
                                         "answered, if there were any, are lost")
                              .arg(path()));
        return;
    }
    const QList<QByteArray> lines = content.split('\n');
    std::optional<Damage> damage;
    qint64 lastNumber = 0;
    bool numbered = false;
    qsizetype offset = 0;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const qsizetype start = offset;
        // The extra one is the line end that split() took away, so offset stays a byte position in
        // the file.
        offset += line.size() + 1;
        if (line.isEmpty())
            continue;
        // A file that ends in a line end splits into a last, empty piece, which was passed over
        // above. Anything else here lacks its line end and is dropped even if its checksum would
        // match.
        if (i == lines.size() - 1) {
            // No line end after it: the write that a power cut stopped.
            m_warnings.append(
                QStringLiteral("%1: the last record was cut off while it was written; skipped").arg(path()));
            continue;
        }
        const std::optional<QJsonObject> record = recordOf(line);
        if (!record) {
            if (!damage)
                damage = Damage{lastNumber, numbered, int(i + 1), 0, start, start};
            ++damage->lines;
            damage->endByte = start + line.size();
            continue;
        }
        numbered = record->contains("n");
        // Records without a number count by their line instead.
        const qint64 number = numbered ? (*record)["n"].toInteger() : i + 1;
        // Reported before this record is applied, so that only commands taken earlier are marked.
        // A gap counts without any damaged line: when 10 follows 6, records 7 to 9 are missing.
        if (damage || (numbered && number != lastNumber + 1)) {
            reportDamage(damage.value_or(Damage{lastNumber, numbered, int(i + 1), 0, start, start}),
                         numbered ? std::optional(number) : std::nullopt);
            damage.reset();
        }
        // Set before apply(), so a record that is refused there does not show up as a gap as well.
        lastNumber = number;
        QString why;
        if (!apply(*record, &why))
            m_warnings.append(QStringLiteral("%1: record %2 %3; skipped").arg(path()).arg(number).arg(why));
    }
    // Damage that runs to the end has no good record after it to tell how many were lost.
    if (damage)
        reportDamage(*damage, std::nullopt);
}

// Says which records the damage took (by their numbers, when the records around
// it have them), and marks the commands taken before it: the end of any of them
// may have been among the records lost.
void CommandJournal::reportDamage(const Damage& damage, std::optional<qint64> nextNumber)
{
    QString which;
    bool several = true;
    // With 6 before and 10 after, the text is "records 7 to 9"; with 6 and 8 it is "record 7", and
    // several becomes false.
    if (nextNumber && *nextNumber > damage.lastNumber + 1) {
        which = recordsText(damage.lastNumber + 1, *nextNumber - 1);
        several = *nextNumber - 1 > damage.lastNumber + 1;
    } else if (nextNumber) {
        which = QStringLiteral("lines that are no records");
    } else if (damage.numbered) {
        which = QStringLiteral("the records from %1 on").arg(damage.lastNumber + 1);
    } else {
        // No numbers on either side to go by, so the lines are counted instead.
        which = recordsText(damage.firstLine, damage.firstLine + damage.lines - 1);
        several = damage.lines > 1;
    }
    const QString state =
        damage.lines == 0
            ? QStringLiteral("missing")
            : QStringLiteral("damaged (bytes %1 to %2)").arg(damage.firstByte).arg(damage.endByte - 1);
    m_warnings.append(QStringLiteral("%1: %2 %3 %4; skipped")
                          .arg(path(), which, several ? QStringLiteral("are") : QStringLiteral("is"), state));
    int marked = 0;
    for (auto& [seq, entry] : m_waiting) {
        // A command marked earlier, in this reading or before a restart, keeps its first mark and
        // is not counted again. If its "done" record still follows, apply() removes it, mark and
        // all.
        if (entry.damage.isEmpty()) {
            entry.damage = QStringLiteral("the journal was damaged after it was taken (%1 %2 %3)")
                               .arg(which, several ? QStringLiteral("are") : QStringLiteral("is"), state);
            ++marked;
        }
    }
    if (marked > 0)
        m_warnings.append(QStringLiteral("%1: %2 command(s) taken before the damage may have run and been "
                                         "answered already: they are answered as failed and not run again")
                              .arg(path())
                              .arg(marked));
}

// Records, by their first key, each with its number in the file ("n"):
//   {"take":SEQ,"sign":ID[,"request_id":R],"received":TIME,"payload":JSON[,"answer":JSON][,"damage":TEXT]}
//   {"done":SEQ[,"sign":ID,"request_id":R,"answer":JSON[,"digest":HEX]]}  SEQ 0: an answer alone
//   {"next":SEQ}                                                          the next sequence number
// False, with the reason, for a record whose sequence number cannot be one.
bool CommandJournal::apply(const QJsonObject& record, QString* why)
{
    // Nothing of it is kept in memory, so the next rewrite leaves it out.
    if (!record.contains("take") && !record.contains("done") && !record.contains("next"))
        return true; // of a kind this version does not know
    const char* key = record.contains("take") ? "take" : record.contains("done") ? "done" : "next";
    // A value that is no whole number becomes -1 and is refused by the range test below.
    const qint64 seq = record[QLatin1String(key)].toInteger(-1);
    const qint64 lowest = record.contains("done") ? 0 : 1;
    // "next" may equal the limit: that is what m_nextSeq becomes after the last usable number, and
    // take() then refuses. Below 2^53 a double, the usual form of a JSON number, holds every whole
    // number exactly.
    const qint64 highest = record.contains("next") ? kSeqLimit : kSeqLimit - 1;
    if (seq < lowest || seq > highest) {
        if (why)
            *why = QStringLiteral("holds the sequence number %1, which cannot advance")
                       .arg(record[QLatin1String(key)].toVariant().toString());
        return false;
    }
    const std::optional<QString> requestId =
        record["request_id"].isString() ? std::optional(record["request_id"].toString()) : std::nullopt;
    const int signId = record["sign"].toInt();
    const QByteArray answer = record["answer"].toString().toUtf8();
    if (record.contains("take")) {
        const QByteArray payload = record["payload"].toString().toUtf8();
        Entry& entry = m_waiting[seq] =
            Entry{seq,
                  signId,
                  requestId,
                  QDateTime::fromString(record["received"].toString(), Qt::ISODateWithMs),
                  payload,
                  answer,
                  RequestMemory::digestOf(payload),
                  record["damage"].toString()};
        if (requestId)
            m_memory.waiting(signId, *requestId, answer, entry.digest);
        // Never moves back: a rewritten file starts with, say, next 8 and then lists the waiting
        // command 3, which must leave m_nextSeq at 8, not 4.
        m_nextSeq = std::max(m_nextSeq, seq + 1);
    } else if (record.contains("done")) {
        QByteArray digest = record["digest"].toString().toLatin1();
        // A number that is not waiting is no error: it is 0 in a rewritten file, or the "take" was
        // lost to damage. The digest has to be fetched before the entry is erased.
        if (const auto taken = m_waiting.find(seq); taken != m_waiting.end()) {
            if (digest.isEmpty())
                digest = taken->second.digest;
            m_waiting.erase(taken);
        }
        if (requestId)
            m_memory.finished(signId, *requestId, answer, digest);
    } else if (record.contains("next")) {
        m_nextSeq = std::max(m_nextSeq, seq);
    }
    return true;
}

std::optional<qint64> CommandJournal::take(int signId, const std::optional<QString>& requestId,
                                           const QDateTime& received, const QByteArray& payload,
                                           const QByteArray& answer, QString* error)
{
    // Only apply() advances m_nextSeq, after the write, so a refused command uses up no number.
    const qint64 seq = m_nextSeq;
    if (seq >= kSeqLimit) {
        *error = QStringLiteral("%1 has used up its sequence numbers").arg(path());
        return std::nullopt;
    }
    // The digest is left empty because the record does not carry it; apply() works it out from the
    // payload.
    if (!append(takeRecord(Entry{seq, signId, requestId, received, payload, answer, {}, {}}), error))
        return std::nullopt;
    return seq;
}

bool CommandJournal::finish(qint64 seq, const QByteArray& answer, QString* error, Refused refused)
{
    const auto entry = m_waiting.find(seq);
    // Nothing is waiting under this number, so there is nothing to record and that counts as done.
    if (entry == m_waiting.end())
        return true;
    const Entry& taken = entry->second;
    const QJsonObject record = answerRecord(seq, taken.signId, taken.requestId, answer, taken.digest);
    if (append(record, error))
        return true;
    if (refused == Refused::Hold)
        m_held.push_back({seq, taken.signId, answer, record});
    return false;
}

// Changes memory only. The entry keeps the answer it was taken with, and that is what a rewrite
// puts in the file.
void CommandJournal::answerMeanwhile(qint64 seq, const QByteArray& answer)
{
    const auto entry = m_waiting.find(seq);
    if (entry != m_waiting.end() && entry->second.requestId)
        m_memory.waiting(entry->second.signId, *entry->second.requestId, answer, entry->second.digest);
}

bool CommandJournal::writeHeld(QString* error)
{
    // Stops at the first refusal and removes a record only once it is written, so the rest keep
    // their order for the next try.
    while (!m_held.empty()) {
        const Held& held = m_held.front();
        if (!write(held.record, error))
            return false;
        apply(held.record, nullptr);
        m_recorded.push_back({held.seq, held.signId, held.answer});
        m_held.pop_front();
    }
    return true;
}

// Written to the disk first (after any held record), then taken into memory,
// as when read at start-up.
bool CommandJournal::append(const QJsonObject& record, QString* error)
{
    if (!writeHeld(error) || !write(record, error))
        return false;
    apply(record, nullptr);
    return true;
}

bool CommandJournal::write(const QJsonObject& record, QString* error)
{
    // Success without a file: append() goes on to apply the record, and the observer is not told.
    if (m_dir.isEmpty())
        return true;
    QElapsedTimer took;
    took.start();
    // The time measured includes a rewrite, when one is due.
    const bool written = writeRecord(record, error);
    if (m_writeObserver)
        m_writeObserver(double(took.nsecsElapsed()) / 1e9, written);
    return written;
}

// The record is a copy: a held one stays without "n" and gets the number that fits when it is
// tried again.
bool CommandJournal::writeRecord(QJsonObject record, QString* error)
{
    // A rewrite here does not contain this record yet, since memory changes only after the write;
    // it is appended next.
    if ((m_fd < 0 || m_damaged || m_appended >= m_rewriteAfter) && !rewrite(error))
        return false;
    record["n"] = m_records + 1;
    if (!DurableFile::writeAll(m_fd, recordLine(record)) || ::fdatasync(m_fd) != 0) {
        *error = QStringLiteral("cannot write %1: %2").arg(path(), systemError());
        // Part of the line may be in the file. The counters stay as they were, and the next write
        // replaces the file from memory before it adds anything.
        m_damaged = true;
        return false;
    }
    ++m_records;
    ++m_appended;
    return true;
}

// The whole state as records numbered from 1: one "next", two answers and one waiting command make
// 4, so the next append is 5. A command whose end is held is still waiting and is written as such.
QByteArray CommandJournal::snapshot(qint64* records) const
{
    qint64 n = 0;
    auto line = [&n](QJsonObject record) {
        record["n"] = ++n;
        return recordLine(record);
    };
    // Finished commands are written under seq 0, so without this record their numbers could be
    // given out again after a restart.
    QByteArray content = line(QJsonObject{{"next", m_nextSeq}});
    for (const RequestMemory::Finished& done : m_memory.finishedAnswers())
        content += line(answerRecord(0, done.signId, done.requestId, done.answer, done.digest));
    for (const auto& [seq, entry] : m_waiting)
        content += line(takeRecord(entry));
    *records = n;
    return content;
}

// The journal from what is in memory, into a new file that then takes the old
// one's place: a power cut leaves either the old file or the new one.
bool CommandJournal::rewrite(QString* error)
{
    const QString fresh = path() + QStringLiteral(".new");
    const QByteArray freshName = QFile::encodeName(fresh);
    const int fd = ::open(freshName.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    qint64 records = 0;
    // Synced before the rename, so the journal's name never points to content that has not reached
    // the disk.
    const bool written = fd >= 0 && DurableFile::writeAll(fd, snapshot(&records)) && ::fdatasync(fd) == 0;
    // Kept now, because close() and unlink() below may change errno.
    const QString why = systemError();
    if (fd >= 0)
        ::close(fd);
    if (!written) // a full disk gets back what the new file took
        ::unlink(freshName.constData());
    if (!written || ::rename(freshName.constData(), QFile::encodeName(path()).constData()) != 0
        || !DurableFile::syncDirectory(m_dir)) {
        *error = QStringLiteral("cannot write %1: %2")
                     .arg(written ? path() : fresh, written ? systemError() : why);
        // The rename may have worked and only the directory sync failed; m_fd then still refers to
        // the replaced file. The flag keeps later records from being appended there.
        m_damaged = true;
        return false;
    }
    // This descriptor belongs to the file just replaced; what is written to it would not be in the
    // journal.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = ::open(QFile::encodeName(path()).constData(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (m_fd < 0) {
        *error = QStringLiteral("cannot open %1: %2").arg(path(), systemError());
        m_damaged = true;
        return false;
    }
    m_records = records;
    m_appended = 0;
    m_damaged = false;
    return true;
}

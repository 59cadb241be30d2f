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

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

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

QByteArray recordLine(const QJsonObject& record)
{
    const QByteArray json = QJsonDocument(record).toJson(QJsonDocument::Compact);
    return QByteArray::number(crc32(json), 16).rightJustified(8, '0') + ' ' + json + '\n';
}

// The record of one line, or nothing when the line is damaged.
std::optional<QJsonObject> recordOf(const QByteArray& line)
{
    if (line.size() < 10 || line[8] != ' ')
        return std::nullopt;
    bool ok = false;
    const quint32 sum = line.left(8).toUInt(&ok, 16);
    const QByteArray json = line.mid(9);
    if (!ok || sum != crc32(json))
        return std::nullopt;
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
    if (entry.requestId)
        record["request_id"] = *entry.requestId;
    if (!entry.answer.isEmpty())
        record["answer"] = QString::fromUtf8(entry.answer);
    return record;
}

QJsonObject answerRecord(qint64 seq, int signId, const std::optional<QString>& requestId,
                         const QByteArray& answer)
{
    QJsonObject record{{"done", seq}};
    if (requestId) {
        record["sign"] = signId;
        record["request_id"] = *requestId;
        record["answer"] = QString::fromUtf8(answer);
    }
    return record;
}

} // namespace

CommandJournal::~CommandJournal()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_lockFd >= 0)
        ::close(m_lockFd);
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
    const QByteArray lockPath = QFile::encodeName(QDir(m_dir).filePath(kLockName));
    m_lockFd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_lockFd < 0) {
        *error = QStringLiteral("cannot open %1: %2").arg(QFile::decodeName(lockPath), systemError());
        return false;
    }
    if (::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
        *error = QStringLiteral("another zarnd keeps its journal in %1").arg(m_dir);
        return false;
    }
    QFile file(path());
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1: %2").arg(path(), file.errorString());
            return false;
        }
        read(file.readAll());
    }
    return rewrite(error);
}

void CommandJournal::read(const QByteArray& content)
{
    const QList<QByteArray> lines = content.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const bool last = i == lines.size() - 1;
        if (lines[i].isEmpty())
            continue;
        if (last) {
            m_warnings.append(
                QStringLiteral("%1: the last record was cut off while it was written; skipped").arg(path()));
            continue;
        }
        const std::optional<QJsonObject> record = recordOf(lines[i]);
        if (!record) {
            m_warnings.append(QStringLiteral("%1: record %2 is damaged; skipped").arg(path()).arg(i + 1));
            continue;
        }
        apply(*record);
    }
}

// Records, by their first key:
//   {"take":SEQ,"sign":ID[,"request_id":R],"received":TIME,"payload":JSON[,"answer":JSON]}
//   {"done":SEQ[,"sign":ID,"request_id":R,"answer":JSON]}  SEQ 0: an answer alone
//   {"next":SEQ}                                            the next sequence number
void CommandJournal::apply(const QJsonObject& record)
{
    const std::optional<QString> requestId =
        record["request_id"].isString() ? std::optional(record["request_id"].toString()) : std::nullopt;
    const int signId = record["sign"].toInt();
    const QByteArray answer = record["answer"].toString().toUtf8();
    if (record.contains("take")) {
        const qint64 seq = record["take"].toInteger();
        m_waiting[seq] = Entry{seq,
                               signId,
                               requestId,
                               QDateTime::fromString(record["received"].toString(), Qt::ISODateWithMs),
                               record["payload"].toString().toUtf8(),
                               answer};
        if (requestId)
            m_memory.waiting(signId, *requestId, answer);
        m_nextSeq = std::max(m_nextSeq, seq + 1);
    } else if (record.contains("done")) {
        m_waiting.erase(record["done"].toInteger());
        if (requestId)
            m_memory.finished(signId, *requestId, answer);
    } else if (record.contains("next")) {
        m_nextSeq = std::max(m_nextSeq, record["next"].toInteger());
    }
}

std::optional<qint64> CommandJournal::take(int signId, const std::optional<QString>& requestId,
                                           const QDateTime& received, const QByteArray& payload,
                                           const QByteArray& answer, QString* error)
{
    const qint64 seq = m_nextSeq;
    if (!append(takeRecord(Entry{seq, signId, requestId, received, payload, answer}), error))
        return std::nullopt;
    return seq;
}

bool CommandJournal::finish(qint64 seq, const QByteArray& answer, QString* error)
{
    const auto entry = m_waiting.find(seq);
    if (entry == m_waiting.end())
        return true;
    const QJsonObject record = answerRecord(seq, entry->second.signId, entry->second.requestId, answer);
    if (append(record, error))
        return true;
    apply(record);
    return false;
}

// Written to the disk first, then taken into memory, as when read at start-up.
bool CommandJournal::append(const QJsonObject& record, QString* error)
{
    if (!m_dir.isEmpty()) {
        QElapsedTimer took;
        took.start();
        const bool written = writeRecord(record, error);
        if (m_writeObserver)
            m_writeObserver(double(took.nsecsElapsed()) / 1e9, written);
        if (!written)
            return false;
    }
    apply(record);
    return true;
}

bool CommandJournal::writeRecord(const QJsonObject& record, QString* error)
{
    if ((m_fd < 0 || m_damaged || m_appended >= m_rewriteAfter) && !rewrite(error))
        return false;
    if (!DurableFile::writeAll(m_fd, recordLine(record)) || ::fdatasync(m_fd) != 0) {
        *error = QStringLiteral("cannot write %1: %2").arg(path(), systemError());
        m_damaged = true;
        return false;
    }
    ++m_appended;
    return true;
}

QByteArray CommandJournal::snapshot() const
{
    QByteArray content = recordLine(QJsonObject{{"next", m_nextSeq}});
    for (const RequestMemory::Finished& done : m_memory.finishedAnswers())
        content += recordLine(answerRecord(0, done.signId, done.requestId, done.answer));
    for (const auto& [seq, entry] : m_waiting)
        content += recordLine(takeRecord(entry));
    return content;
}

// The journal from what is in memory, into a new file that then takes the old
// one's place: a power cut leaves either the old file or the new one.
bool CommandJournal::rewrite(QString* error)
{
    const QString fresh = path() + QStringLiteral(".new");
    const QByteArray freshName = QFile::encodeName(fresh);
    const int fd = ::open(freshName.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    const bool written = fd >= 0 && DurableFile::writeAll(fd, snapshot()) && ::fdatasync(fd) == 0;
    const QString why = systemError();
    if (fd >= 0)
        ::close(fd);
    if (!written || ::rename(freshName.constData(), QFile::encodeName(path()).constData()) != 0
        || !DurableFile::syncDirectory(m_dir)) {
        *error = QStringLiteral("cannot write %1: %2")
                     .arg(written ? path() : fresh, written ? systemError() : why);
        m_damaged = true;
        return false;
    }
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = ::open(QFile::encodeName(path()).constData(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (m_fd < 0) {
        *error = QStringLiteral("cannot open %1: %2").arg(path(), systemError());
        m_damaged = true;
        return false;
    }
    m_appended = 0;
    m_damaged = false;
    return true;
}

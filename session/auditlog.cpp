#include "auditlog.h"

#include "auditchain.h"
#include "textescape.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr QChar kSeparator = u'\t';
constexpr int kFieldCount = 8;
// With the name of a price set.
constexpr int kFieldCountWithSet = 9;
// With the set (empty for none), who asked and the chain field.
constexpr int kFieldCountChained = 11;
// How far back from the end the last line is looked for; a line of ours is far shorter.
constexpr qint64 kTailWindow = 64 * 1024;
// Tries at taking the lock of the file that is the log at that moment.
constexpr int kOpenAttempts = 10;

QString timeText(const QDateTime& time)
{
    // The offset written out, so a line read in another zone still says when.
    return time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

QString rotatedPath(const QString& path, int n)
{
    return n == 0 ? path : path + u'.' + QString::number(n);
}

} // namespace

AuditLog::AuditLog(QString path) : m_path(std::move(path)), m_now([] { return QDateTime::currentDateTime(); })
{ }

QString AuditLog::defaultPath()
{
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty())
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/balo/zarn.log");
}

namespace {

// The fields before the chain field: the eight of every line, then the set and who asked.
QStringList leadingFields(const AuditEntry& e)
{
    // Every field but the time and the ID may hold outside text (a device path
    // given on the command line, a cause from the system, the bytes on the
    // line): escaped, no field can start a line or a field of its own.
    return {timeText(e.time),
            TextEscape::text(e.program),
            TextEscape::text(e.port),
            TextEscape::text(e.device),
            QStringLiteral("%1").arg(e.signId, 2, 10, QLatin1Char('0')),
            TextEscape::text(e.job),
            TextEscape::text(e.outcome),
            TextEscape::bytes(e.message)};
}

// Everything the chain field covers: the line up to and with the tab before it.
QByteArray chainedPart(const AuditEntry& e)
{
    QStringList fields = leadingFields(e);
    fields << TextEscape::text(e.setName) << TextEscape::text(e.by);
    return (fields.join(kSeparator) + kSeparator).toUtf8();
}

} // namespace

QString AuditLog::formatLine(const AuditEntry& e)
{
    if (!e.chain.isEmpty())
        return QString::fromUtf8(chainedPart(e)) + e.chain;
    QStringList fields = leadingFields(e);
    if (!e.setName.isEmpty())
        fields << TextEscape::text(e.setName);
    return fields.join(kSeparator);
}

std::optional<AuditEntry> AuditLog::parseLine(const QString& line)
{
    const QStringList fields = line.split(kSeparator);
    if (fields.size() != kFieldCount && fields.size() != kFieldCountWithSet
        && fields.size() != kFieldCountChained)
        return std::nullopt;
    AuditEntry e;
    e.time = QDateTime::fromString(fields[0], Qt::ISODateWithMs);
    bool idOk = false;
    e.signId = fields[4].toInt(&idOk);
    if (!e.time.isValid() || !idOk)
        return std::nullopt;
    e.program = TextEscape::unescaped(fields[1]);
    e.port = TextEscape::unescaped(fields[2]);
    e.device = TextEscape::unescaped(fields[3]);
    e.job = TextEscape::unescaped(fields[5]);
    e.outcome = TextEscape::unescaped(fields[6]);
    e.message = TextEscape::unescaped(fields[7]).toLatin1();
    if (fields.size() >= kFieldCountWithSet)
        e.setName = TextEscape::unescaped(fields[8]);
    if (fields.size() == kFieldCountChained) {
        e.by = TextEscape::unescaped(fields[9]);
        e.chain = fields[10];
    }
    return e;
}

// What the next line follows: the chain field of the log's last line (none
// when that line has none), and whether the log ends with a whole line.
struct AuditLog::Tail {
    QByteArray chain;
    bool endsLine = true;
};

bool AuditLog::append(AuditEntry entry)
{
    if (!entry.time.isValid())
        entry.time = m_now();
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    const int fd = openForAppend();
    if (fd < 0) {
        m_head.clear();
        return false;
    }
    const Tail tail = tailOf(fd);
    const QByteArray chained = chainedPart(entry);
    const QByteArray chain = AuditChain::link(tail.chain, chained);
    // A line cut short (a writer that died in the middle) is ended first, so
    // that this one stays a line of its own.
    const QByteArray line = (tail.endsLine ? QByteArray() : QByteArray("\n")) + chained + chain + '\n';
    // One write at the end of the file (append mode), under the lock: lines of
    // ZARN, zarnctl and zarnd written at the same time do not mix.
    const bool written = ::write(fd, line.constData(), size_t(line.size())) == line.size();
    const int error = errno;
    struct stat after { };
    if (written && ::fstat(fd, &after) == 0)
        m_written = {after.st_dev, after.st_ino, qint64(after.st_size), chain};
    else
        m_written = {};
    ::close(fd); // gives back the lock
    m_head = written ? QString::fromLatin1(chain) : QString();
    if (!written)
        reportFailure(QString::fromLocal8Bit(std::strerror(error)));
    return written;
}

// Opens the log for appending and holds its lock (flock on the log itself), on
// the file that is the log now: a writer that waited while another one rotated
// holds the lock of the old file, which is now zarn.log.1, and tries again. A
// full log is rotated under the lock, so two writers never rotate twice for one
// full file. -1 after reporting the failure.
int AuditLog::openForAppend()
{
    const QByteArray path = QFile::encodeName(m_path);
    for (int attempt = 1;; ++attempt) {
        const int fd = ::open(path.constData(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            reportFailure(QString::fromLocal8Bit(std::strerror(errno)));
            return -1;
        }
        int locked = 0;
        do
            locked = ::flock(fd, LOCK_EX);
        while (locked != 0 && errno == EINTR);
        struct stat opened { };
        struct stat named { };
        if (locked != 0 || ::fstat(fd, &opened) != 0) {
            reportFailure(QString::fromLocal8Bit(std::strerror(errno)));
            ::close(fd);
            return -1;
        }
        const bool current = ::stat(path.constData(), &named) == 0 && named.st_dev == opened.st_dev
                             && named.st_ino == opened.st_ino;
        // A log that cannot be rotated (a folder that takes no renames) or that
        // keeps being replaced still gets the line: better too long than lost.
        if ((current && opened.st_size < kRotateBytes) || attempt == kOpenAttempts)
            return fd;
        if (current && !rotate())
            return fd;
        ::close(fd);
    }
}

bool AuditLog::rotate() const
{
    QFile::remove(rotatedPath(m_path, kKeptFiles));
    for (int n = kKeptFiles - 1; n > 0; --n)
        QFile::rename(rotatedPath(m_path, n), rotatedPath(m_path, n + 1));
    return QFile::rename(m_path, rotatedPath(m_path, 1));
}

namespace {

// The last line of the file open at fd (size bytes), without its line end.
std::optional<QByteArray> lastLine(int fd, qint64 size, bool* endsLine)
{
    const qint64 window = std::min(size, kTailWindow);
    QByteArray bytes(window, Qt::Uninitialized);
    if (window == 0 || ::pread(fd, bytes.data(), size_t(window), off_t(size - window)) != window)
        return std::nullopt;
    *endsLine = bytes.endsWith('\n');
    if (*endsLine)
        bytes.chop(1);
    const qsizetype start = bytes.lastIndexOf('\n');
    if (start < 0 && window < size)
        return std::nullopt; // longer than any line of ours
    return bytes.mid(start + 1);
}

} // namespace

AuditLog::Tail AuditLog::tailOf(int fd) const
{
    Tail tail;
    struct stat file { };
    if (::fstat(fd, &file) != 0)
        return tail;
    if (file.st_dev == m_written.device && file.st_ino == m_written.inode && file.st_size == m_written.size) {
        tail.chain = m_written.chain;
        return tail;
    }
    std::optional<QByteArray> line;
    if (file.st_size > 0) {
        line = lastLine(fd, file.st_size, &tail.endsLine);
    } else {
        // Just rotated: the chain runs on from the last line of the file before.
        const int before =
            ::open(QFile::encodeName(rotatedPath(m_path, 1)).constData(), O_RDONLY | O_CLOEXEC);
        struct stat old { };
        bool ignored = true;
        if (before >= 0 && ::fstat(before, &old) == 0)
            line = lastLine(before, old.st_size, &ignored);
        if (before >= 0)
            ::close(before);
    }
    if (line)
        tail.chain = AuditChain::fieldOf(*line).value_or(QByteArray());
    return tail;
}

void AuditLog::reportFailure(const QString& why)
{
    if (m_failureReported)
        return;
    m_failureReported = true;
    if (m_onFailure)
        m_onFailure(QStringLiteral("audit log %1 cannot be written: %2").arg(m_path, why));
}

QStringList AuditLog::files(const QString& path)
{
    QStringList files;
    for (int n = kKeptFiles; n >= 0; --n) {
        if (QFileInfo::exists(rotatedPath(path, n)))
            files << rotatedPath(path, n);
    }
    return files;
}

QList<AuditEntry> AuditLog::read(const QString& path, const QDateTime& since, std::optional<int> signId)
{
    QList<AuditEntry> entries;
    for (const QString& name : files(path)) {
        QFile file(name);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        while (!file.atEnd()) {
            QString line = QString::fromUtf8(file.readLine());
            if (line.endsWith(u'\n'))
                line.chop(1);
            const std::optional<AuditEntry> entry = parseLine(line);
            if (!entry || (since.isValid() && entry->time < since) || (signId && entry->signId != *signId))
                continue;
            entries << *entry;
        }
    }
    return entries;
}

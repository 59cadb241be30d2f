#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <sys/types.h>
#include <optional>

// One message on the line, as the audit log records it.
struct AuditEntry {
    QDateTime time;  // filled by AuditLog::append when invalid
    QString program; // "ZARN", "zarnctl", "zarnd"
    QString port;    // "COM1", or the device path when named by path
    QString device;  // the device path the port resolved to
    int signId = 0;
    QString job;        // "fetch", "send", "dim", "formats", "selftest"
    QByteArray message; // the bytes written
    QString outcome;    // "written", "failed: <cause>", "reply received", "reply refused: <why>", "timed out"
    QString setName;    // the price set the message belongs to; empty for none
    QString by;    // who asked for it ("by" of a command; the user zarnctl runs as); empty when not known
    QString chain; // the line's chain field (AuditChain); empty for a line from before the chain
};

// The audit log of every message written to a sign line:
// ${XDG_STATE_HOME:-$HOME/.local/state}/balo/zarn.log, one line per message,
// tab-separated (balo-audit(5)): time (ISO 8601 with zone), program, port,
// device, Sign ID (two digits), job, outcome, message text, the price set's
// name (empty for none), who asked (empty when not known) and the chain field
// (AuditChain), which makes any later change show. Lines written before the
// chain have the first eight fields, and the set's name as a ninth for a
// message of a price set; they are still read. Every field but the time and the ID goes
// through TextEscape (text(), and bytes() for the message): tabs, line breaks,
// backslashes, control characters and other non-printing characters appear as
// \t \n \\ \xNN \u{XXXX}, so no outside text can forge a line or a field.
// Each line is written in one call as it comes.
// At 1 MiB the file is rotated to zarn.log.1 .. zarn.log.5 (the oldest dropped).
// Writers (ZARN, zarnctl, zarnd, several at once) take an flock on the log for
// each line and rotate under it, so a full log is rotated once and no kept file is lost.
// A failure to write never stops a job: append() reports it once through the
// failure handler and goes on trying quietly.
class AuditLog {
public:
    static constexpr qint64 kRotateBytes = 1024 * 1024;
    static constexpr int kKeptFiles = 5;

    explicit AuditLog(QString path = defaultPath());

    static QString defaultPath();
    QString path() const { return m_path; }

    // The time source of entries without a time; the wall clock unless replaced.
    void setClock(std::function<QDateTime()> now) { m_now = std::move(now); }
    // Called once, on the first failure, with a one-line text.
    void setFailureHandler(std::function<void(const QString&)> handler) { m_onFailure = std::move(handler); }

    // Appends the entry as a line that follows the last line of the log (of
    // zarn.log.1 when the log has just been rotated).
    bool append(AuditEntry entry);
    // The chain field of the line append() wrote last: the log's head as this
    // writer left it. Empty before the first line or after a failure.
    QString head() const { return m_head; }

    // The line as the log holds it: with its chain field (entry.chain), or when
    // it has none, the eight or nine fields of a line from before the chain.
    static QString formatLine(const AuditEntry& entry);
    static std::optional<AuditEntry> parseLine(const QString& line);

    // The log at path and its rotated files that exist, oldest first.
    static QStringList files(const QString& path);
    // Entries of the log and its rotated files, oldest first, at or after since
    // (when valid), for signId (when given).
    static QList<AuditEntry> read(const QString& path, const QDateTime& since = {},
                                  std::optional<int> signId = std::nullopt);

private:
    struct Tail;
    int openForAppend();
    bool rotate() const;
    Tail tailOf(int fd) const;
    void reportFailure(const QString& why);

    QString m_path;
    QString m_head;
    // Where this writer's last line ended: while the log still ends there, the
    // chain follows on from it without reading the file.
    struct Written {
        dev_t device = 0;
        ino_t inode = 0;
        qint64 size = -1;
        QByteArray chain;
    } m_written;
    std::function<QDateTime()> m_now;
    std::function<void(const QString&)> m_onFailure;
    bool m_failureReported = false;
};

#include "auditlog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

constexpr QChar kSeparator = u'\t';
constexpr int kFieldCount = 8;

QString timeText(const QDateTime& time)
{
    // The offset written out, so a line read in another zone still says when.
    return time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

// Latin-1 text with the bytes that would break a line or a field escaped.
QString escaped(const QByteArray& bytes)
{
    QString text;
    for (char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        if (c == '\\')
            text += QStringLiteral("\\\\");
        else if (c == '\t')
            text += QStringLiteral("\\t");
        else if (c == '\n')
            text += QStringLiteral("\\n");
        else if (c < 0x20 || c == 0x7F)
            text += QStringLiteral("\\x%1").arg(c, 2, 16, QLatin1Char('0'));
        else
            text += QChar(c);
    }
    return text;
}

QByteArray unescaped(const QString& text)
{
    QByteArray bytes;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c != u'\\' || i + 1 >= text.size()) {
            bytes += char(c.unicode());
            continue;
        }
        const QChar next = text[++i];
        if (next == u't')
            bytes += '\t';
        else if (next == u'n')
            bytes += '\n';
        else if (next == u'x' && i + 2 < text.size()) {
            bytes += char(text.mid(i + 1, 2).toInt(nullptr, 16));
            i += 2;
        } else
            bytes += char(next.unicode());
    }
    return bytes;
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

QString AuditLog::formatLine(const AuditEntry& e)
{
    const QStringList fields = {timeText(e.time),
                                e.program,
                                e.port,
                                e.device,
                                QStringLiteral("%1").arg(e.signId, 2, 10, QLatin1Char('0')),
                                e.job,
                                escaped(e.outcome.toUtf8()),
                                escaped(e.message)};
    return fields.join(kSeparator);
}

std::optional<AuditEntry> AuditLog::parseLine(const QString& line)
{
    const QStringList fields = line.split(kSeparator);
    if (fields.size() != kFieldCount)
        return std::nullopt;
    AuditEntry e;
    e.time = QDateTime::fromString(fields[0], Qt::ISODateWithMs);
    bool idOk = false;
    e.signId = fields[4].toInt(&idOk);
    if (!e.time.isValid() || !idOk)
        return std::nullopt;
    e.program = fields[1];
    e.port = fields[2];
    e.device = fields[3];
    e.job = fields[5];
    e.outcome = QString::fromUtf8(unescaped(fields[6]));
    e.message = unescaped(fields[7]);
    return e;
}

bool AuditLog::append(AuditEntry entry)
{
    if (!entry.time.isValid())
        entry.time = m_now();
    const QByteArray line = formatLine(entry).toUtf8() + '\n';
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    rotateIfFull();
    QFile file(m_path);
    // Append mode writes each line in one call at the end of the file, so lines
    // of ZARN and zarnctl written at the same time do not mix.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        reportFailure(file.errorString());
        return false;
    }
    if (file.write(line) != line.size() || !file.flush()) {
        reportFailure(file.errorString());
        return false;
    }
    return true;
}

void AuditLog::rotateIfFull()
{
    if (QFileInfo(m_path).size() < kRotateBytes)
        return;
    QFile::remove(rotatedPath(m_path, kKeptFiles));
    for (int n = kKeptFiles - 1; n >= 0; --n)
        QFile::rename(rotatedPath(m_path, n), rotatedPath(m_path, n + 1));
}

void AuditLog::reportFailure(const QString& why)
{
    if (m_failureReported)
        return;
    m_failureReported = true;
    if (m_onFailure)
        m_onFailure(QStringLiteral("audit log %1 cannot be written: %2").arg(m_path, why));
}

QList<AuditEntry> AuditLog::read(const QString& path, const QDateTime& since, std::optional<int> signId)
{
    QList<AuditEntry> entries;
    for (int n = kKeptFiles; n >= 0; --n) {
        QFile file(rotatedPath(path, n));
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

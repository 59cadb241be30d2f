/*
 * Verifies an audit log in which a chained line ends in a SHA-256 over the previous chain field
 * and its own text. check() hands the files, which must come oldest first, to one Walk, which
 * carries the last chain field from file to file and fills the Report. An unreadable file or a
 * broken line ends the walk, and the Report keeps what was counted until then.
 */
#include "auditchain.h"

#include <QCryptographicHash>
#include <QFile>

namespace {

constexpr char kSeparator = '\t';
constexpr int kChainedFields = 11;

bool isLegacy(qsizetype fields)
{
    // Lines of these widths have no chain field and are accepted only ahead of the first chained
    // line.
    return fields == 8 || fields == 9;
}

QByteArray timeField(const QByteArray& line)
{
    return line.left(line.indexOf(kSeparator));
}

// Reads one file of the log into the report; false when the walk must stop.
class Walk {
public:
    Walk(AuditChain::Report& report, const QByteArray& head) : m_report(report), m_head(head) { }

    bool file(const QString& path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            m_report.error = QStringLiteral("%1: cannot be read: %2").arg(path, file.errorString());
            return false;
        }
        qint64 number = 0;
        while (!file.atEnd()) {
            // readLine() keeps the newline, which the hash does not cover. An empty line counts as
            // one field and breaks the walk.
            QByteArray line = file.readLine();
            if (line.endsWith('\n'))
                line.chop(1);
            if (!this->line(line, {path, ++number}))
                return false;
        }
        return true;
    }

private:
    bool line(const QByteArray& line, const AuditChain::Place& place)
    {
        const std::optional<QByteArray> field = AuditChain::fieldOf(line);
        if (!field) {
            if (m_previous || !isLegacy(line.count(kSeparator) + 1))
                return breaks(
                    place, m_previous ? QStringLiteral("it has no chain field, though the lines before it do")
                                      : QStringLiteral("it is not a line of an audit log"));
            if (m_report.beforeChain++ == 0)
                m_report.firstBefore = place;
            m_report.lastBefore = place;
            return true;
        }
        // Keeps the tab before the chain field, so whatever writes the log must hash that tab too.
        const QByteArray hashed = line.left(line.size() - field->size());
        if (m_previous) {
            if (AuditChain::link(*m_previous, hashed) != *field)
                return breaks(place,
                              QStringLiteral("its chain field does not match it and the line before: one "
                                             "of the two was changed, or lines were taken out or put in "
                                             "between them"));
        } else if (AuditChain::link({}, hashed) != *field) {
            // The first chained line: the start of the chain, or the first line
            // kept after older files were rotated away.
            if (m_report.beforeChain > 0)
                return breaks(place,
                              QStringLiteral("it starts the chain, but its chain field does not match it"));
            // With no earlier field to hash against, this one is taken as it stands; checking
            // starts at the next line.
            m_report.followsDropped = true;
        }
        if (m_report.chained++ == 0)
            m_report.firstTime = QString::fromUtf8(timeField(line));
        m_report.lastTime = QString::fromUtf8(timeField(line));
        m_report.head = *field;
        // The first match fixes headAt and is not counted itself: a head found on the third of
        // five chained lines leaves afterHead at 2.
        if (m_report.headAt)
            ++m_report.afterHead;
        else if (!m_head.isEmpty() && *field == m_head)
            m_report.headAt = place;
        m_previous = *field;
        return true;
    }

    bool breaks(const AuditChain::Place& place, const QString& why)
    {
        m_report.broken = place;
        m_report.why = why;
        return false;
    }

    AuditChain::Report& m_report;
    QByteArray m_head;
    std::optional<QByteArray> m_previous; // the last chain field seen
};

} // namespace

QByteArray AuditChain::link(const QByteArray& previous, const QByteArray& line)
{
    // The previous link goes in as its 64 hex characters, not as raw digest bytes; an empty one
    // starts a chain.
    return QCryptographicHash::hash(previous + line, QCryptographicHash::Sha256).toHex();
}

std::optional<QByteArray> AuditChain::fieldOf(const QByteArray& line)
{
    if (line.count(kSeparator) + 1 != kChainedFields)
        return std::nullopt;
    return line.mid(line.lastIndexOf(kSeparator) + 1);
}

QString AuditChain::Place::text() const
{
    return QStringLiteral("%1 line %2").arg(file).arg(line);
}

AuditChain::Report AuditChain::check(const QStringList& files, const QByteArray& head)
{
    Report report;
    // toHex() writes lower case, so a head given in capitals must be lowered to match.
    Walk walk(report, head.toLower());
    for (const QString& file : files) {
        if (!walk.file(file))
            break;
    }
    return report;
}

/*
 * Reads the guards afresh at each load and remembers between loads whether the file ever existed,
 * so a vanished file gives unusable guards, not empty ones.
 */
#include "guardfile.h"

#include <QFileInfo>

GuardFile::GuardFile(QString path, Logger log)
    : m_path(std::move(path)), m_log(std::move(log)), m_seen(QFileInfo::exists(m_path))
{ }

Guards GuardFile::load()
{
    if (m_path.isEmpty())
        return Guards();
    const bool there = QFileInfo::exists(m_path);
    if (there && m_gone)
        m_log(QStringLiteral("guards: %1 is back").arg(m_path));
    if (!there && m_seen && !m_gone)
        m_log(QStringLiteral("guards: %1 was there and is gone: every send is refused until it is back")
                  .arg(m_path));
    // Updated after the log checks, which need the previous state to report each change once.
    m_gone = !there && m_seen;
    m_seen = m_seen || there;
    if (m_gone)
        return Guards::unusable(m_path, QStringLiteral("was there and is gone; put it back"));
    return Guards::load(m_path);
}

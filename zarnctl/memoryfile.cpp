#include "memoryfile.h"

namespace {

// The jobs whose outcome shows or gives a sign something the memory keeps.
bool teaches(SignJob job)
{
    return job == SignJob::sjUploadSystemData || job == SignJob::sjSendValues
           || job == SignJob::sjDownloadFormats;
}

} // namespace

MemoryFile::MemoryFile(const Output& output, QString path, bool readOnly)
    : m_output(output), m_path(std::move(path)), m_readOnly(readOnly)
{
    SignMemory::Loaded loaded = SignMemory::load(m_path);
    if (!loaded.warning.isEmpty()) {
        m_output.failure(loaded.warning);
        m_refused = true;
    }
    m_memory = std::move(loaded.memory);
}

void MemoryFile::remember(const QString& line, const JobRequest& request, const JobOutcome& outcome)
{
    if (!teaches(request.job))
        return;
    const QDateTime now = QDateTime::currentDateTime();
    m_memory.remember(line, request, outcome, now);
    m_learned << Learned{line, request, outcome, now};
}

void MemoryFile::save() const
{
    if (m_learned.isEmpty() || m_refused || m_readOnly)
        return;
    // Another zarnctl on another line may have saved since this run loaded the
    // file: what this run learned goes on top of the file as it is now.
    SignMemory::Loaded current = SignMemory::load(m_path);
    if (!current.warning.isEmpty())
        return m_output.failure(QStringLiteral("the sign memory was not saved: %1").arg(current.warning));
    for (const Learned& learned : m_learned)
        current.memory.remember(learned.line, learned.request, learned.outcome, learned.time);
    QString error;
    if (!current.memory.save(m_path, &error))
        m_output.failure(QStringLiteral("the sign memory was not saved: %1").arg(error));
}

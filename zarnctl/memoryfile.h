#pragma once

#include "output.h"
#include "signmemory.h"
#include "signsession.h"

#include <QDateTime>
#include <QList>
#include <QString>

// The user's sign memory for one run (SignMemory::defaultPath()): loaded before
// planning, every finished job taken in, saved once at the end.
//
// A file that was refused (not JSON, not a sign memory) is named once on
// standard error and left alone: the run fits to ZARN.INI's masks and does not
// overwrite it. A save that fails is named on standard error and changes no
// exit status, as the jobs themselves went out.
class MemoryFile {
public:
    // readOnly: another program's memory (a gateway's), which keeps its own;
    // save() leaves it as it is.
    MemoryFile(const Output& output, QString path = SignMemory::defaultPath(), bool readOnly = false);

    const SignMemory& memory() const { return m_memory; }
    void remember(const QString& line, const JobRequest& request, const JobOutcome& outcome);
    // Writes what this run learned, when it learned anything.
    void save() const;

private:
    struct Learned {
        QString line;
        JobRequest request;
        JobOutcome outcome;
        QDateTime time;
    };

    const Output& m_output;
    QString m_path;
    SignMemory m_memory;
    bool m_refused = false;
    bool m_readOnly = false;
    QList<Learned> m_learned;
};

#pragma once

#include <QString>
#include <QStringList>

// Starts the family's programs by bare name as independent processes: nothing
// is passed to them, nothing waits for them, and a program that cannot be found
// or started is silently left alone.
class ProgramStarter {
public:
    // Looks a name up in ownDir first, then in pathDirs.
    ProgramStarter(QString ownDir, QStringList pathDirs);

    // The launcher's own directory, then the directories of PATH.
    static ProgramStarter forThisProgram();

    // The entries of a PATH value, keeping only absolute directories: empty and
    // relative entries mean the current directory.
    static QStringList pathDirsOf(const QString& pathVariable);

    // The executable file for name: in the own directory the exact name, then
    // the lower-case name; only then in the PATH directories, again the exact
    // name in any of them before the lower-case name. Directories and files
    // without execute permission do not count. Empty when nothing is found.
    QString locate(const QString& name) const;

    // Starts the program detached; false when it was not found or did not start.
    bool start(const QString& name) const;

    const QString& ownDir() const { return m_ownDir; }

private:
    QString m_ownDir;
    QStringList m_pathDirs;
};

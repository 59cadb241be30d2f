#pragma once

#include <QString>
#include <QStringList>

// Starts the family's programs by bare name as independent processes: nothing
// is passed to them, nothing waits for them, and a program that cannot be found
// or started is silently left alone.
class ProgramStarter {
public:
    // Looks a name up in these directories, in order.
    explicit ProgramStarter(QStringList searchDirs);

    // The launcher's own directory, then the directories of PATH.
    static ProgramStarter forThisProgram();

    // ownDir followed by the entries of a PATH value, keeping only absolute
    // directories: empty and relative entries mean the current directory.
    static QStringList searchDirsOf(const QString& ownDir, const QString& pathVariable);

    // The executable file for name: the exact name in any search directory
    // first, then the lower-case name. Directories and files without execute
    // permission do not count. Empty when nothing is found.
    QString locate(const QString& name) const;

    // Starts the program detached; false when it was not found or did not start.
    bool start(const QString& name) const;

    const QStringList& searchDirs() const { return m_searchDirs; }

private:
    QStringList m_searchDirs;
};

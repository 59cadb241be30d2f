/*
 * Reads a password from the first line of a file or of standard input, checking the permissions
 * before any content is read; each failure returns nothing and fills in error, which must not be
 * null.
 */
#include "passwordfile.h"

#include <QFile>

#include <sys/stat.h>

std::optional<QString> readPasswordFile(const QString& path, QString* error)
{
    QFile file;
    const bool fromInput = path == QLatin1String("-");
    const QString name = fromInput ? QStringLiteral("on standard input") : path;
    const bool opened = fromInput ? file.open(0, QIODevice::ReadOnly)
                                  : (file.setFileName(path), file.open(QIODevice::ReadOnly));
    if (!opened) {
        *error = QStringLiteral("cannot read the password file %1: %2").arg(name, file.errorString());
        return std::nullopt;
    }
    struct stat info { };
    // Asks the open descriptor, not the path, so the file checked is the one read. Mode 0640 is
    // refused for its group bit; 0600 passes.
    if (::fstat(file.handle(), &info) != 0 || (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        *error = QStringLiteral("the password file %1 is open to other users (mode %2); "
                                "allow its owner only: chmod 600 %3")
                     .arg(name)
                     .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'))
                     .arg(fromInput ? QStringLiteral("FILE") : path);
        return std::nullopt;
    }
    QByteArray line = file.readLine();
    // Strips LF and CRLF endings; spaces stay part of the password.
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (line.isEmpty()) {
        *error = QStringLiteral("the password file %1 is empty").arg(name);
        return std::nullopt;
    }
    return QString::fromUtf8(line);
}

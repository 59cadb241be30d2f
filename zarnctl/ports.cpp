#include "ports.h"

#include "auditlog.h"
#include "linelock.h"
#include "windirs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSerialPortInfo>
#include <QTextStream>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kComPorts = 4;

QTextStream& out()
{
    static QTextStream stream(stdout);
    return stream;
}

int usageError(const QString& why)
{
    QTextStream(stderr) << "zarnctl: " << why << Qt::endl;
    return kUsage;
}

QString linkPath(int com)
{
    return QDir(WinDirs::windowsDirectory()).filePath(QStringLiteral("COM%1").arg(com));
}

// Busy: another of our programs holds the line, or the device refuses a second
// opening (the serial layer opens it exclusively).
bool isBusy(const QString& device)
{
    LineLock lock;
    if (!lock.tryAcquire(device) && lock.error().isEmpty())
        return true;
    const int fd = ::open(QFile::encodeName(device).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == EBUSY;
    ::close(fd);
    return false;
}

QString yesNo(bool yes)
{
    return yes ? QStringLiteral("yes") : QStringLiteral("no");
}

} // namespace

int listPorts(const CommandLine& line)
{
    if (!line.arguments.isEmpty())
        return usageError(QStringLiteral("ports takes no arguments"));
    out() << QStringLiteral("%1  %2  %3  %4  %5\n")
                 .arg("Port", -4)
                 .arg("Device", -30)
                 .arg("Exists", -6)
                 .arg("Access", -6)
                 .arg("Busy");
    for (int com = 1; com <= kComPorts; ++com) {
        const QString device = WinDirs::comPortDevice(com);
        const QFileInfo info(device);
        const bool exists = info.exists();
        const bool access = exists && ::access(QFile::encodeName(device).constData(), R_OK | W_OK) == 0;
        const QString target =
            info.isSymLink() ? QStringLiteral("%1 -> %2").arg(device, info.symLinkTarget()) : device;
        out() << QStringLiteral("%1  %2  %3  %4  %5\n")
                     .arg(QStringLiteral("COM%1").arg(com), -4)
                     .arg(target, -30)
                     .arg(yesNo(exists), -6)
                     .arg(yesNo(access), -6)
                     .arg(exists ? yesNo(isBusy(device)) : QStringLiteral("-"));
    }
    out() << "\nSerial devices on this system:\n";
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    if (ports.isEmpty())
        out() << "  (none)\n";
    for (const QSerialPortInfo& port : ports) {
        const QString about = QStringList({port.description(), port.manufacturer()}).join(u' ').trimmed();
        out() << "  " << port.systemLocation() << (about.isEmpty() ? QString() : QStringLiteral("  ") + about)
              << '\n';
    }
    out().flush();
    return kDone;
}

int linkPort(const CommandLine& line)
{
    if (line.arguments.size() != 2)
        return usageError(QStringLiteral("usage: link COMn DEVICE"));
    const QString name = line.arguments[0].toUpper();
    bool ok = false;
    const int com = name.startsWith(u"COM") ? name.mid(3).toInt(&ok) : 0;
    if (!ok || com < 1 || com > kComPorts)
        return usageError(QStringLiteral("link: \"%1\" is not COM1 to COM4").arg(line.arguments[0]));
    const QString device = QFileInfo(line.arguments[1]).absoluteFilePath();
    if (!QFileInfo::exists(device))
        return usageError(QStringLiteral("link: %1 does not exist").arg(device));
    const QString link = linkPath(com);
    QFile::remove(link);
    if (!QFile::link(device, link)) {
        QTextStream(stderr) << "zarnctl: cannot make " << link << Qt::endl;
        return kFailed;
    }
    if (!line.quiet)
        out() << QStringLiteral("COM%1 -> %2").arg(com).arg(device) << Qt::endl;
    return kDone;
}

int printLog(const CommandLine& line)
{
    if (!line.arguments.isEmpty())
        return usageError(QStringLiteral("log takes no arguments; use --since and --id"));
    if (line.ids.size() > 1)
        return usageError(QStringLiteral("log --id takes one Sign ID"));
    const std::optional<int> id = line.idsGiven ? std::optional<int>(line.ids.first()) : std::nullopt;
    for (const AuditEntry& entry : AuditLog::read(AuditLog::defaultPath(), line.since, id)) {
        if (line.json) {
            const QJsonObject object{{"time", entry.time.toString(Qt::ISODateWithMs)},
                                     {"program", entry.program},
                                     {"port", entry.port},
                                     {"device", entry.device},
                                     {"id", entry.signId},
                                     {"job", entry.job},
                                     {"outcome", entry.outcome},
                                     {"message", QString::fromLatin1(entry.message)}};
            out() << QJsonDocument(object).toJson(QJsonDocument::Compact) << '\n';
        } else {
            out() << AuditLog::formatLine(entry) << '\n';
        }
    }
    out().flush();
    return kDone;
}

/*
 * Shows which device or network address stands behind each of COM1 to COM4, and changes that by
 * making symbolic links named COMn in the Windows directory. The listing runs from the settings
 * through a table of the ports to the serial devices the system reports; the table's rows are
 * gathered first and printed together, since the column widths depend on all of them. Linking
 * checks the port name and the target before it touches an existing link.
 */
#include "ports.h"

#include "linerun.h"
#include "netport.h"
#include "output.h"
#include "settings.h"
#include "site.h"
#include "textescape.h"
#include "windirs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSerialPortInfo>

#include <cstdio>

#include <unistd.h>

namespace {

using namespace ExitStatus;

// Bounds both the table and the names linkPort accepts. The refusal there spells out COM4, so the
// two change together.
constexpr int kComPorts = 4;
// udev's names of serial adapters that stay the same whichever USB socket they are in.
constexpr char kStableNames[] = "/dev/serial/by-id";

int usageError(const QString& why)
{
    return ::usageError(Output(), why);
}

QString linkPath(int com)
{
    return QDir(WinDirs::windowsDirectory()).filePath(QStringLiteral("COM%1").arg(com));
}

QString yesNo(bool yes)
{
    return yes ? QStringLiteral("yes") : QStringLiteral("no");
}

QString speedList()
{
    QStringList speeds;
    for (qint32 speed : BaudRates)
        speeds << QString::number(speed);
    return speeds.join(QStringLiteral(", "));
}

// SPEED is a place in the list of speeds, which nobody can guess from the number.
QString speedText(qint32 speedIndex)
{
    // If the list held four speeds, last would be 3 and SPEED=9 would add ", as 9 is outside 0 to
    // 3", after the rate that baudRateFor gives for 9.
    const qint32 last = qint32(BaudRates.size()) - 1;
    const QString outside = speedIndex < 0 || speedIndex > last
                                ? QStringLiteral(", as %1 is outside 0 to %2").arg(speedIndex).arg(last)
                                : QString();
    return QStringLiteral("%1 bit/s%2 (SPEED counts from 0 in %3)")
        .arg(baudRateFor(speedIndex))
        .arg(outside, speedList());
}

// A link COMn to one of these finds its adapter after a reboot or a replug,
// where /dev/ttyUSB0 may have become /dev/ttyUSB1.
void printStableNames(const Output& output)
{
    const QDir folder(QString::fromLatin1(kStableNames));
    // QDir::System is what lets device nodes through; Files alone would leave the adapters out. A
    // folder that does not exist gives an empty list, and then nothing is printed.
    const QFileInfoList names = folder.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    if (names.isEmpty())
        return;
    output.result(QString());
    output.result(QStringLiteral("Their names in %1 (for zarnctl link COMn NAME):").arg(folder.path()));
    for (const QFileInfo& name : names)
        output.result(QStringLiteral("  %1 -> %2").arg(name.absoluteFilePath(), name.canonicalFilePath()));
}

void printSettings(const Output& output)
{
    SiteSettings site;
    // Reads the settings itself instead of through loadSite, because a refusal here is one line of
    // the listing and the ports are still shown after it.
    try {
        readSiteSettings(site);
    } catch (const std::exception& error) {
        output.result(QStringLiteral("Settings: %1: %2").arg(site.path(), QString::fromUtf8(error.what())));
        output.result(QString());
        return;
    }
    const ConsoleSettings& s = site.settings;
    output.result(
        site.fileExists
            ? QStringLiteral("Settings: %1").arg(site.path())
            : QStringLiteral("Settings: none, %1 does not exist; the defaults apply").arg(site.path()));
    // PORT counts from 0, so PORT=0 is COM1 and PORT=2 is COM3. The number is widened before 1 is
    // added, so the largest 32-bit value does not overflow.
    output.result(QStringLiteral("  PORT=%1   COM%2, the port without --port or --device")
                      .arg(s.PortIndex)
                      .arg(qint64(s.PortIndex) + 1));
    output.result(QStringLiteral("  SPEED=%1  %2").arg(s.SpeedIndex).arg(speedText(s.SpeedIndex)));
    output.result(QString());
}

// Rows of cells as columns two blanks apart, each as wide as its widest cell.
void printTable(const Output& output, const QList<QStringList>& rows)
{
    QList<qsizetype> widths;
    for (const QStringList& row : rows) {
        for (qsizetype column = 0; column < row.size(); ++column) {
            const qsizetype width = TextEscape::text(row[column]).size();
            if (column >= widths.size())
                widths << width;
            else
                widths[column] = std::max(widths[column], width);
        }
    }
    // The line is escaped as it goes out, character by character, so a cell
    // takes the width of its escaped form.
    for (const QStringList& row : rows) {
        QString line;
        for (qsizetype column = 0; column < row.size(); ++column) {
            line += row[column];
            // With a widest cell of 6 characters, "COM1" gets 6 + 2 - 4 = 4 blanks. The last cell
            // of a row gets no padding.
            if (column + 1 < row.size())
                line += QString(widths[column] + 2 - TextEscape::text(row[column]).size(), u' ');
        }
        output.result(line);
    }
}

} // namespace

int listPorts(const CommandLine& line)
{
    const Output output;
    if (!line.arguments.isEmpty())
        return usageError(QStringLiteral("ports takes no arguments"));
    printSettings(output);
    QList<QStringList> rows = {{"Port", "Device", "Exists", "Access", "Busy"}};
    for (int com = 1; com <= kComPorts; ++com) {
        const QString device = WinDirs::comPortDevice(com);
        const QString url = networkPortBehind(device);
        if (!url.isEmpty()) {
            // Trying it would take the server's one connection from whoever has it.
            rows << QStringList{QStringLiteral("COM%1").arg(com), QStringLiteral("%1 -> %2").arg(device, url),
                                QStringLiteral("network"), QStringLiteral("-"), QStringLiteral("-")};
            continue;
        }
        const QFileInfo info(device);
        // Follows the link, so a COMn whose adapter is unplugged shows "no" here although the link
        // itself is there.
        const bool exists = info.exists();
        // Asks for the right to read and to write. The :: is needed because the variable being
        // declared hides the function of the same name.
        const bool access = exists && ::access(QFile::encodeName(device).constData(), R_OK | W_OK) == 0;
        const QString target =
            info.isSymLink() ? QStringLiteral("%1 -> %2").arg(device, info.symLinkTarget()) : device;
        rows << QStringList{QStringLiteral("COM%1").arg(com), target, yesNo(exists), yesNo(access),
                            exists ? yesNo(lineIsBusy(device)) : QStringLiteral("-")};
    }
    printTable(output, rows);
    output.result(QStringLiteral("COMn is the link COMn in %1, otherwise /dev/ttyS<n-1>.")
                      .arg(WinDirs::windowsDirectory()));
    output.result(QString());
    output.result(QStringLiteral("Serial devices on this system:"));
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    if (ports.isEmpty())
        output.result(QStringLiteral("  (none)"));
    for (const QSerialPortInfo& port : ports) {
        // Either part may be empty; trimming removes the blank that join then leaves, and with
        // both empty nothing follows the location.
        const QString about = QStringList({port.description(), port.manufacturer()}).join(u' ').trimmed();
        output.result(QStringLiteral("  ") + port.systemLocation()
                      + (about.isEmpty() ? QString() : QStringLiteral("  ") + about));
    }
    printStableNames(output);
    return kDone;
}

int linkPort(const CommandLine& line)
{
    const Output output(line.quiet);
    if (line.arguments.size() != 2)
        return usageError(QStringLiteral("usage: link COMn DEVICE|URL"));
    const QString name = line.arguments[0].toUpper();
    bool ok = false;
    // Case does not matter: "com2" gives 2. "LPT1" never reaches toInt and leaves ok false, "COMX"
    // sets it false, and "COM9" falls to the range test.
    const int com = name.startsWith(u"COM") ? name.mid(3).toInt(&ok) : 0;
    if (!ok || com < 1 || com > kComPorts)
        return usageError(QStringLiteral("link: \"%1\" is not COM1 to COM4").arg(line.arguments[0]));
    const bool network = isNetworkPortName(line.arguments[1]);
    QString why;
    if (network && !parseNetAddress(line.arguments[1], &why))
        return usageError(QStringLiteral("link: %1: %2").arg(line.arguments[1], why));
    // A relative target in a link counts from the link's own folder, not the current one, hence
    // the absolute path. Making it absolute does not resolve links, so a name under
    // /dev/serial/by-id stays as given and keeps finding its adapter.
    const QString device = network ? line.arguments[1] : QFileInfo(line.arguments[1]).absoluteFilePath();
    if (!network && !QFileInfo::exists(device))
        return usageError(QStringLiteral("link: %1 does not exist").arg(device));
    const QString link = linkPath(com);
    // symlink() fails when the name exists, so the old link goes first; this removes the link, not
    // its device. Having no old link is an ordinary case, so the result is not looked at.
    QFile::remove(link);
    // A URL is written into the link as it stands: it leads to no file.
    if (::symlink(QFile::encodeName(device).constData(), QFile::encodeName(link).constData()) != 0) {
        output.failure(QStringLiteral("cannot make %1").arg(link));
        return kFailed;
    }
    output.result(QStringLiteral("COM%1 -> %2").arg(com).arg(device));
    return kDone;
}

namespace { } // namespace

// Why a port did not open, in the user's words: the fault texts and the hint
// for a device the user may not open.

#include "comport.h"

#include <QFile>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

namespace {

struct FaultText {
    PortFault fault;
    const char* text;
};

// %1: the detail (the permission hint, the driver's explanation).
constexpr FaultText kFaultTexts[] = {
    {PortFault::Missing, "no such device"},        {PortFault::Busy, "busy (in use by another program)"},
    {PortFault::NotSerial, "not a serial device"}, {PortFault::PermissionDenied, "permission denied.\n%1"},
    {PortFault::Refused, "refused: %1"},
};

constexpr uint kReadWriteGroup = S_IRGRP | S_IWGRP;
constexpr uint kReadWriteOwner = S_IRUSR | S_IWUSR;
constexpr uint kReadWriteOthers = S_IROTH | S_IWOTH;
constexpr uint kRootGroup = 0;

QString modeText(uint mode)
{
    return QStringLiteral("%1").arg(mode & 07777, 4, 8, QLatin1Char('0'));
}

} // namespace

std::optional<DeviceAccess> deviceAccessOf(const QString& path)
{
    struct stat info { };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    DeviceAccess access;
    const passwd* owner = ::getpwuid(info.st_uid);
    access.owner = owner ? QString::fromLocal8Bit(owner->pw_name) : QString::number(info.st_uid);
    const group* members = ::getgrgid(info.st_gid);
    access.group = members ? QString::fromLocal8Bit(members->gr_name) : QString::number(info.st_gid);
    access.groupId = info.st_gid;
    access.mode = info.st_mode & 07777;
    return access;
}

QString permissionHint(const std::optional<DeviceAccess>& access)
{
    // A user who may not open the device almost always lacks the group that
    // owns it; the remedy only takes hold in a new login session.
    if (!access)
        return QStringLiteral("Its owner, group and mode cannot be read here: ask the administrator who "
                              "may use it.");
    if ((access->mode & kReadWriteGroup) == kReadWriteGroup && access->groupId != kRootGroup)
        return QStringLiteral("The device belongs to the group %1. Join it with\n"
                              "    sudo usermod -aG %1 $USER\n"
                              "then log out and in again")
            .arg(access->group);
    const QString owned = QStringLiteral("The device belongs to %1 (group %2, mode %3)")
                              .arg(access->owner, access->group, modeText(access->mode));
    if ((access->mode & kReadWriteOthers) == kReadWriteOthers)
        return owned
               + QStringLiteral(": every user may read and write it, so an access list or a security "
                                "module refuses it here.");
    const bool ownerMay = (access->mode & kReadWriteOwner) == kReadWriteOwner;
    return owned
           + QStringLiteral(": only %1 may use it.").arg(ownerMay ? access->owner : QStringLiteral("root"));
}

QString portFaultText(PortFault fault, const QString& detail)
{
    for (const FaultText& entry : kFaultTexts) {
        if (entry.fault != fault)
            continue;
        QString text = QString::fromLatin1(entry.text);
        return text.contains(QLatin1String("%1")) ? text.arg(detail) : text;
    }
    return {};
}

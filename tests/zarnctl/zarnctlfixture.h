#pragma once

// zarnctl end to end: the program started as a process with a settings folder of
// its own, against a pseudo-terminal whose far end the test plays (to see every
// byte), or against the virtual sign (to see what a sign makes of them).

#include "auditlog.h"
#include "pty.h"
#include "tempconfig.h"
#include "virtualsignprocess.h"
#include "zarnctlprocess.h"

#include <QFile>
#include <QFileInfo>
#include <QTest>

inline const QByteArray kHeader00 = "@@@@@@@@@@{D00,M=TVQ}";

inline QByteArray reply(const QList<QByteArray>& values, const QList<QByteArray>& formats)
{
    QByteArray bytes = "#";
    for (int n = 0; n < 6; ++n)
        bytes += values.value(n).leftJustified(8, ' ', true) + formats.value(n).leftJustified(8, ' ', true);
    return bytes;
}

inline const QList<QByteArray> kFormats = {"8888.88", "8888.88", "8888.88", "8888.88", "8888.88", "8888.88"};

// zarnctl running; the test plays the sign meanwhile.
class Zarnctl : public ZarnctlProcess {
public:
    // errorDevice: standard error goes there (a terminal) instead of a pipe.
    explicit Zarnctl(const QStringList& arguments, const QStringList& environment = {},
                     const QString& errorDevice = {})
        : ZarnctlProcess(arguments, {}, environment, errorDevice)
    { }
};

// ZARN.INI with six formats and the COM1 link to the test's sign.
struct CtlFixture {
    TempConfig config;
    PtyPeer sign;

    explicit CtlFixture(const QStringList& formats = {"8888.88", "88.888", "8888.88", "", "8888", "9.88"})
    {
        sign.linkAs(config.baloDir() + "/COM1");
        QFile ini(config.iniPath());
        if (!ini.open(QIODevice::WriteOnly))
            return;
        QByteArray text = "[Send]\r\nPORT=0\r\nSPEED=6\r\n[Screen]\r\n";
        for (int n = 1; n <= 6; ++n)
            text += "mask" + QByteArray::number(n) + '=' + formats.value(n - 1).toLatin1() + "\r\n";
        ini.write(text);
    }

    QList<AuditEntry> audit() const { return AuditLog::read(config.auditLogPath()); }
};

// zarnctl's sign memory and guards, where a TempConfig puts them.
inline QString signMemoryPath(const TempConfig& config)
{
    return QFileInfo(config.auditLogPath()).path() + "/signs.json";
}

inline QString guardsPath(const TempConfig& config)
{
    return config.baloDir() + "/guards.conf";
}

inline void writeFile(const QString& path, const QByteArray& text)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
}

inline void writeIni(const TempConfig& config, const QByteArray& text)
{
    QFile ini(config.iniPath());
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write(text);
}

// The virtual sign, linked as COM1 in the test's settings folder.
class SignProcess : public VirtualSignProcess {
public:
    explicit SignProcess(const QStringList& arguments) : VirtualSignProcess(arguments) { }
    // The sign's log (its standard output is no terminal) until it holds text.
    bool logs(const QByteArray& text, int timeoutMs = 10000) { return waitForLog(text, timeoutMs); }
};

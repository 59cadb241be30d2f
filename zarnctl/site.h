#pragma once

#include "commandline.h"
#include "comport.h"
#include "settings.h"
#include "signport.h"

#include <QString>
#include <optional>

// The settings zarnctl runs with: ZARN.INI when there is one, read and never
// written (only fetch --save writes it), otherwise the defaults in memory.
struct SiteSettings {
    ConsoleSettings settings;
    bool fileExists = false;

    QString path() const { return settingsPath(settings); }
};

// The price guards zarnctl applies: guards.conf beside ZARN.INI.
QString guardsPath(const SiteSettings& site);

// Raises EConvertError for a PORT or SPEED that is not a whole number; site
// then holds what was read before it.
void readSiteSettings(SiteSettings& site);

// The site's default for --verify: ZARNCTL_VERIFY when it is set, otherwise
// VERIFY in the [zarnctl] section of ZARN.INI; 1 is on, 0 (or nothing) off.
struct VerifyDefault {
    bool on = false;
    QString refusal; // a value other than 0 or 1, named with where it stands
};
VerifyDefault verifyDefault(const SiteSettings& site);

// The line the options name, and why that one.
struct LineChoice {
    QString portName; // "COM1", or the path (or URL) given by --device
    QString device;   // what is opened: a COMn link, /dev/ttyS<n-1>, or --device's path or URL
    std::optional<qint64> com;
    // Where the port comes from and the COMn rule: "COM1, the default port; COM1
    // is /dev/ttyS0, as there is no link COM1 in DIR".
    QString reason;
};

LineChoice chooseLine(const CommandLine& line, const SiteSettings& site);

// The COMn rule in words for this system: "COM1 is the link COM1 in DIR (to
// TARGET)" or "COM1 is /dev/ttyS0, as there is no link COM1 in DIR".
QString comRule(qint64 com);

// Empty when device is a serial port that opens (busy counts as one);
// otherwise why it is not, in a few words.
QString serialPortProblem(const QString& device);

// True when another program holds the line: its line lock, or the device
// refuses a second opening. Never for a network port, whose server alone knows.
bool lineIsBusy(const QString& device);
// The device refuses a second opening (another program opened it exclusively).
bool deviceIsBusy(const QString& device);

// The line as the options name it, with its port, the session's view of it and
// the line lock.
class SignLine {
public:
    SignLine(const LineChoice& choice, qint32 baud);

    // Takes the line's lock, then the port. With waitMs, a line that another
    // program holds is tried again, after pauses that grow to a second, until
    // it is free or the time is up. Raises with the cause.
    void open(std::optional<int> waitMs = std::nullopt);

    ComPort& port() { return m_port; }
    ComPortSignPort& signPort() { return m_signPort; }

private:
    ComPort m_port;
    ComPortSignPort m_signPort{m_port, ComPortSignPort::Reading::ReadsLine};
    QString m_device;
};

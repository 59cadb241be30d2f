#pragma once

#include "utility.h"

#include <QString>
#include <array>

constexpr int kLineCount = 6;

// The console's settings; what is stored in ZARN.INI and what only lives for the run.
struct ConsoleSettings {
    qint32 PortIndex = 0;  // 0 = COM1 .. 3 = COM4
    qint32 SpeedIndex = 0; // index into BaudRates
    std::array<QString, kLineCount> Captions;
    std::array<QString, kLineCount> Formats;
    qint32 ManualDim = 0; // 0 = photo sensor with day and night level, 1 = fixed level
    qint32 DayLevel = 0;  // indexes into DimLevels
    qint32 NightLevel = 0;
    qint32 FixedLevel = 0;
    QString PhoneNumber;
    QString WindowsDirectory;
};

// The line speeds selected by SpeedIndex.
constexpr std::array<qint32, 11> BaudRates = {150,  300,   600,   1200,  2400,  4800,
                                              9600, 19200, 38400, 57600, 115200};
// The speed for an index; an index outside the table falls back to 9600.
qint32 baudRateFor(qint32 speedIndex);

// The dim level list of the parameters dialog; level number = index + 1.
constexpr std::array<const char*, 5> DimLevels = {"1 = 100%", "2 =  60%", "3 =  30%", "4 =  15%", "5 =   8%"};

// The strict text-to-integer conversion: optional leading blanks, then an optional
// sign and decimal digits inside the 32-bit range, or "$" and one to eight hex
// digits. Anything else raises EConvertError naming the text.
qint32 StrToInt(const QString& text);

// The settings file's path: JoinPath(WindowsDirectory, "ZARN.INI").
QString settingsPath(const ConsoleSettings& settings);

// Reads the fifteen keys in file order and never writes: a missing file, or a
// missing key, gives the key's default. Stops at a PORT or SPEED that is not a
// whole number and raises EConvertError; the fields before it keep their new values.
void ReadSettings(ConsoleSettings& settings);

// ReadSettings, then creates the file with what was read when it does not exist. Stops at a PORT or SPEED
// that is not a whole number and raises EConvertError; the fields before it keep their new values. Raises
// ESaveError when the missing file cannot be created; the fields hold what was read.
void LoadSettings(ConsoleSettings& settings);

// RS485=1 in the [Line] section: the line is a 2-wire RS-485 bus. Read only;
// nothing writes it.
bool ReadLineRs485(const ConsoleSettings& settings);

// Writes the fifteen keys in file order, in one replacement of the file under its
// lock, with the bytes that fifteen single-key writes would leave. Raises
// ESaveError, naming the file and the cause, when it cannot (a read-only or
// foreign file, a full disk, a text the file's code page cannot hold); the file
// then stays as it was.
void SaveSettings(const ConsoleSettings& settings);

#pragma once

#include <QString>

// Where the programs keep their files on this system.
namespace WinDirs {

// The settings directory: ${XDG_CONFIG_HOME:-$HOME/.config}/balo, created when missing.
QString windowsDirectory();

// The device behind COMn: the symlink "COMn" in the settings directory when it
// exists, otherwise /dev/ttyS<n-1>. Empty for a number below 1, which names no
// port. Any larger number is taken as it is (a hand-edited PORT may be huge).
QString comPortDevice(qint64 comNumber);

// The process's current directory.
QString currentDirectory();

} // namespace WinDirs

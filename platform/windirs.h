#pragma once

#include <QString>

// Where the programs keep their files on this system.
namespace WinDirs {

// The settings directory: ${XDG_CONFIG_HOME:-$HOME/.config}/balo, created when missing.
QString windowsDirectory();

// The device behind COMn: the symlink "COMn" in the settings directory when it
// exists, otherwise /dev/ttyS<n-1>.
QString comPortDevice(int comNumber);

// The process's current directory.
QString currentDirectory();

} // namespace WinDirs

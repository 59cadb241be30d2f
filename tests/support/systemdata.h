#pragma once

#include "protocol.h"

#include <QString>

// A sign's system data with line 1 as given and the other five lines blank
// under otherFormats.
inline Protocol::SystemData lineOneShown(const QString& value, const QString& format,
                                         const QString& otherFormats = QStringLiteral("8888    "))
{
    Protocol::SystemData data;
    data.values.fill(QStringLiteral("        "));
    data.formats.fill(otherFormats);
    data.values[0] = value;
    data.formats[0] = format;
    return data;
}

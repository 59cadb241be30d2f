#pragma once

#include "signcommand.h"

#include <QString>

#include <optional>

// How the gateway's log names a sign and a request: "sign 05", " (r1)".
inline QString signLabel(int signId)
{
    if (signId == SignCommand::kPriceSetId)
        return QStringLiteral("price set");
    return signId < 0 ? QStringLiteral("sign ?") : QStringLiteral("sign %1").arg(signId, 2, 10, QLatin1Char('0'));
}

inline QString requestLabel(const std::optional<QString>& requestId)
{
    return requestId ? QStringLiteral(" (%1)").arg(*requestId) : QString();
}

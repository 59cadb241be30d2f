#pragma once

#include "options.h"
#include "settings.h"

#include <QString>

#include <functional>

// zarnd --check: whether this gateway, with these options and this user's
// rights, can do its work. Each check gives one line, PASS or FAIL, and a
// failure says how to mend it:
//   state directory  exists or can be made, is this user's and only its
//   audit log        its folder can be written
//   password file    open to its owner only (and, in /etc/balo, root's alone:
//                    the unit hands it to its own site as a credential)
//   guards           the guard file reads without an error
//   broker           reachable, the login accepted
//   subscribe F      for each of the gateway's topic filters: a probe
//                    published under it comes back (the ACL lets it read)
//   publish T        for each kind of topic the gateway publishes: the
//                    broker takes a probe there (MQTT 5 reason codes)
//   line             the device opens (and the modem dials, with --dial)
//   sign NN          each served sign answers a read of its system data
// A probe is a non-retained message whose payload starts with
// kCheckProbePrefix (checkprobe.h): the gateway passes it over, the board and
// anyone reading JSON ignores it, and nothing retained is touched.
struct CheckLine {
    bool pass = false;
    QString what;
    QString said;
    QString fix; // for a FAIL

    QString text() const;
};

using CheckReport = std::function<void(const CheckLine&)>;

// The checks without a broker or a line, each on its own.
CheckLine checkStateDirectory(const GatewayOptions& options);
CheckLine checkAuditLog(const QString& auditLogPath, const QString& site);
// The password the check logs in with, when the file gave one.
CheckLine checkPasswordFile(const GatewayOptions& options, QString* password);
CheckLine checkGuards(const QString& guardsFile, bool defaultFile);

// Every check in turn, each line reported as it is known; returns the exit
// status: 0 when every line passed, 1 otherwise.
int runSiteCheck(const GatewayOptions& options, const ConsoleSettings& settings, const CheckReport& report);

#pragma once

#include "protocol.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <bitset>
#include <optional>

// A site's gateway on this PC, zarnd@NAME, with its files where its unit
// (zarnd@.service) puts them, so that zarnctl --site NAME reads what the
// gateway reads:
//   /etc/balo/zarnd-NAME.conf    its options: ZARND_OPTIONS="..." (EnvironmentFile=)
//   /etc/balo                    ZARN.INI, the COMn links and guards.conf (XDG_CONFIG_HOME=/etc)
//   /var/lib/balo/zarnd-NAME     its journal and signs.json (StateDirectory=, or --state-dir)
//   /var/lib/balo/zarnd-NAME/balo/zarn.log
//                                the audit log (XDG_STATE_HOME=/var/lib/balo/zarnd-NAME)
// BALO_SITE_ROOT names a folder that stands for "/" in these paths and in the
// file paths of the options: a copy of a site PC's files, or a test's.
struct GatewaySite {
    QString name;        // the unit's instance: zarnd@NAME
    QString site;        // the site as the gateway names it (--site): NAME unless its options say other
    QString root;        // "" for "/"
    QString confFile;    // <root>/etc/balo/zarnd-NAME.conf
    QStringList options; // ZARND_OPTIONS, split at blanks as the unit's $ZARND_OPTIONS is

    // What the options say; what they leave out is the gateway's default.
    std::optional<int> port;     // --port
    QString device;              // --device, as the gateway names it
    std::optional<qint32> speed; // --speed
    bool rs485 = false;          // --rs485
    bool dial = false;           // --dial [NUMBER]
    QString dialNumber;
    std::optional<std::bitset<Protocol::kSignIdCount>> servedIds; // --ids
    QString stateDir;   // --state-dir, or the unit's state directory
    QString guardsFile; // --guards, or /etc/balo/guards.conf

    // The unit's XDG_CONFIG_HOME and XDG_STATE_HOME, under root.
    QString configHome() const;
    QString stateHome() const;
    QString signMemory() const { return stateDir + QStringLiteral("/signs.json"); }

    // Reads <root>/etc/balo/zarnd-NAME.conf, root from BALO_SITE_ROOT; nothing,
    // with the reason in *error, when it cannot be read or its options cannot.
    static std::optional<GatewaySite> read(const QString& name, QString* error);
    // The same from the file's text.
    static std::optional<GatewaySite> fromConf(const QString& name, const QString& root,
                                               const QByteArray& text, QString* error);
};

// The value that systemd gives variable from an EnvironmentFile's text: the
// last assignment counts; "#" and ";" start comments; a value is unquoted
// (blanks around it dropped, "\" keeps the next character), in '...' (as it
// stands) or in "..." (\" \\ \` \$ escaped, other backslashes kept); a "\" at
// a line's end continues it. Nothing when the file does not assign it, and
// the reason in *error when a quote is not closed.
std::optional<QString> environmentFileValue(const QByteArray& text, const QString& variable, QString* error);

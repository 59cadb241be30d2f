/*
 * Examines one site's settings step by step and reports a line for each finding. runSiteCheck()
 * goes through the folders, the password, the guards, the broker and last the serial line with its
 * signs, and a failed step does not keep the next from running. Each finding is a CheckLine, whose
 * said text tells what was found and whose fix tells what to change. The password step must come
 * before the broker step, because it fills in the password the probe logs in with. All lines pass
 * through one wrapper that remembers a failure for the exit code.
 */
#include "sitecheck.h"

#include "auditlog.h"
#include "brokerlink.h"
#include "brokerprobe.h"
#include "comport.h"
#include "dialedline.h"
#include "exception.h"
#include "guards.h"
#include "modem.h"
#include "signport.h"
#include "signsession.h"

#include <QDir>
#include <QFileInfo>

#include <memory>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString userName()
{
    // A user ID without an entry in the user database is shown as its number, so the messages can
    // still name the user.
    const passwd* entry = ::getpwuid(::geteuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString::number(::geteuid());
}

// "0600"; "?" when it cannot be looked at.
QString modeOf(const QString& path)
{
    struct stat info { };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return QStringLiteral("?");
    // The mask drops the file type and keeps the permission bits: a plain file's 0100600 becomes
    // 0600, padded to four octal digits.
    return QStringLiteral("%1").arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
}

// Empty when this user may write in dir, or make it (its nearest folder that
// exists lets it); otherwise why not.
QString cannotWrite(const QString& dir)
{
    // Climbs until something exists. For /var/lib/a/b with only /var/lib there, the permission is
    // tested on /var/lib, where the first new folder would be made. The root ends the climb at the
    // latest.
    QString existing = QDir::cleanPath(QDir(dir).absolutePath());
    while (!QFileInfo::exists(existing) && existing != QLatin1String("/"))
        existing = QFileInfo(existing).path();
    const QFileInfo info(existing);
    // The nearest thing that exists may be a plain file, and no folder can be made under that.
    if (!info.isDir())
        return QStringLiteral("%1 is not a directory").arg(existing);
    // Making an entry in a folder takes both write and search permission on it, so W_OK alone
    // would not be enough.
    if (::access(QFile::encodeName(existing).constData(), W_OK | X_OK) != 0)
        return QStringLiteral("user %1 may not write in %2 (owner %3, mode %4)")
            .arg(userName(), existing, info.owner(), modeOf(existing));
    return {};
}

// The unit's state directory, or a folder in it, which systemd makes at the
// unit's first start (StateDirectory=balo/zarnd-SITE) if it is not there.
bool unitMakesIt(const QString& path, const QString& site)
{
    const QString unitDir = QStringLiteral("/var/lib/balo/zarnd-") + site;
    // The slash in the prefix keeps sites apart: for site "a" the path /var/lib/balo/zarnd-a/x
    // belongs to the unit, but /var/lib/balo/zarnd-ab does not. A path that exists gives false, so
    // that the callers test its real permissions.
    const QString clean = QDir::cleanPath(path);
    return !QFileInfo::exists(clean) && (clean == unitDir || clean.startsWith(unitDir + QLatin1Char('/')));
}

const QString kUnitMakesIt =
    QStringLiteral("does not exist yet; the unit's first start makes it (StateDirectory=)");

} // namespace

QString CheckLine::text() const
{
    // arg() with several strings fills them in one pass, so a "%1" that happens to stand in what
    // or said is not taken for a place to fill. A fix is shown on failing lines only.
    QString line =
        QStringLiteral("%1 %2: %3").arg(pass ? QStringLiteral("PASS") : QStringLiteral("FAIL"), what, said);
    if (!pass && !fix.isEmpty())
        line += QStringLiteral("; fix: ") + fix;
    return line;
}

CheckLine checkStateDirectory(const GatewayOptions& options)
{
    // The line starts out as a failure, and each way out that is a success has to set pass itself.
    // A new early return therefore fails unless it says otherwise.
    CheckLine line{false, QStringLiteral("state directory"), options.stateDir, {}};
    // Comes before unitMakesIt(), which also accepts a folder inside the unit's directory and
    // would pass such a path while it does not exist yet.
    if (const QString hint = options.stateDirHint(); !hint.isEmpty()) {
        line.said = QStringLiteral("%1 lies inside the unit's own state directory").arg(options.stateDir);
        line.fix = hint;
        return line;
    }
    if (unitMakesIt(options.stateDir, options.site)) {
        line.pass = true;
        line.said = QStringLiteral("%1 %2").arg(options.stateDir, kUnitMakesIt);
        return line;
    }
    const QString problem = cannotWrite(options.stateDir);
    if (!problem.isEmpty()) {
        line.said = QStringLiteral("cannot make the state directory %1: %2").arg(options.stateDir, problem);
        line.fix =
            QStringLiteral("run the check as the unit's user; under the unit systemd makes "
                           "/var/lib/balo/zarnd-SITE (set STATE_DIRECTORY to it here, or give --state-dir)");
        return line;
    }
    // An empty answer from cannotWrite() covers two cases, a folder that is there and one that can
    // be made, so the text asks again which of them it is.
    line.pass = true;
    line.said =
        QFileInfo(options.stateDir).isDir()
            ? QStringLiteral("%1, writable by %2").arg(options.stateDir, userName())
            : QStringLiteral("%1 does not exist yet; user %2 may make it").arg(options.stateDir, userName());
    return line;
}

CheckLine checkAuditLog(const QString& auditLogPath, const QString& site)
{
    const QString dir = QFileInfo(auditLogPath).path();
    CheckLine line{false, QStringLiteral("audit log"), auditLogPath, {}};
    if (unitMakesIt(dir, site)) {
        line.pass = true;
        line.said = QStringLiteral("%1: its folder %2").arg(auditLogPath, kUnitMakesIt);
        return line;
    }
    QString problem = cannotWrite(dir);
    // A writable folder is not enough when the log already exists, since the file may belong to
    // another user. A log that does not exist yet needs the folder alone.
    const QFileInfo file(auditLogPath);
    if (problem.isEmpty() && file.exists()
        && ::access(QFile::encodeName(auditLogPath).constData(), W_OK) != 0)
        problem = QStringLiteral("user %1 may not write it (owner %2)").arg(userName(), file.owner());
    if (!problem.isEmpty()) {
        line.said = QStringLiteral("%1: %2").arg(auditLogPath, problem);
        line.fix = QStringLiteral("the audit log lies in $XDG_STATE_HOME/balo (the unit's is "
                                  "/var/lib/balo/zarnd-SITE/balo): set XDG_STATE_HOME as the unit does");
        return line;
    }
    line.pass = true;
    line.said = QStringLiteral("%1, writable by %2").arg(auditLogPath, userName());
    return line;
}

namespace {

// The unit's form: root's file, handed to its own site's instance alone as a
// credential (LoadCredential=). The shared user reading it could read every
// site's. Empty when it is so.
QString unitFormProblem(const QString& path)
{
    // Here being able to read the file is the problem, so a failing access() gives the good, empty
    // answer. Root is left out because it can read the file in any case, and paths outside
    // /etc/balo/ are not the unit's form.
    if (!path.startsWith(QLatin1String("/etc/balo/")) || ::geteuid() == 0
        || ::access(QFile::encodeName(path).constData(), R_OK) != 0)
        return {};
    return QStringLiteral("user %1 may read %2 itself, and with it every site's gateway")
        .arg(userName(), path);
}

QString unitFormFix(const QString& path)
{
    return QStringLiteral("chown root:root %1 && chmod 600 %1: the unit hands it to its own site as the "
                          "credential broker-password")
        .arg(path);
}

// No password file given: the unit's, looked at without reading it.
CheckLine checkUnitPassword(const QString& site)
{
    CheckLine line{false, QStringLiteral("password file"), {}, {}};
    const QString path = QStringLiteral("/etc/balo/zarnd-%1.password").arg(site);
    struct stat info { };
    // stat() needs no read permission on the file itself, so the mode can be judged even when the
    // password cannot be read. Having no such file is a pass, as a broker may accept a login
    // without a password.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        line.pass = true;
        line.said = QStringLiteral("none given, and no %1: the gateway logs in without a password").arg(path);
        return line;
    }
    // Any bit for group or others is a failure: 0640 is caught by its group read bit, while 0600
    // passes on to the next test.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        line.said = QStringLiteral("%1 is open to other users (mode %2)").arg(path, modeOf(path));
        line.fix = unitFormFix(path);
        return line;
    }
    if (const QString problem = unitFormProblem(path); !problem.isEmpty()) {
        line.said = problem;
        line.fix = unitFormFix(path);
        return line;
    }
    line.pass = true;
    line.said = QStringLiteral("%1 is root's alone, for the unit; this check logs in without it (as root, "
                               "add --password-file - < %1)")
                    .arg(path);
    return line;
}

} // namespace

CheckLine checkPasswordFile(const GatewayOptions& options, QString* password)
{
    CheckLine line{false, QStringLiteral("password file"), {}, {}};
    // In this case *password is left as the caller set it, which in runSiteCheck() is empty.
    if (options.passwordFile.isEmpty())
        return checkUnitPassword(options.site);
    const bool fromInput = options.passwordFile == QLatin1String("-");
    QString path = options.passwordFile;
    struct stat info { };
    if (fromInput) {
        // With "--password-file - < FILE" the link names the file behind the redirection, so the
        // messages can speak of it by path. A pipe is not a regular file and is called "standard
        // input" instead.
        path = QFileInfo(QStringLiteral("/proc/self/fd/0")).symLinkTarget();
        if (path.isEmpty() || ::fstat(0, &info) != 0 || !S_ISREG(info.st_mode))
            path = QStringLiteral("standard input");
    }
    // For standard input the open descriptor is examined and not the path, so this also works for
    // a file that the user could not open by name. A finding is only noted in line.said here, as
    // the password is still to be read.
    if ((fromInput ? ::fstat(0, &info) : ::stat(QFile::encodeName(path).constData(), &info)) == 0
        && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        line.said = QStringLiteral("%1 is open to other users (mode %2)")
                        .arg(path)
                        .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
        line.fix = QStringLiteral("allow its owner only: chmod 600 %1").arg(path);
    } else if (const QString problem = unitFormProblem(path); !problem.isEmpty()) {
        line.said = problem;
        line.fix = unitFormFix(path);
    }
    // The password all the same, so that the broker's line speaks of the
    // login alone: under the unit systemd hands the gateway a copy of its own.
    QFile file;
    // The comma expression sets the name before it opens the file. Only the first line is taken,
    // without its line ending, whether that is LF or CRLF.
    if (fromInput ? file.open(0, QIODevice::ReadOnly)
                  : (file.setFileName(path), file.open(QIODevice::ReadOnly))) {
        *password = QString::fromUtf8(file.readLine()).remove(QLatin1Char('\n')).remove(QLatin1Char('\r'));
    } else if (line.said.isEmpty()) {
        // Reached only when nothing was noted above, so an earlier finding about the permissions
        // is not replaced by the failure to read.
        line.said = QStringLiteral("cannot read the password file %1: %2").arg(path, file.errorString());
        line.fix = QStringLiteral("as root, hand the file over on standard input: --password-file - < FILE");
        return line;
    }
    // Returns the finding about the permissions, with pass still false, although *password may
    // have been filled in. The caller can use the password despite the failed line.
    if (!line.said.isEmpty())
        return line;
    if (password->isEmpty()) {
        line.said = QStringLiteral("%1 is empty").arg(path);
        line.fix = QStringLiteral("write the password on the file's first line");
        return line;
    }
    line.pass = true;
    line.said = QStringLiteral("%1, open to its owner only").arg(path);
    return line;
}

CheckLine checkGuards(const QString& guardsFile, bool defaultFile)
{
    CheckLine line{false, QStringLiteral("guards"), {}, {}};
    // Only the default file may be missing. A missing file with another name goes on to
    // Guards::load(), and the verdict rests on the errors that gives.
    if (defaultFile && !QFileInfo::exists(guardsFile)) {
        line.pass = true;
        line.said = QStringLiteral("no %1: no price guards").arg(guardsFile);
        return line;
    }
    const Guards guards = Guards::load(guardsFile);
    if (!guards.errors().isEmpty()) {
        // Quotes the first error and counts the others, so three errors read as the first one with
        // "(and 2 more)".
        line.said = guards.errors().first();
        if (guards.errors().size() > 1)
            line.said += QStringLiteral(" (and %1 more)").arg(guards.errors().size() - 1);
        line.fix = QStringLiteral("mend %1 (see balo-guards(5)); until then the gateway refuses every send")
                       .arg(guardsFile);
        return line;
    }
    line.pass = true;
    line.said = QStringLiteral("%1 reads without an error").arg(guardsFile);
    return line;
}

namespace {

MqttClient::Options probeOptions(const GatewayOptions& options, const QString& password)
{
    MqttClient::Options mqtt;
    mqtt.broker = options.broker;
    mqtt.caFile = options.caFile;
    // Not the gateway's client id, which would end the gateway's connection,
    // and a clean session, so the gateway's own stays as it is.
    mqtt.clientId = QStringLiteral("zarnd-%1-check").arg(options.site);
    mqtt.cleanSession = true;
    mqtt.username = options.username;
    mqtt.password = password;
    // Built from the same site and IDs as the parser runSiteCheck() gives the probe. The filters
    // must be the same text in both, because the probe looks up refused filters by comparing
    // strings.
    mqtt.subscriptions = BrokerLink::subscriptions(CommandParser(options.site, options.ids));
    return mqtt;
}

QString twoDigits(int id)
{
    return QStringLiteral("%1").arg(id, 2, 10, QLatin1Char('0'));
}

// The line: the device opens and this user may hold it, the modem dials
// (--dial), and each served sign answers a read of its system data.
void checkLine(const GatewayOptions& options, ConsoleSettings settings, const CheckReport& report)
{
    ComPort port;
    ComPortSignPort line(port, ComPortSignPort::Reading::ReadsLine);
    options.configureLine(port, line, settings);
    const QString name = QStringLiteral("%1 (%2)").arg(line.portName(), line.devicePath());
    try {
        // Opening and claiming share one handler: if either throws, the port is closed and a
        // single line is reported. The modem and the signs are then left out, as both need the
        // line.
        port.ensureOpen();
        line.claim();
    } catch (const Exception& failure) {
        port.setOpen(false);
        report(
            {false, QStringLiteral("line"), failure.message(),
             QStringLiteral("check --port or --device, that user %1 is in the device's group (dialout), and "
                            "that no other program holds the line")
                 .arg(userName())});
        return;
    }
    QString said = QStringLiteral("%1 opens at %2 bit/s").arg(name).arg(line.bitsPerSecond());
    // Trouble with RS-485 is added to the passing line as a remark and does not fail the check.
    if (!port.rs485Problem().isEmpty())
        said += QStringLiteral(" (%1)").arg(port.rs485Problem());
    report({true, QStringLiteral("line"), said, {}});

    // Both stay empty unless the line is dialed, and dialed is tested again at the end. It is
    // declared after modem, which it is built on, so it is destroyed first.
    std::unique_ptr<Modem> modem;
    std::unique_ptr<DialedLine> dialed;
    if (options.dial) {
        modem = std::make_unique<Modem>(&port);
        dialed = std::make_unique<DialedLine>(*modem, settings);
        // A number given with --dial goes before the one from the settings. If the call fails the
        // signs are not asked, since they would be reached through it.
        const QString number = options.dialNumber.isEmpty() ? settings.PhoneNumber : options.dialNumber;
        QString error;
        if (!dialed->dialAndWait(number, &error)) {
            report({false, QStringLiteral("dial"), QStringLiteral("%1: %2").arg(number, error),
                    QStringLiteral(
                        "check the number (--dial NUMBER, or PHONE_NUMBER in ZARN.INI) and the modem")});
            port.setOpen(false);
            return;
        }
        report({true, QStringLiteral("dial"), QStringLiteral("%1 answers").arg(number), {}});
    }

    SignSession session(line, QStringLiteral("zarnd"));
    session.setLineEchoes(options.rs485);
    AuditLog audit;
    session.setAuditLog(&audit);
    // With all IDs set the loop is not entered, so a site without --ids does not have a hundred
    // signs asked one after another. runSiteCheck() reports that case itself.
    for (int id = 0; id < 100 && !options.ids.all(); ++id) {
        if (!options.ids.test(size_t(id)))
            continue;
        JobRequest request;
        // Despite "Upload" in its name, this is the job behind the "read of its system data" in
        // the lines below. A sign that fails gets its own line, and the loop goes on to the next.
        request.job = SignJob::sjUploadSystemData;
        request.signId = id;
        const JobOutcome outcome = session.run(request);
        const QString what = QStringLiteral("sign %1").arg(twoDigits(id));
        if (outcome.ok)
            report({true,
                    what,
                    QStringLiteral("answers a read of its system data on %1").arg(line.portName()),
                    {}});
        else
            report(
                {false, what, outcome.error,
                 QStringLiteral("check the sign's ID and power, the cable and the speed (--speed); or leave "
                                "the sign out of --ids")});
    }
    if (dialed) {
        // Hanging up needs the port, so it comes before the port is closed. The exception is
        // caught here so that setOpen(false) is still reached.
        try {
            dialed->hangUp();
        } catch (const Exception& failure) {
            report({false, QStringLiteral("hang up"), failure.message(),
                    QStringLiteral("hang the modem up by hand")});
        }
    }
    port.setOpen(false);
}

} // namespace

int runSiteCheck(const GatewayOptions& options, const ConsoleSettings& settings, const CheckReport& report)
{
    bool failed = false;
    // Wraps the caller's report and notes failures on the way. It holds failed and report by
    // reference, so it may be used only while this function runs.
    const CheckReport tally = [&](const CheckLine& line) {
        failed = failed || !line.pass;
        report(line);
    };
    tally(checkStateDirectory(options));
    tally(checkAuditLog(AuditLog::defaultPath(), options.site));
    QString password;
    tally(checkPasswordFile(options, &password));
    // The second argument compares names, so the default path counts as the default even when it
    // was given by hand, and may then be missing.
    tally(checkGuards(options.guardsFile,
                      options.guardsFile == QLatin1String(GatewayOptions::kDefaultGuardsFile)));
    {
        // The probe keeps a reference to topics, so topics is declared first and outlives it. The
        // block ends the probe, and with it the broker connection's object, before the line is
        // checked.
        const CommandParser topics(options.site, options.ids);
        BrokerProbe probe(probeOptions(options, password), topics, options.username);
        probe.run(tally);
    }
    // Overwrites the local password now that the probe has used it. Nothing below may count on its
    // value.
    password.fill(QLatin1Char('\0'));
    // All IDs set is how a missing --ids shows up here. It counts as a failure, so the exit code
    // is 1 even if every other step passes.
    if (options.ids.all())
        tally(
            {false, QStringLiteral("signs"),
             QStringLiteral("no --ids: the gateway takes commands for every Sign ID 0-99, and one for a sign "
                            "that is not there waits for its reply"),
             QStringLiteral("name this site's signs, e.g. --ids 1-4")});
    checkLine(options, settings, tally);
    // Becomes 1 as soon as one line has failed, whichever step it came from.
    return failed ? 1 : 0;
}

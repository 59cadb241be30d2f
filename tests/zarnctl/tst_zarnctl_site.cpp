// zarnctl --site NAME: a gateway's options file read as systemd reads it, and
// zarnctl as a process on a copy of a site PC's files (BALO_SITE_ROOT): the
// gateway's settings, line, guards, Sign IDs, sign memory and audit log, with
// the test playing the sign at the far end of the gateway's line.

#include "auditlog.h"
#include "filebytes.h"
#include "gatewaysite.h"
#include "linelock.h"
#include "protocol.h"
#include "pty.h"
#include "tempconfig.h"
#include "zarnctlprocess.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A site PC's files under a folder of their own: zarnd@north on COM1 at 9600
// bit/s serving signs 1 and 2, a guard of its own site on sign 1, its memory
// of sign 1's formats (8.888, from a fetch), and one send in its audit log.
struct SiteFixture {
    QTemporaryDir root;
    TempConfig user; // the user's own files, which a --site run leaves alone
    PtyPeer sign;
    QString etc = root.path() + "/etc/balo";
    QString state = root.path() + "/var/lib/balo/zarnd-north";

    SiteFixture()
    {
        QDir().mkpath(etc);
        QDir().mkpath(state + "/balo");
        writeBytes(etc + "/zarnd-north.conf",
                   "# the options of zarnd@north\n"
                   "ZARND_OPTIONS=\"--broker mqtt://localhost --ids 1-2 --port 1 --speed 9600 "
                   "--guards /etc/balo/north-guards.conf\"\n");
        writeBytes(etc + "/ZARN.INI", "[Send]\r\nPORT=3\r\nSPEED=6\r\n");
        writeBytes(etc + "/north-guards.conf", "[north/1]\nline1.max = 2\n");
        QFile::link(sign.devicePath(), etc + "/COM1");
        writeBytes(state + "/signs.json", memoryOfSign1());
        AuditEntry sent;
        sent.program = "zarnd";
        sent.port = "COM1";
        sent.device = sign.devicePath();
        sent.signId = 1;
        sent.job = "send";
        sent.message = Protocol::sendValues(1, {"1.239   ", "", "", "", "", ""});
        sent.outcome = "written";
        sent.time = QDateTime::currentDateTime().addSecs(-60);
        AuditLog(auditLog()).append(sent);
    }
    QString auditLog() const { return state + "/balo/zarn.log"; }
    QStringList environment() const { return {"BALO_SITE_ROOT=" + root.path()}; }

    static QByteArray memoryOfSign1()
    {
        QByteArray line =
            "{\"text\":\"8.888   \",\"source\":\"fetch\",\"time\":\"2026-12-16T06:00:00.000+01:00\"}";
        return "{\"balo_sign_memory\":1,\"lines\":{\"COM1\":{\"1\":{\"values\":[null,null,null,null,null,"
               "null],"
               "\"formats\":["
               + line + ",null,null,null,null,null]}}}}";
    }
};

} // namespace

class TestZarnctlSite : public QObject {
    Q_OBJECT
private slots:
    // The unit's EnvironmentFile as systemd reads it, then $ZARND_OPTIONS split at blanks.
    void optionsAreReadAsTheUnitReadsThem_data()
    {
        QTest::addColumn<QByteArray>("conf");
        QTest::addColumn<QStringList>("options");
        QTest::newRow("double quotes") << QByteArray("ZARND_OPTIONS=\"--port 2  --ids 1-4\"\n")
                                       << QStringList{"--port", "2", "--ids", "1-4"};
        QTest::newRow("single quotes, kept as they stand")
            << QByteArray("ZARND_OPTIONS='--device /dev/tty\\S0'") << QStringList{"--device", "/dev/tty\\S0"};
        QTest::newRow("unquoted, blanks around dropped")
            << QByteArray("  ZARND_OPTIONS = --port 3 \t\r\n") << QStringList{"--port", "3"};
        QTest::newRow("comments, and the last assignment counts")
            << QByteArray("# ZARND_OPTIONS=\"--port 1\"\n; x\nZARND_OPTIONS=\"--port 1\"\nOTHER=1\n"
                          "ZARND_OPTIONS=\"--port 4\"\n")
            << QStringList{"--port", "4"};
        QTest::newRow("a line continued, an escaped quote")
            << QByteArray("ZARND_OPTIONS=\"--port 1 \\\n--dial \\\"555\\\"\"")
            << QStringList{"--port", "1", "--dial", "\"555\""};
        QTest::newRow("quotes inside an unquoted value stand as they are")
            << QByteArray("ZARND_OPTIONS=--dial \"555\"") << QStringList{"--dial", "\"555\""};
        QTest::newRow("quoted parts run together") << QByteArray("ZARND_OPTIONS=\"--port 1\" ' --ids 1'")
                                                   << QStringList{"--port", "1", "--ids", "1"};
        QTest::newRow("no options") << QByteArray("# nothing yet\n") << QStringList{};
    }
    void optionsAreReadAsTheUnitReadsThem()
    {
        QFETCH(QByteArray, conf);
        QFETCH(QStringList, options);
        QString error;
        const std::optional<GatewaySite> site = GatewaySite::fromConf("north", {}, conf, &error);
        QVERIFY2(site, qPrintable(error));
        QCOMPARE(site->options, options);
    }

    // What zarnctl takes from the options: the line, the Sign IDs, the files
    // (under the root, as the gateway sees them from "/"); a value the gateway
    // would refuse is refused naming the file.
    void theGatewaysLineAndFilesComeFromItsOptions()
    {
        QString error;
        const auto site = GatewaySite::fromConf(
            "north", "/srv/copy",
            "ZARND_OPTIONS=\"--broker mqtt://b --ids 1,4 --device=/dev/ttyUSB0 --speed 4800 --rs485 "
            "--state-dir /srv/zarnd --guards guards-north.conf --dial 5551234\"",
            &error);
        QVERIFY2(site, qPrintable(error));
        QCOMPARE(site->device, QString("/dev/ttyUSB0"));
        QCOMPARE(site->port, std::nullopt);
        QCOMPARE(site->speed, std::optional<qint32>(4800));
        QVERIFY(site->rs485);
        QCOMPARE(site->servedIds->to_ulong(), 0b10010UL);
        QCOMPARE(site->stateDir, QString("/srv/copy/srv/zarnd"));
        QCOMPARE(site->signMemory(), QString("/srv/copy/srv/zarnd/signs.json"));
        QCOMPARE(site->guardsFile, QString("/srv/copy/guards-north.conf"));
        QVERIFY(site->dial);
        QCOMPARE(site->dialNumber, QString("5551234"));
        QCOMPARE(site->configHome(), QString("/srv/copy/etc"));
        QCOMPARE(site->stateHome(), QString("/srv/copy/var/lib/balo/zarnd-north"));

        const auto defaults = GatewaySite::fromConf("east", {}, "ZARND_OPTIONS=--port 1", &error);
        QCOMPARE(defaults->stateDir, QString("/var/lib/balo/zarnd-east"));
        QCOMPARE(defaults->guardsFile, QString("/etc/balo/guards.conf"));
        QVERIFY(!defaults->servedIds);

        for (const QByteArray& bad :
             {QByteArray("ZARND_OPTIONS=\"--port 5\""), QByteArray("ZARND_OPTIONS=\"--port 1")}) {
            QVERIFY(!GatewaySite::fromConf("north", {}, bad, &error));
            QVERIFY2(error.startsWith("/etc/balo/zarnd-north.conf: "), qPrintable(error));
        }
    }

    // Reading: the gateway's formats, guards, Sign IDs and audit log, and the
    // line it names; nothing written anywhere.
    void aSitesFilesAreTheGatewaysOwn()
    {
        SiteFixture f;
        ZarnctlProcess formats({"--site", "north", "formats"}, {}, f.environment());
        QCOMPARE(formats.exitCode(), 0);
        QVERIFY2(formats.out().startsWith("Sign 01 on COM1\n") && formats.out().contains("Sign 02 on COM1\n")
                     && formats.out().contains("1     \"8.888   \"  the sign's own, from a fetch"),
                 formats.out().constData());

        ZarnctlProcess guarded({"send", "2.5", "--id", "1", "--site", "north", "--dry-run"}, {},
                               f.environment());
        QCOMPARE(guarded.exitCode(), 2);
        QVERIFY2(guarded.err().contains("line 1: 2.5 is above the maximum 2 (guard line1.max in [north/1], "),
                 guarded.err().constData());
        ZarnctlProcess elsewhere({"send", "1.5", "--id", "3", "--site", "north", "--dry-run"}, {},
                                 f.environment());
        QCOMPARE(elsewhere.exitCode(), 2);
        QVERIFY2(elsewhere.err().contains("Sign ID 3 is not served by this gateway"),
                 elsewhere.err().constData());
        ZarnctlProcess dry({"send", "1.5", "--id", "1", "--site", "north", "--dry-run"}, {}, f.environment());
        QCOMPARE(dry.exitCode(), 0);
        QVERIFY2(dry.out().contains("{N1,1.5     }"),
                 dry.out().constData()); // the gateway's 8.888, not 8888.88
        QVERIFY2(dry.err().contains("COM1, from --port in " + f.etc.toUtf8() + "/zarnd-north.conf"),
                 dry.err().constData());

        ZarnctlProcess shown(
            {"log", "--site", "north", "--at", QDateTime::currentDateTime().toString(Qt::ISODate)}, {},
            f.environment());
        QCOMPARE(shown.exitCode(), 0);
        QVERIFY2(shown.out().startsWith("COM1 sign 01 line 1: \"1.239\" under 8.888"),
                 shown.out().constData());

        QCOMPARE(readBytes(f.state + "/signs.json"), SiteFixture::memoryOfSign1());
        QVERIFY(!QFileInfo::exists(f.user.auditLogPath()));
        QCOMPARE(f.sign.readAvailable(), QByteArray());

        ZarnctlProcess unknown({"--site", "south", "log"}, {}, f.environment());
        QCOMPARE(unknown.exitCode(), 2);
        QVERIFY2(unknown.err().contains("no gateway of site south here: "), unknown.err().constData());
    }

    // Writing: on the gateway's line, only while no one holds it, and into the
    // gateway's audit log; the gateway's sign memory is its own.
    void aSitesLineIsUsedWhileTheGatewayLetsItGo()
    {
        SiteFixture f;
        LineLock gateway; // as zarnd holds the line during a burst
        QVERIFY(gateway.tryAcquire(f.sign.devicePath()));
        // Every line given, so that nothing is fetched first.
        const QStringList send{"send", "1.5", "1", "1", "1", "1", "1", "--id", "1", "--site", "north"};
        ZarnctlProcess busy(send, {}, f.environment());
        QCOMPARE(busy.exitCode(), 1);
        QVERIFY2(busy.err().contains("busy"), busy.err().constData());
        QCOMPARE(f.sign.readAvailable(), QByteArray());

        gateway.release();
        ZarnctlProcess sent(send, {}, f.environment());
        QCOMPARE(sent.exitCode(), 0);
        QVERIFY(f.sign.readAvailable().startsWith("@@@@@@@@@@{D01,M=TVQ}{N1,1.5     }{N2,   1.   }"));
        const QList<AuditEntry> log = AuditLog::read(f.auditLog());
        QCOMPARE(log.size(), 2);
        QCOMPARE(log.last().program, QString("zarnctl"));
        QCOMPARE(readBytes(f.state + "/signs.json"), SiteFixture::memoryOfSign1());
        QVERIFY(!QFileInfo::exists(f.user.auditLogPath()));
    }

    // Run as root, zarnctl is the gateway's user for the run: a log it starts
    // in the gateway's state directory is the gateway's, not root's.
    void asRootItRunsAsTheGatewaysUser()
    {
        if (::geteuid() != 0)
            QSKIP("needs root");
        SiteFixture f;
        const uid_t nobody = 65534;
        QFile::remove(f.auditLog());
        for (const QString& path : {f.root.path(), f.root.path() + "/var", f.root.path() + "/var/lib"})
            QVERIFY(::chmod(QFile::encodeName(path).constData(), 0755) == 0);
        for (const QString& path : {f.state, f.state + "/balo", f.sign.devicePath()})
            QVERIFY(::chown(QFile::encodeName(path).constData(), nobody, nobody) == 0);
        ZarnctlProcess sent({"send", "1.5", "1", "1", "1", "1", "1", "--id", "1", "--site", "north"}, {},
                            f.environment());
        QCOMPARE(sent.exitCode(), 0);
        QVERIFY2(sent.err().contains("running as nobody, the owner of " + f.state.toUtf8()),
                 sent.err().constData());
        struct stat log { };
        QVERIFY(::stat(QFile::encodeName(f.auditLog()).constData(), &log) == 0);
        QCOMPARE(log.st_uid, nobody);
    }
};

QTEST_GUILESS_MAIN(TestZarnctlSite)
#include "tst_zarnctl_site.moc"

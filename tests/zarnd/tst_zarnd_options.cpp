// zarnd's command line: the options it takes and refuses, the password file
// and the unit's credential, and where its state is kept.

#include "filebytes.h"
#include "options.h"
#include "scopedenv.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

// Checks how GatewayOptions::parse turns an argument list into options or a refusal, using table
// rows for the bulk of the cases and hand-written steps where files or environment variables
// matter. Each table test pairs a _data slot with the slot of the same name, which Qt Test runs
// once per row. A row's error column decides the outcome: empty means parse must return options,
// otherwise it must return none and its message must contain that text. The later tests set
// environment variables through ScopedEnv before calling parse or defaultStateDir, because both
// take defaults from there.
class TestZarndOptions : public QObject {
    Q_OBJECT
private slots:
    void options_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("error"); // empty: accepted
        // --site alone is enough; everything else has a default or may be absent.
        QTest::newRow("minimal") << QStringList{"--site", "s1"} << "";
        QTest::newRow("all line options") << QStringList{"--site", "s1",    "--port",  "2",      "--speed",
                                                         "9600",   "--ids", "1,4,7-9", "--dial", "5551234"}
                                          << "";
        QTest::newRow("no site") << QStringList{"--ids", "1"} << "--site is required";
        // "+" is MQTT's single-level wildcard, so a site holding one can't be a level of a topic
        // that is published to.
        QTest::newRow("site with a wildcard") << QStringList{"--site", "s+1"} << "may not hold";
        QTest::newRow("password on the command line")
            << QStringList{"--site", "s1", "--password", "x"} << "--password-file";
        // User name and password inside the URL are refused, and the message must point to
        // --username instead.
        QTest::newRow("password in the broker URL")
            << QStringList{"--site", "s1", "--broker", "mqtt://u:p@h"} << "--username";
        QTest::newRow("cafile without TLS")
            << QStringList{"--site", "s1", "--cafile", "/etc/ca.pem"} << "mqtts://";
        // One past the upper end of the range 1 to 4.
        QTest::newRow("port 5") << QStringList{"--site", "s1", "--port", "5"} << "--port takes 1 to 4";
        QTest::newRow("odd speed") << QStringList{"--site", "s1", "--speed", "1000"} << "--speed";
        QTest::newRow("ids counting down") << QStringList{"--site", "s1", "--ids", "7-3"} << "7-3";
        QTest::newRow("unknown option") << QStringList{"--site", "s1", "--verbose"} << "unknown option";
        QTest::newRow("state dir") << QStringList{"--site", "s1", "--state-dir", "/var/lib/x"} << "";
        QTest::newRow("empty state dir")
            << QStringList{"--site", "s1", "--state-dir="} << "--state-dir needs";
        QTest::newRow("queue limits")
            << QStringList{"--site", "s1", "--max-queue", "5", "--max-age", "600"} << "";
        // 0 is the value just below the smallest accepted, 1.
        QTest::newRow("queue of 0") << QStringList{"--site", "s1", "--max-queue", "0"}
                                    << "--max-queue takes a whole number from 1";
        QTest::newRow("age not a number")
            << QStringList{"--site", "s1", "--max-age", "1h"} << "--max-age takes a whole number from 1";
        QTest::newRow("metrics on loopback") << QStringList{"--site", "s1", "--metrics", "127.0.0.1:9464"} << "";
        QTest::newRow("metrics on every address")
            << QStringList{"--site", "s1", "--metrics", "0.0.0.0:9464"} << "--metrics-allow-remote";
        // The flag comes before the address it permits, so the check can't depend on the order of
        // the two options.
        QTest::newRow("metrics allowed remote, flag first")
            << QStringList{"--site", "s1", "--metrics-allow-remote", "--metrics", "0.0.0.0:9464"} << "";
        QTest::newRow("remote without metrics")
            << QStringList{"--site", "s1", "--metrics-allow-remote"} << "needs --metrics";
        QTest::newRow("metrics without a port") << QStringList{"--site", "s1", "--metrics", "127.0.0.1"}
                                                << "is not ADDRESS:PORT";
        // The expected text is the path itself: the message has to name the file that could not be
        // used.
        QTest::newRow("missing password file")
            << QStringList{"--site", "s1", "--username", "u", "--password-file", "/nonexistent"}
            << "/nonexistent";
    }
    void options()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, error);
        QString why;
        const std::optional<GatewayOptions> options = GatewayOptions::parse(arguments, &why);
        // Both sides are booleans: a row with an empty error needs a value, a row with a text
        // needs none.
        QCOMPARE(options.has_value(), error.isEmpty());
        // For accepted rows this holds whatever why contains, since every string contains the
        // empty one; it tests the wording of refusals.
        QVERIFY2(why.contains(error), qPrintable(why));
    }

    // As ssh with a private key: a password file the group or others may
    // read or write is refused. A password that would cross the network
    // unencrypted is warned about.
    void passwordFileModeAndPlainBroker_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("broker");
        QTest::addColumn<QString>("error");   // empty: accepted
        QTest::addColumn<QString>("warning"); // empty: none
        QTest::newRow("owner only, mqtts") << 0600 << "mqtts://broker.example"
                                           << ""
                                           << "";
        QTest::newRow("owner only, plain mqtt") << 0400 << "mqtt://broker.example"
                                                << ""
                                                << "unencrypted";
        QTest::newRow("owner only, plain mqtt on this machine") << 0600 << "mqtt://127.0.0.1"
                                                                << ""
                                                                << "";
        // 0640 has the group's read bit, 040; the message must quote the mode in octal.
        QTest::newRow("group may read") << 0640 << "mqtts://broker.example"
                                        << "(mode 0640)"
                                        << "";
        QTest::newRow("others may read") << 0604 << "mqtts://broker.example"
                                         << "chmod 600"
                                         << "";
        QTest::newRow("group may write") << 0620 << "mqtts://broker.example"
                                         << "open to other users"
                                         << "";
    }
    void passwordFileModeAndPlainBroker()
    {
        QFETCH(int, mode);
        QFETCH(QString, broker);
        QFETCH(QString, error);
        QFETCH(QString, warning);
        QTemporaryDir dir;
        const QString path = dir.filePath("password");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("s3cret\n");
        file.close();
        // The mode is set explicitly, since the one a new file gets depends on the umask, and only
        // after writing, since 0400 would keep an ordinary user from opening the file to write.
        QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0);
        QString why;
        const std::optional<GatewayOptions> options = GatewayOptions::parse(
            {"--site", "s1", "--broker", broker, "--username", "u", "--password-file", path}, &why);
        QCOMPARE(options.has_value(), error.isEmpty());
        QVERIFY2(why.contains(error), qPrintable(why));
        // Refused rows end here; reading through an empty optional below would be undefined.
        if (!options)
            return;
        // The file holds "s3cret" and a newline, so the line end must not become part of the
        // password.
        QCOMPARE(options->password, QString("s3cret"));
        const QStringList warnings = options->warnings();
        // Counting as well as searching the text catches a second, unexpected warning, and any
        // warning at all in rows that expect none.
        QCOMPARE(warnings.size(), warning.isEmpty() ? 0 : 1);
        QVERIFY(warnings.join("").contains(warning));
    }

    void stateDirFollowsTheUnitThenTheUsersStateHome()
    {
        // STATE_DIRECTORY may list several directories separated by colons; the first is expected,
        // taken as it stands with no site name added.
        ScopedEnv unit("STATE_DIRECTORY", "/var/lib/balo/zarnd-north:/var/lib/other");
        ScopedEnv home("XDG_STATE_HOME", "/home/u/.state");
        QCOMPARE(GatewayOptions::defaultStateDir("north"), QString("/var/lib/balo/zarnd-north"));
        unit.set({});
        // Unlike the unit's directory, the state home is shared by the user's programs, so
        // balo/zarnd- and the site are appended: "north" gives balo/zarnd-north.
        QCOMPARE(GatewayOptions::defaultStateDir("north"), QString("/home/u/.state/balo/zarnd-north"));
        QString error;
        // Without --state-dir, parse must arrive at the same default as the direct call above.
        QCOMPARE(GatewayOptions::parse({"--site", "north"}, &error)->stateDir,
                 QString("/home/u/.state/balo/zarnd-north"));
    }

    // Under the unit the site's password comes as the credential systemd
    // loaded for this instance alone; an empty line (the unit's default when
    // the site has no password file) means no password.
    void passwordFromTheUnitsCredential()
    {
        QTemporaryDir credentials;
        ScopedEnv unit("CREDENTIALS_DIRECTORY", credentials.path().toLocal8Bit());
        const QString credential = credentials.filePath("broker-password");
        QString error;
        // A lone newline reads as an empty password, so the parse below passes without --username.
        QVERIFY(writeBytes(credential, "\n"));
        std::optional<GatewayOptions> options = GatewayOptions::parse({"--site", "north"}, &error);
        QVERIFY2(options, qPrintable(error));
        QVERIFY(options->password.isEmpty());

        QVERIFY(writeBytes(credential, "s3cret\n"));
        // Leaves the file at 0400, readable by its owner alone. This has to follow the write,
        // which an ordinary user could not do afterwards.
        QFile::setPermissions(credential, QFile::ReadOwner);
        options = GatewayOptions::parse({"--site", "north", "--username", "north"}, &error);
        QVERIFY2(options, qPrintable(error));
        QCOMPARE(options->password, QString("s3cret"));
        // The credential still holds s3cret, so leaving out --username now is refused, although
        // the same arguments passed while the line was empty.
        QVERIFY(!GatewayOptions::parse({"--site", "north"}, &error));
        QVERIFY2(error.contains("needs --username"), qPrintable(error));
    }
};

// Runs the slots under a QCoreApplication, so no display is needed. The moc include has to stay,
// as the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestZarndOptions)
#include "tst_zarnd_options.moc"

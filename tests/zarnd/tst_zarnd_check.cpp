// zarnd --check against a real mosquitto with the README's users and the ACL
// the package ships, and a virtual sign: the README's set-up passes, and each
// fault fails the line that names it, with its fix, and only that one.

#include "gateway_rig.h"
#include "virtualsignprocess.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>

namespace {

struct CheckRun {
    int exitCode = -1;
    QByteArray output;

    // The checks that failed, by name ("password file", "publish balo/north/status").
    QStringList failed() const
    {
        QStringList names;
        static const QRegularExpression failLine(QStringLiteral("^FAIL (.+?): "));
        for (const QByteArray& line : output.split('\n'))
            if (const auto match = failLine.match(QString::fromUtf8(line)); match.hasMatch())
                names << match.captured(1);
        return names;
    }
    QByteArray line(const QByteArray& start) const
    {
        for (const QByteArray& line : output.split('\n'))
            if (line.startsWith(start))
                return line;
        return {};
    }
};

} // namespace

class TestZarndCheck : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        m_broker = std::make_unique<MosquittoBroker>(brokerConfig(MosquittoBroker::shippedAcl()));
        QVERIFY(m_broker->isRunning());
        m_sign = std::make_unique<VirtualSignProcess>(QStringList{"--id", "1,2"});
        QVERIFY(VirtualSignProcess::waitForLink(m_config.baloDir() + "/COM1"));
        m_state = m_files.path() + "/state";
    }

    void check_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<int>("passwordMode");
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<QByteArray>("aclLeftOut"); // a line of the shipped ACL, for a broker of its own
        QTest::addColumn<QStringList>("failed");
        QTest::addColumn<QByteArray>("said"); // in the first failed line

        const QStringList publishes = {
            "publish balo/north/sign/+/result",     "publish balo/north/sign/+/state",
            "publish balo/north/sign/+/schedule",   "publish balo/north/priceset/result",
            "publish balo/north/priceset/schedule", "publish balo/north/status"};
        // The gateway may only read its command topics, so no probe of its own
        // shows those: the others coming back stand for them. Shut out, it has none.
        const QStringList subscriptions = {
            "subscribe balo/north/sign/+/cmd",      "subscribe balo/north/priceset/cmd",
            "subscribe balo/north/sign/+/force",    "subscribe balo/north/priceset/force",
            "subscribe balo/north/sign/+/schedule", "subscribe balo/north/priceset/schedule",
            "subscribe balo/north/status"};
        const QStringList readme = {"--state-dir", "STATE", "--ids", "1,2"};
        const QStringList none;
        QTest::newRow("the README's set-up") << "north" << QByteArray("north-pw") << 0600 << readme << none
                                             << QByteArray() << none << QByteArray();
        // A gateway's user not named after its site: the patterns give it
        // balo/northgw/..., so the broker refuses every publish and delivers nothing.
        QTest::newRow("the ACL shuts the user out")
            << "northgw" << QByteArray("gw-pw") << 0600 << readme << none << QByteArray()
            << subscriptions + publishes << QByteArray("let user northgw read balo/north/sign/+/cmd");
        QTest::newRow("the ACL lacks the grant of the state")
            << "north" << QByteArray("north-pw") << 0600 << readme << none
            << QByteArray("pattern write balo/%u/sign/+/state")
            << QStringList{"publish balo/north/sign/+/state"}
            << QByteArray("\"pattern write balo/%u/sign/+/state\"");
        QTest::newRow("the password file open to the group")
            << "north" << QByteArray("north-pw") << 0640 << readme << none << QByteArray()
            << QStringList{"password file"} << QByteArray("chmod 600");
        // A wrong password, and a sign (03) that is not on the line.
        QTest::newRow("a wrong password, a sign that does not answer")
            << "north" << QByteArray("guess") << 0600 << QStringList{"--state-dir", "STATE", "--ids", "1,3"}
            << none << QByteArray() << QStringList{"broker", "sign 03"} << QByteArray("refused the login");
        // XDG_STATE_HOME set as the unit sets it, but not STATE_DIRECTORY: the
        // default state directory doubles the unit's (…/zarnd-north/balo/zarnd-north).
        QTest::newRow("the state directory doubled, a guard file with an error")
            << "north" << QByteArray("north-pw") << 0600 << QStringList{"--ids", "1,2", "--guards", "GUARDS"}
            << QStringList{"XDG_STATE_HOME=@STATE@/zarnd-north"} << QByteArray()
            << QStringList{"state directory", "guards"}
            << QByteArray("set STATE_DIRECTORY=" + m_state.toUtf8() + "/zarnd-north");
    }

    void check()
    {
        QFETCH(QString, user);
        QFETCH(QByteArray, password);
        QFETCH(int, passwordMode);
        QFETCH(QStringList, extra);
        QFETCH(QStringList, environment);
        QFETCH(QByteArray, aclLeftOut);
        QFETCH(QStringList, failed);
        QFETCH(QByteArray, said);

        const QString passwordFile = m_files.path() + "/north.password";
        QFile::remove(passwordFile);
        QVERIFY(writeBytes(passwordFile, password + "\n"));
        QVERIFY(QFile::setPermissions(passwordFile, QFileDevice::Permissions(modeFlags(passwordMode))));
        const QString guards = writeGuards(m_files, "[*/*]\nline1.max = cheap\n");
        extra.replaceInStrings(QRegularExpression("^STATE$"), m_state);
        extra.replaceInStrings(QRegularExpression("^GUARDS$"), guards);
        environment.replaceInStrings("@STATE@", m_state);

        std::unique_ptr<MosquittoBroker> ownBroker;
        if (!aclLeftOut.isEmpty()) {
            QByteArray acl = MosquittoBroker::shippedAcl();
            QVERIFY(acl.contains(aclLeftOut + "\n"));
            ownBroker = std::make_unique<MosquittoBroker>(brokerConfig(acl.replace(aclLeftOut + "\n", "")));
            QVERIFY(ownBroker->isRunning());
        }
        const MosquittoBroker& broker = ownBroker ? *ownBroker : *m_broker;
        const CheckRun run =
            runCheck(QStringList{"--broker", broker.url(), "--site", "north", "--username", user,
                                 "--password-file", "-", "--port", "1", "--speed", "9600"}
                         + extra,
                     passwordFile, environment);
        QVERIFY2(run.failed() == failed, run.output.constData());
        QCOMPARE(run.exitCode, failed.isEmpty() ? 0 : 1);
        if (failed.isEmpty()) {
            // One line for each check, every one of them passed.
            for (const char* name :
                 {"PASS state directory", "PASS audit log", "PASS password file", "PASS guards",
                  "PASS broker", "PASS subscribe balo/north/status", "PASS publish balo/north/sign/+/state",
                  "PASS line", "PASS sign 01", "PASS sign 02"})
                QVERIFY2(!run.line(name).isEmpty(), qPrintable(name + QString("\n") + run.output));
        } else {
            const QByteArray first = run.line("FAIL " + failed.first().toUtf8());
            QVERIFY2(first.contains(said), first.constData());
            QVERIFY2(first.contains("; fix: "), first.constData());
        }
    }

    // A gateway that runs meanwhile takes the check's probes on its command
    // topics for what they are: no command, so it answers none of them. The
    // broker's ACL here lets the user write there too (pattern readwrite
    // balo/%u/#, as sites with a broad ACL have it), so the probes reach them.
    void probesPassOverARunningGateway()
    {
        MosquittoBroker broker(
            brokerConfig("user office\ntopic readwrite balo/#\n\npattern readwrite balo/%u/#\n"));
        QVERIFY(broker.isRunning());
        TopicWatcher results(broker, "balo/north/sign/+/result", {"-u", "office", "-P", "office-pw"});
        QVERIFY(results.waitReady());
        const QString passwordFile = m_files.path() + "/north.password";
        QFile::remove(passwordFile);
        QVERIFY(writeBytes(passwordFile, "north-pw\n"));
        QVERIFY(QFile::setPermissions(passwordFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        TopicWatcher status(broker, "balo/north/status", {"-u", "office", "-P", "office-pw"});
        QVERIFY(status.waitReady());
        // Without read-backs: signs 1 and 2 are not there, and reading them
        // back would hold the line that the check tries too.
        GatewayProcess gateway({"--broker", broker.url(), "--site", "north", "--username", "north",
                                "--password-file", passwordFile, "--port", "1", "--ids", "1,2", "--state-dir",
                                m_files.path() + "/gateway", "--watch", "0"},
                               m_state);
        QVERIFY(QTest::qWaitFor([&] { return !status.payloadsOn("balo/north/status").isEmpty(); }, 15000));

        const CheckRun run =
            runCheck({"--broker", broker.url(), "--site", "north", "--username", "north", "--password-file",
                      "-", "--port", "1", "--ids", "1,2", "--state-dir", m_state},
                     passwordFile);
        QCOMPARE(run.failed(), QStringList());
        // A result would have come at once; give it the time of a command's answer.
        QTest::qWait(1000);
        for (const auto& [topic, payload] : results.messages()) // the check's own probes come too
            QVERIFY2(payload.startsWith("zarnd --check probe "), payload.constData());
        QVERIFY2(!gateway.log().contains("refus"), gateway.log().constData());
    }

    // The gateway itself, started by hand with the unit's XDG_STATE_HOME and
    // no STATE_DIRECTORY, cannot make the doubled state directory (here, since
    // the tests run as root, because the unit's is a file) and says which
    // variable to set.
    void gatewayNamesTheVariableOfADoubledStateDirectory()
    {
        const QString unitDir = m_files.path() + "/zarnd-north";
        QVERIFY(writeBytes(unitDir, "not a folder"));
        GatewayProcess gateway({"--broker", m_broker->url(), "--site", "north", "--port", "1"}, unitDir);
        QVERIFY(gateway.process().waitForFinished(15000));
        QCOMPARE(gateway.process().exitCode(), 1);
        const QByteArray said = gateway.log();
        QVERIFY2(said.contains("cannot make the state directory " + unitDir.toUtf8() + "/balo/zarnd-north"),
                 said.constData());
        QVERIFY2(said.contains("set STATE_DIRECTORY=" + unitDir.toUtf8()), said.constData());
        QFile::remove(unitDir);
    }

private:
    static MosquittoBroker::Config brokerConfig(const QByteArray& acl)
    {
        MosquittoBroker::Config config;
        config.users = {{"north", "north-pw"}, {"northgw", "gw-pw"}, {"office", "office-pw"}};
        config.acl = acl;
        return config;
    }

    static QFileDevice::Permissions modeFlags(int mode)
    {
        QFileDevice::Permissions flags;
        if (mode & 0400)
            flags |= QFileDevice::ReadOwner;
        if (mode & 0200)
            flags |= QFileDevice::WriteOwner;
        if (mode & 0040)
            flags |= QFileDevice::ReadGroup;
        return flags;
    }

    // zarnd --check with the password file on standard input, as root hands it
    // over in the README (runuser ... < /etc/balo/zarnd-north.password).
    CheckRun runCheck(const QStringList& arguments, const QString& passwordFile,
                      const QStringList& environment = {})
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("STATE_DIRECTORY");
        env.insert("XDG_STATE_HOME", m_state);
        for (const QString& entry : environment)
            env.insert(entry.section('=', 0, 0), entry.section('=', 1));
        process.setProcessEnvironment(env);
        process.setStandardInputFile(passwordFile);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(qEnvironmentVariable("BALO_BIN_DIR") + "/zarnd", QStringList{"--check"} + arguments);
        CheckRun run;
        if (!process.waitForFinished(60000))
            return run;
        run.exitCode = process.exitCode();
        run.output = process.readAllStandardOutput();
        return run;
    }

    TempConfig m_config;
    QTemporaryDir m_files;
    QString m_state;
    std::unique_ptr<MosquittoBroker> m_broker;
    std::unique_ptr<VirtualSignProcess> m_sign;
};

QTEST_GUILESS_MAIN(TestZarndCheck)
#include "tst_zarnd_check.moc"

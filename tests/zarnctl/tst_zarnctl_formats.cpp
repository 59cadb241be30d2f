// zarnctl and the sign's own formats: what a fetch finds decides what a send
// may write and how it is fitted, the sign memory keeps it for the next run,
// and "formats" prints it.

#include "filebytes.h"
#include "zarnctlfixture.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

class TestZarnctlFormats : public QObject {
    Q_OBJECT
private slots:
    // The fetch for a kept line finds other formats than the value was fitted
    // to: a value they cannot hold is not written at all, one they can is
    // fitted to them, and the sign memory has them for the next send.
    void aSendFollowsTheFormatsTheFetchFinds()
    {
        CtlFixture f; // ZARN.INI: 8888.88 on line 1, and nothing known of the sign
        const QByteArray request = kHeader00 + "{US}{E}";
        const QList<QByteArray> values = {"  12.5  ", " 1.5    ", "", "", "", ""};
        QList<QByteArray> signFormats = {"8.888", "88.888", "8888.88", "", "8888", "9.88"};

        Zarnctl unfit({"send", "12.5", "-", "--device", f.sign.devicePath()});
        QCOMPARE(f.sign.readExactly(request.size(), 10000), request);
        f.sign.write(reply(values, signFormats));
        QCOMPARE(unfit.exitCode(), 2);
        QVERIFY2(unfit.err().startsWith("zarnctl: sign 00 send: line 1: \"12.5\" does not fit the format "
                                        "\"8.888   \"")
                     && unfit.err().contains("line 1 has 8.888 now, not 8888.88")
                     && unfit.err().contains("nothing was written"),
                 unfit.err().constData());
        QCOMPARE(f.sign.readFor(300), QByteArray());

        // Planned for 8.888 now; the sign is back at 8888.88 by the time of the send.
        signFormats[0] = "8888.88";
        Zarnctl refit({"send", "1.5", "-", "--device", f.sign.devicePath()});
        QCOMPARE(f.sign.readExactly(request.size(), 10000), request);
        f.sign.write(reply(values, signFormats));
        const QByteArray send =
            kHeader00 + "{N1,   1.5  }{N2, 1.5    }{N3,        }{N4,        }{N5,        }{N6,        }{E}";
        QCOMPARE(f.sign.readExactly(send.size(), 10000), send);
        QCOMPARE(refit.exitCode(), 0);
        QVERIFY2(refit.err().contains("line 1 has 8888.88 now, not 8.888"), refit.err().constData());
        const QList<AuditEntry> log = f.audit();
        QCOMPARE(log.size(), 3); // the two fetches and the one send
        QCOMPARE(log[2].message, send);
    }

    // A sign that restarted with its factory formats keeps what it is sent, but
    // shows it under other formats: the verify fails and says what it shows.
    // (Every line given, so that no fetch comes first to tell the formats.)
    void verifyFailsOnASignThatLostItsFormats()
    {
        TempConfig config;
        std::optional<SignProcess> sign(std::in_place, QStringList{"--formats", "8.888"});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(config.baloDir() + "/COM1").isSymLink(), 20000);
        QCOMPARE(Zarnctl({"fetch", "--quiet"}).exitCode(), 0); // the sign's own formats remembered
        sign.reset();
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo(config.baloDir() + "/COM1").isSymLink(), 20000);
        sign.emplace(QStringList{"--formats", "8888.88"});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(config.baloDir() + "/COM1"), 20000);

        Zarnctl send({"send", "1.899", "", "", "", "", "", "--verify"});
        QCOMPARE(send.exitCode(), 1);
        QVERIFY2(
            send.err().contains("line 1: the sign shows \"1 89.  \" under 8888.88; sent \"1.899\" for 8.888"),
            send.err().constData());
    }

    // The README's cron line on signs whose formats are not ZARN.INI's: refused
    // while only ZARN.INI's masks are known, and sent once a fetch has shown
    // the signs' own formats, which "formats" without formats then prints.
    void theCronLineFitsTheSignsOwnFormats()
    {
        TempConfig config;
        SignProcess sign({"--id", "1-3", "--formats", "8.888,8.888,8.888"});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(config.baloDir() + "/COM1").isSymLink(), 20000);
        const QStringList cron = {"send", "1.239", "1.299", "1.459",    "-",      "-",
                                  "-",    "--id",  "1-3",   "--verify", "--quiet"};

        Zarnctl unknown(cron);
        QCOMPARE(unknown.exitCode(), 2);
        QCOMPARE(unknown.err().count('\n'), 1);
        QVERIFY2(unknown.err().startsWith("zarnctl: sign 01 send: line 1: ")
                     && unknown.err().contains("(format from ZARN.INI; the sign's own is not known)"),
                 unknown.err().constData());
        Zarnctl iniFormats({"formats", "--id", "1"});
        QCOMPARE(iniFormats.exitCode(), 0);
        QVERIFY2(iniFormats.out().startsWith("Sign 01 on COM1\nLine  Format      From\n"
                                             "1     \"8888.88\"   ZARN.INI (the sign's own is not known)\n"),
                 iniFormats.out().constData());
        QVERIFY(AuditLog::read(config.auditLogPath()).isEmpty());

        Zarnctl fetch({"fetch", "--id", "1-3", "--quiet"});
        QCOMPARE(fetch.exitCode(), 0);
        QVERIFY(QFileInfo::exists(signMemoryPath(config)));
        Zarnctl known({"formats", "--id", "1,3", "--json"});
        QCOMPARE(known.exitCode(), 0);
        const QList<QByteArray> signs = known.out().trimmed().split('\n');
        QCOMPARE(signs.size(), 2);
        for (int i = 0; i < 2; ++i) {
            const QJsonObject object = QJsonDocument::fromJson(signs[i]).object();
            QCOMPARE(object.value("id").toInt(), i == 0 ? 1 : 3);
            QCOMPARE(object.value("port").toString(), QString("COM1"));
            QCOMPARE(object.value("formats").toArray().at(0).toString(), QString("8.888   "));
            QCOMPARE(object.value("sources").toArray().at(0).toString(), QString("fetch"));
            QVERIFY(QDateTime::fromString(object.value("times").toArray().at(0).toString(), Qt::ISODate)
                        .isValid());
        }
        Zarnctl plain({"formats", "--id", "2"});
        QCOMPARE(plain.exitCode(), 0);
        QVERIFY2(plain.out().contains("1     \"8.888   \"  the sign's own, from a fetch at "),
                 plain.out().constData());

        Zarnctl morning(cron);
        QCOMPARE(morning.exitCode(40000), 0);
        QCOMPARE(morning.out() + morning.err(), QByteArray());
        Zarnctl look({"fetch", "--id", "3", "--json"});
        QCOMPARE(look.exitCode(), 0);
        const QJsonArray values =
            QJsonDocument::fromJson(look.out().trimmed()).object().value("values").toArray();
        QCOMPARE(values.at(2).toString(), QString("1.459   "));

        // The sign's own format refuses what does not fit it, and names it.
        Zarnctl tooLarge({"send", "12.5", "--id", "2", "--quiet"});
        QCOMPARE(tooLarge.exitCode(), 2);
        QVERIFY2(
            tooLarge.err().startsWith("zarnctl: sign 02 send: line 1: ")
                && tooLarge.err().contains("\"8.888   \"") && !tooLarge.err().contains("ZARN.INI")
                && tooLarge.err().contains("; send a value that fits, or give line 1 a format that holds "
                                           "it: zarnctl formats --id 2 FORMAT")
                && tooLarge.err().count('\n') == 1,
            tooLarge.err().constData());
    }

    // A sign memory that is not one is named, left as it is, and ZARN.INI's
    // masks apply meanwhile.
    void aForeignSignMemoryIsLeftAlone()
    {
        CtlFixture f;
        const QByteArray foreign = "{\"lines\": [";
        QVERIFY(QDir().mkpath(QFileInfo(signMemoryPath(f.config)).path()));
        writeFile(signMemoryPath(f.config), foreign);
        Zarnctl fetch({"fetch", "--quiet"});
        QCOMPARE(f.sign.readExactly(28, 10000), kHeader00 + "{US}{E}");
        f.sign.write(reply({"1"}, {"8.888"}));
        QCOMPARE(fetch.exitCode(), 0);
        QVERIFY2(
            fetch.err().startsWith(("zarnctl: " + signMemoryPath(f.config) + ": not valid JSON").toUtf8())
                && fetch.err().trimmed().endsWith("; ignored") && fetch.err().count('\n') == 1,
            fetch.err().constData());
        QCOMPARE(readBytes(signMemoryPath(f.config)), foreign);
    }
};

QTEST_GUILESS_MAIN(TestZarnctlFormats)
#include "tst_zarnctl_formats.moc"

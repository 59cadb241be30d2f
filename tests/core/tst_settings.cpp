#include "settings.h"

#include "exception.h"

#include <QFile>
#include <QTest>

#include "../platform/filebytes.h"

#include "tempconfig.h"

namespace {

const QByteArray kDefaultFile = "[SYSTEM]\nPHONE_NUMBER=\n\n"
                                "[Send]\nPORT=0\nSPEED=6\n\n"
                                "[Screen]\n"
                                "caption1=Caption 1\ncaption2=Caption 2\ncaption3=Caption 3\n"
                                "caption4=Caption 4\ncaption5=Caption 5\ncaption6=Caption 6\n"
                                "mask1=8888.88\nmask2=8888.88\nmask3=8888.88\n"
                                "mask4=8888.88\nmask5=8888.88\nmask6=8888.88\n";

} // namespace

class TestSettings : public QObject {
    Q_OBJECT

private slots:
    void strToInt_data();
    void strToInt();
    void baudRateForIndex_data();
    void baudRateForIndex();

    void firstStartCreatesFileWithDefaults();
    void partialFileIsReadAndLeftAlone();
    void badNumberStopsTheLoad_data();
    void badNumberStopsTheLoad();
    void saveAndLoadRoundTrip();
    void longCaptionComesBackCut();
};

void TestSettings::strToInt_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<qint32>("expected");
    QTest::newRow("digits") << "12" << true << 12;
    QTest::newRow("leading blank") << " 7" << true << 7;
    QTest::newRow("plus sign") << "+3" << true << 3;
    QTest::newRow("minus zero") << "-0" << true << 0;
    QTest::newRow("negative after blanks") << "  -15" << true << -15;
    QTest::newRow("leading zeros") << "000000000006" << true << 6;
    QTest::newRow("hex") << "$1F" << true << 31;
    QTest::newRow("hex lower case") << "$1f" << true << 31;
    QTest::newRow("hex eight digits wrap") << "$FFFFFFFF" << true << -1;
    QTest::newRow("largest") << "2147483647" << true << 2147483647;
    QTest::newRow("smallest") << "-2147483648" << true << qint32(-2147483647 - 1);
    QTest::newRow("too large") << "2147483648" << false << 0;
    QTest::newRow("too small") << "-2147483649" << false << 0;
    QTest::newRow("empty") << "" << false << 0;
    QTest::newRow("blanks only") << "  " << false << 0;
    QTest::newRow("trailing letter") << "12a" << false << 0;
    QTest::newRow("trailing blank") << "1 " << false << 0;
    QTest::newRow("leading tab") << "\t1" << false << 0;
    QTest::newRow("dollar alone") << "$" << false << 0;
    QTest::newRow("nine hex digits") << "$123456789" << false << 0;
    QTest::newRow("signed hex") << "-$1" << false << 0;
    QTest::newRow("C hex") << "0x10" << false << 0;
    QTest::newRow("double sign") << "--1" << false << 0;
    QTest::newRow("sign alone") << "-" << false << 0;
    QTest::newRow("letters") << "COM" << false << 0;
    QTest::newRow("non-ASCII digit") << QString::fromUtf8("\xD9\xA3") << false << 0;
}

void TestSettings::strToInt()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(qint32, expected);
    if (valid) {
        QCOMPARE(StrToInt(text), expected);
        return;
    }
    try {
        StrToInt(text);
        QFAIL("no error raised");
    } catch (const EConvertError& error) {
        QCOMPARE(error.message(), "'" + text + "' is not a valid integer value");
    }
}

void TestSettings::baudRateForIndex_data()
{
    QTest::addColumn<qint32>("index");
    QTest::addColumn<qint32>("baud");
    QTest::newRow("first") << 0 << 150;
    QTest::newRow("default") << 6 << 9600;
    QTest::newRow("last") << 10 << 115200;
    QTest::newRow("below the table") << -1 << 9600;
    QTest::newRow("above the table") << 11 << 9600;
}

void TestSettings::baudRateForIndex()
{
    QFETCH(qint32, index);
    QFETCH(qint32, baud);
    QCOMPARE(::baudRateFor(index), baud);
}

void TestSettings::firstStartCreatesFileWithDefaults()
{
    TempConfig config;
    ConsoleSettings settings;
    settings.WindowsDirectory = config.baloDir();
    settings.ManualDim = 1;
    settings.FixedLevel = 2;

    LoadSettings(settings);

    QCOMPARE(settingsPath(settings), config.iniPath());
    QCOMPARE(readBytes(config.iniPath()), kDefaultFile);
    QCOMPARE(settings.PortIndex, 0);
    QCOMPARE(settings.SpeedIndex, 6);
    QCOMPARE(::baudRateFor(settings.SpeedIndex), 9600);
    QCOMPARE(settings.Captions[5], QString("Caption 6"));
    QCOMPARE(settings.Formats[0], QString("8888.88"));
    QCOMPARE(settings.PhoneNumber, QString());
    QCOMPARE(settings.ManualDim, 1); // dimming is not the file's business
    QCOMPARE(settings.FixedLevel, 2);
    QCOMPARE(settings.WindowsDirectory, config.baloDir());
}

void TestSettings::partialFileIsReadAndLeftAlone()
{
    TempConfig config;
    const QByteArray content = "; edited by hand\r\n[Send]\r\nPORT=2\r\n";
    QVERIFY(writeBytes(config.iniPath(), content));
    ConsoleSettings settings;
    settings.WindowsDirectory = config.baloDir() + "  ";

    LoadSettings(settings);

    QCOMPARE(settings.PortIndex, 2);
    QCOMPARE(settings.SpeedIndex, 6);
    QCOMPARE(settings.Captions[0], QString("Caption 1"));
    QCOMPARE(settings.Formats[5], QString("8888.88"));
    QCOMPARE(readBytes(config.iniPath()), content);
}

void TestSettings::badNumberStopsTheLoad_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("message");
    QTest::addColumn<qint32>("portIndex");
    QTest::newRow("PORT letters") << QByteArray("[SYSTEM]\nPHONE_NUMBER=555 0100\n[Send]\nPORT=COM2\nSPEED=6\n")
                                  << "'COM2' is not a valid integer value" << 0;
    QTest::newRow("PORT empty") << QByteArray("[SYSTEM]\nPHONE_NUMBER=555 0100\n[Send]\nPORT=\n")
                                << "'' is not a valid integer value" << 0;
    QTest::newRow("SPEED after a good PORT") << QByteArray("[SYSTEM]\nPHONE_NUMBER=555 0100\n[Send]\nPORT=3\nSPEED=fast\n")
                                             << "'fast' is not a valid integer value" << 3;
}

void TestSettings::badNumberStopsTheLoad()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, message);
    QFETCH(qint32, portIndex);
    TempConfig config;
    QVERIFY(writeBytes(config.iniPath(), content));
    ConsoleSettings settings;
    settings.WindowsDirectory = config.baloDir();

    try {
        LoadSettings(settings);
        QFAIL("no error raised");
    } catch (const EConvertError& error) {
        QCOMPARE(error.message(), message);
    }
    QCOMPARE(settings.PhoneNumber, QString("555 0100"));
    QCOMPARE(settings.PortIndex, portIndex);
    QCOMPARE(settings.SpeedIndex, 0);
    QCOMPARE(settings.Captions[0], QString());
    QCOMPARE(settings.Formats[5], QString());
    QCOMPARE(readBytes(config.iniPath()), content);
}

void TestSettings::saveAndLoadRoundTrip()
{
    TempConfig config;
    ConsoleSettings saved;
    saved.WindowsDirectory = config.baloDir();
    saved.PortIndex = 7;    // outside COM1..COM4: kept as it is
    saved.SpeedIndex = -3;  // outside the table: kept as it is
    saved.PhoneNumber = "0049 30 1234";
    for (int line = 0; line < kLineCount; ++line) {
        saved.Captions[size_t(line)] = QString("Price %1").arg(line + 1);
        saved.Formats[size_t(line)] = QString("8.8%1").arg(line);
    }
    saved.ManualDim = 1;
    saved.DayLevel = 3;
    SaveSettings(saved);
    QVERIFY(readBytes(config.iniPath()).contains("[Send]\nPORT=7\nSPEED=-3\n"));

    ConsoleSettings loaded;
    loaded.WindowsDirectory = config.baloDir();
    LoadSettings(loaded);
    QCOMPARE(loaded.PortIndex, 7);
    QCOMPARE(loaded.SpeedIndex, -3);
    QCOMPARE(loaded.PhoneNumber, saved.PhoneNumber);
    QCOMPARE(loaded.Captions, saved.Captions);
    QCOMPARE(loaded.Formats, saved.Formats);
    QCOMPARE(loaded.ManualDim, 0);
    QCOMPARE(loaded.DayLevel, 0);
}

void TestSettings::longCaptionComesBackCut()
{
    TempConfig config;
    QVERIFY(writeBytes(config.iniPath(), "[Screen]\ncaption3=" + QByteArray(250, 'c') + "\n"));
    ConsoleSettings settings;
    settings.WindowsDirectory = config.baloDir();
    LoadSettings(settings);
    QCOMPARE(settings.Captions[2], QString(199, 'c'));
}

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"

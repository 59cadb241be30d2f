/*
 * Checks how the console settings are read from and written to their INI file, along with the
 * number conversion and the baud rate lookup. The fullest tests put raw bytes into a TempConfig
 * folder, call LoadSettings(), change a field, call SaveSettings() and compare the file byte for
 * byte. WindowsDirectory has to be set before either call, as it decides which file is used.
 * Comparing bytes and not parsed values shows that a save leaves alone whatever it was not asked
 * to change.
 */
#include "settings.h"

#include "exception.h"

#include <QFile>
#include <QStringEncoder>
#include <QTest>

#include "filebytes.h"

#include "scopedenv.h"
#include "tempconfig.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What LoadSettings() writes when no file exists. The same defaults stand in for missing keys of
// an existing file, but are not added to it.
const QByteArray kDefaultFile = "[SYSTEM]\nPHONE_NUMBER=\n\n"
                                "[Send]\nPORT=0\nSPEED=6\n\n"
                                "[Screen]\n"
                                "caption1=Caption 1\ncaption2=Caption 2\ncaption3=Caption 3\n"
                                "caption4=Caption 4\ncaption5=Caption 5\ncaption6=Caption 6\n"
                                "mask1=8888.88\nmask2=8888.88\nmask3=8888.88\n"
                                "mask4=8888.88\nmask5=8888.88\nmask6=8888.88\n";

// A complete settings file; PORT is 1, so that a save with another port changes
// exactly that value.
QByteArray settingsFile(const QByteArray& eol, const QList<QByteArray>& captions, const QByteArray& end = {})
{
    QByteArray file = "[SYSTEM]" + eol + "PHONE_NUMBER=0049 30 1234" + eol + eol + "[Send]" + eol + "PORT=1"
                      + eol + "SPEED=6" + eol + eol + "[Screen]" + eol;
    // value() gives an empty array past the end of the list, so a test may pass fewer than six
    // captions: with just a and b, caption3 to caption6 are written empty.
    for (int n = 0; n < kLineCount; ++n)
        file += "caption" + QByteArray::number(n + 1) + "=" + captions.value(n) + eol;
    for (int n = 0; n < kLineCount; ++n)
        file += "mask" + QByteArray::number(n + 1) + "=8888.88" + eol;
    return file + end;
}

QList<QByteArray> encodedAll(const QStringList& texts, const char* converter)
{
    // Qt itself knows the Unicode encodings and Latin-1; names such as windows-950 need a Qt with
    // ICU support. The check for fixed bytes in captionsSurviveLoadSaveLoad() shows when the
    // conversion did not give the bytes meant.
    QStringEncoder encoder(converter);
    QList<QByteArray> bytes;
    for (const QString& text : texts)
        bytes.append(encoder.encode(text));
    return bytes;
}

QStringList captionsOf(const ConsoleSettings& settings)
{
    return QStringList(settings.Captions.begin(), settings.Captions.end());
}

// The fifteen keys as single writes would store them, in file order.
QList<IniFile::Entry> keysOf(const ConsoleSettings& s)
{
    QList<IniFile::Entry> keys = {{"SYSTEM", "PHONE_NUMBER", s.PhoneNumber},
                                  {"Send", "PORT", QString::number(s.PortIndex)},
                                  {"Send", "SPEED", QString::number(s.SpeedIndex)}};
    for (int n = 0; n < kLineCount; ++n)
        keys.append({"Screen", QString("caption%1").arg(n + 1), s.Captions[size_t(n)]});
    for (int n = 0; n < kLineCount; ++n)
        keys.append({"Screen", QString("mask%1").arg(n + 1), s.Formats[size_t(n)]});
    return keys;
}

QString saveError(const ConsoleSettings& settings)
{
    try {
        SaveSettings(settings);
        return {};
    } catch (const ESaveError& error) {
        return error.message();
    }
}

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

    void captionsSurviveLoadSaveLoad_data();
    void captionsSurviveLoadSaveLoad();
    void textTheCodePageCannotHoldIsRefused();
    void saveReplacesTheFileOnce();
    void failedSaveNamesFileAndCause_data();
    void failedSaveNamesFileAndCause();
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
    // Eight hex digits fill all 32 bits and are taken as a bit pattern, so the top bit makes the
    // result negative; a ninth digit is an error.
    QTest::newRow("hex eight digits wrap") << "$FFFFFFFF" << true << -1;
    QTest::newRow("largest") << "2147483647" << true << 2147483647;
    // Written as a subtraction because 2147483648 does not fit an int: the plain literal with a
    // minus would have a wider type than the qint32 column.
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
    // Unicode counts this character as a digit, so a check with QChar::isDigit() would let it
    // through; StrToInt() has to refuse it.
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
        // QFAIL records the failure and returns; it throws nothing, so the handler below sees just
        // the errors of StrToInt().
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
    // Indexes 0 to 10 are in the table. Just outside it the result is 9600, the rate of the
    // default index 6, instead of an error.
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
    // The two trailing blanks must not lead to another folder: PORT comes back as 2, which is in
    // the file, and not as the default 0.
    settings.WindowsDirectory = config.baloDir() + "  ";

    LoadSettings(settings);

    QCOMPARE(settings.PortIndex, 2);
    // Keys that are missing take their defaults in memory; the file stays as it was, comment line
    // and CR LF included.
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
    QTest::newRow("PORT letters") << QByteArray(
        "[SYSTEM]\nPHONE_NUMBER=555 0100\n[Send]\nPORT=COM2\nSPEED=6\n")
                                  << "'COM2' is not a valid integer value" << 0;
    // An empty value is not a missing key: without the line PORT would be 0, but with nothing
    // behind the equals sign it is an error.
    QTest::newRow("PORT empty") << QByteArray("[SYSTEM]\nPHONE_NUMBER=555 0100\n[Send]\nPORT=\n")
                                << "'' is not a valid integer value" << 0;
    QTest::newRow("SPEED after a good PORT")
        << QByteArray("[SYSTEM]\nPHONE_NUMBER=555 0100\n[Send]\nPORT=3\nSPEED=fast\n")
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
    // Loading goes phone number, PORT, SPEED, captions, and sets the fields one by one. What came
    // before the bad number is kept, so in the last row PORT is 3. What follows keeps the value of
    // a new ConsoleSettings, hence speed 0 and not the default 6.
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
    saved.PortIndex = 7;   // outside COM1..COM4: kept as it is
    saved.SpeedIndex = -3; // outside the table: kept as it is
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
    // Both were set before the save, and a fresh object still has 0 after loading: dimming does
    // not pass through the file.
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

void TestSettings::captionsSurviveLoadSaveLoad_data()
{
    QTest::addColumn<QByteArray>("codePage"); // BALO_CODEPAGE; unset when empty
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("captions");

    // Second bytes 5C ("\") and 5D ("]"), a quoted caption, brackets and a
    // backslash of their own.
    const QStringList chinese = {QStringLiteral("\u8A31\u529F"), QStringLiteral("\u4E5F\u5305"),
                                 QStringLiteral("\u8A31"),       QStringLiteral("Gold \u91D1"),
                                 QStringLiteral("[\u4E5F]"),     QStringLiteral("\u50F9 \\ x")};
    QList<QByteArray> big5 = encodedAll(chinese, "windows-950");
    // Quotes around the value are taken off on reading, so the expected caption has none, yet they
    // must still be in the file after the save.
    big5[2] = '"' + big5[2] + '"';
    // BALO_CODEPAGE is unset here and in the UTF-8 row, with the same captions expected, so the
    // encoding has to be worked out from the bytes of the file.
    QTest::newRow("950, CR LF, ^Z") << QByteArray() << settingsFile("\r\n", big5, "\x1A") << chinese;
    QList<QByteArray> utf8 = encodedAll(chinese, "UTF-8");
    utf8[2] = '"' + utf8[2] + '"';
    QTest::newRow("UTF-8, CR LF, ^Z") << QByteArray() << settingsFile("\r\n", utf8, "\x1A") << chinese;

    const QStringList latin = {QStringLiteral("Caf\u00E9"),
                               QStringLiteral("\u00A3 per kg"),
                               QStringLiteral("Gr\u00FC\u00DF"),
                               "Caption 4",
                               "Caption 5",
                               "Caption 6"};
    QTest::newRow("1252") << QByteArray("1252") << settingsFile("\n", encodedAll(latin, "windows-1252"))
                          << latin;

    const QStringList plain = {"Gold", "Silver", "Copper", "Tin", "Lead", "Zinc"};
    QTest::newRow("CR-only line ends")
        << QByteArray() << settingsFile("\r", encodedAll(plain, "UTF-8")) << plain;
    QList<QByteArray> withNul = encodedAll(plain, "UTF-8");
    // The length is passed because the text starts with a NUL. Reading stops there and gives Gold,
    // while the five extra bytes have to outlast the save.
    withNul[0] += QByteArray("\0junk", 5);
    QTest::newRow("NUL ends a caption") << QByteArray() << settingsFile("\r\n", withNul) << plain;
    QList<QByteArray> undecodable = big5;
    // Two literals, because in one \x20B would be read as a single hex escape. The bad byte turns
    // into U+FFFD and the blank after it is kept. That text could not be encoded back to the same
    // bytes, so the save has to leave the old ones in place.
    undecodable[0] = "A\x81\x20"
                     "B\xB3\x5C";
    QStringList undecoded = chinese;
    undecoded[0] = QStringLiteral("A\uFFFD B\u8A31");
    QTest::newRow("950 caption with bytes no character stands for")
        << QByteArray() << settingsFile("\r\n", undecodable) << undecoded;
}

// The user's captions read right, and a save that changes another key leaves
// every byte of them as it was, line ends and end-of-file mark included.
void TestSettings::captionsSurviveLoadSaveLoad()
{
    QFETCH(QByteArray, codePage);
    QFETCH(QByteArray, file);
    QFETCH(QStringList, captions);
    const ScopedEnv codePageVariable("BALO_CODEPAGE", codePage);
    TempConfig config;
    // Makes sure that the converter gave the byte pairs this row is about. In code page 950 the
    // second byte of these characters equals a backslash or a closing bracket, which a byte-wise
    // parser could mistake for syntax.
    if (QTest::currentDataTag() == QByteArray("950, CR LF, ^Z"))
        QVERIFY(file.contains("\xB3\x5C\xA5\x5C") && file.contains("\xA4\x5D\xA5\x5D")
                && file.contains("=[\xA4\x5D]"));
    QVERIFY(writeBytes(config.iniPath(), file));

    ConsoleSettings settings;
    settings.WindowsDirectory = config.baloDir();
    LoadSettings(settings);
    QCOMPARE(captionsOf(settings), captions);

    settings.PortIndex = 3;
    SaveSettings(settings);
    QByteArray expected = file;
    expected.replace("PORT=1", "PORT=3");
    QCOMPARE(readBytes(config.iniPath()), expected);

    // Fifteen single writes leave the same bytes.
    const QString single = config.baloDir() + "/single.ini";
    QVERIFY(writeBytes(single, file));
    // Goes over all the keys and not just PORT: writing a value that the file already holds must
    // not re-encode it, drop its quotes or cut the bytes behind a NUL.
    for (const IniFile::Entry& key : keysOf(settings))
        QVERIFY(Utility::WriteIniString(key.section, key.key, key.value, single));
    QCOMPARE(readBytes(single), expected);

    ConsoleSettings reloaded;
    reloaded.WindowsDirectory = config.baloDir();
    LoadSettings(reloaded);
    QCOMPARE(captionsOf(reloaded), captions);
    QCOMPARE(reloaded.PortIndex, 3);
}

void TestSettings::textTheCodePageCannotHoldIsRefused()
{
    TempConfig config;
    const QByteArray file =
        settingsFile("\r\n", encodedAll({QStringLiteral("\u8A31\u529F")}, "windows-950"), "\x1A");
    QVERIFY(writeBytes(config.iniPath(), file));
    ConsoleSettings settings;
    settings.WindowsDirectory = config.baloDir();
    LoadSettings(settings);

    // This change could be stored, but the caption below cannot. The save is all or nothing, so
    // the file must keep PORT=1 as well.
    settings.PortIndex = 3;
    settings.Captions[1] = QStringLiteral("Gold \U0001F600");
    QCOMPARE(saveError(settings),
             "Cannot save " + config.iniPath()
                 + QStringLiteral(": the text of caption2 in [Screen] holds \"\U0001F600\", "
                                  "which code page 950 cannot store"));
    QCOMPARE(readBytes(config.iniPath()), file);
}

// One save, one rename over the file, and no write into the file in place.
void TestSettings::saveReplacesTheFileOnce()
{
    TempConfig config;
    QVERIFY(writeBytes(config.iniPath(), settingsFile("\r\n", {"a", "b"})));
    ConsoleSettings settings;
    settings.WindowsDirectory = config.baloDir();
    LoadSettings(settings);
    for (int n = 0; n < kLineCount; ++n)
        settings.Captions[size_t(n)] = QString("New caption %1").arg(n + 1);
    settings.PortIndex = 2;

    // The watch starts after writeBytes() and before SaveSettings(), so the setup is not counted.
    // It is on the folder, because a rename puts a new file under the name and a watch on the old
    // file would not follow. It is nonblocking, so the read loop ends once the queue is empty.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(watch >= 0);
    QVERIFY(::inotify_add_watch(watch, QFile::encodeName(config.baloDir()).constData(),
                                IN_MOVED_TO | IN_CLOSE_WRITE)
            >= 0);
    SaveSettings(settings);
    int renames = 0, writesInPlace = 0;
    alignas(inotify_event) char buffer[16384];
    for (ssize_t length; (length = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (char* at = buffer; at < buffer + length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            // Writes to a temporary file under another name in the folder are allowed and left out
            // of the count.
            if (event->len > 0 && QByteArray(event->name) == "ZARN.INI") {
                renames += (event->mask & IN_MOVED_TO) != 0;
                writesInPlace += (event->mask & IN_CLOSE_WRITE) != 0;
            }
            // Events differ in size: len counts the name together with its padding.
            at += sizeof(inotify_event) + event->len;
        }
    }
    ::close(watch);
    QCOMPARE(renames, 1);
    QCOMPARE(writesInPlace, 0);
    QVERIFY(readBytes(config.iniPath()).contains("caption6=New caption 6\r\n"));
}

void TestSettings::failedSaveNamesFileAndCause_data()
{
    QTest::addColumn<bool>("lockFolder");
    QTest::addColumn<QString>("cause");
    QTest::newRow("read-only file") << false << "the file is read-only";
    QTest::newRow("read-only folder") << true << "the folder <dir> is read-only";
}

void TestSettings::failedSaveNamesFileAndCause()
{
    QFETCH(bool, lockFolder);
    QFETCH(QString, cause);
    TempConfig config;
    const QByteArray file = settingsFile("\n", {"a"});
    QVERIFY(writeBytes(config.iniPath(), file));
    // Replacing a file by rename needs write access to the folder, not to the file. In the first
    // row the folder stays writable, so a rename would succeed and the read-only file has to be
    // noticed by itself.
    const QString locked = lockFolder ? config.baloDir() : config.iniPath();
    QCOMPARE(::chmod(QFile::encodeName(locked).constData(), lockFolder ? 0555 : 0444), 0);
    ConsoleSettings settings;
    settings.WindowsDirectory = config.baloDir();
    settings.PortIndex = 3;

    // The message is fetched first and the permissions are put back before the checks, since a
    // failed QCOMPARE returns at once and would leave a locked folder behind.
    const QString message = saveError(settings);
    ::chmod(QFile::encodeName(locked).constData(), lockFolder ? 0755 : 0644);
    QCOMPARE(message, "Cannot save " + config.iniPath() + ": " + cause.replace("<dir>", config.baloDir()));
    QCOMPARE(readBytes(config.iniPath()), file);
}

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"

// The settings file under sudden death: a child process saves ZARN.INI again and
// again, switching between two known sets of settings, and is killed with SIGKILL
// at a random moment. After every kill the file must still load, and every key
// must hold one of its two known values: never a half-written line, a lost key or
// a file cut short.
//
// The child is this executable run again with "--save-child <mode> <dir>":
//   save   SaveSettings itself, old and new settings in turn;
//   reply  a started console taking system-data replies from its line, old and
//          new formats in turn, each reply saved the way the console saves it.

#include "consolefixture.h"
#include "inifile.h"
#include "settings.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>

#include <csignal>
#include <cstdio>

namespace {

struct Key {
    const char* section;
    const char* key;
};
const Key kKeys[] = {
    {"SYSTEM", "PHONE_NUMBER"}, {"Send", "PORT"},       {"Send", "SPEED"},      {"Screen", "caption1"},
    {"Screen", "caption2"},     {"Screen", "caption3"}, {"Screen", "caption4"}, {"Screen", "caption5"},
    {"Screen", "caption6"},     {"Screen", "mask1"},    {"Screen", "mask2"},    {"Screen", "mask3"},
    {"Screen", "mask4"},        {"Screen", "mask5"},    {"Screen", "mask6"},
};
constexpr int kKeyCount = int(std::size(kKeys));

// What a key holds for the given settings, as a reader gets it back (blanks
// around a value are not kept).
QString keyValue(const ConsoleSettings& s, int index)
{
    switch (index) {
    case 0:
        return s.PhoneNumber.trimmed();
    case 1:
        return QString::number(s.PortIndex);
    case 2:
        return QString::number(s.SpeedIndex);
    default:
        return index < 9 ? s.Captions[index - 3].trimmed() : s.Formats[index - 9].trimmed();
    }
}

// Old and new differ in every key; PORT stays 0 in the old ones, so that a
// console started on them opens COM1.
ConsoleSettings oldSettings()
{
    ConsoleSettings s;
    s.PortIndex = 0;
    s.SpeedIndex = 6;
    s.PhoneNumber = QStringLiteral("5551234");
    for (int n = 0; n < kLineCount; ++n) {
        s.Captions[n] = QStringLiteral("Old caption %1").arg(n + 1);
        s.Formats[n] = QStringLiteral("8888.88");
    }
    return s;
}

ConsoleSettings newSettings()
{
    ConsoleSettings s;
    s.PortIndex = 3;
    s.SpeedIndex = 10;
    s.PhoneNumber = QStringLiteral("0,,0049 89 1234-5678");
    const QString formats[kLineCount] = {"88.8", "8", "18", "99.8", "888", "8.888888"};
    for (int n = 0; n < kLineCount; ++n) {
        s.Captions[n] = QStringLiteral("A much longer new caption of line %1").arg(n + 1);
        s.Formats[n] = formats[n];
    }
    return s;
}

// A reply only brings formats: everything else keeps its old value.
ConsoleSettings replySettings()
{
    ConsoleSettings s = oldSettings();
    s.Formats = newSettings().Formats;
    return s;
}

QByteArray systemData(const ConsoleSettings& s)
{
    QByteArray reply(1, '#');
    for (int n = 0; n < kLineCount; ++n)
        reply += QByteArray("   1.5  ") + s.Formats[n].toLatin1().leftJustified(8, ' ');
    return reply;
}

// Tells the parent that saving goes on now, and how long one round takes.
void ready(qint64 roundMs)
{
    std::printf("%lld\n", qMax<qint64>(roundMs, 1));
    std::fflush(stdout);
}

[[noreturn]] void saveForever(const QString& directory)
{
    ConsoleSettings settings[2] = {newSettings(), oldSettings()};
    for (ConsoleSettings& s : settings)
        s.WindowsDirectory = directory;
    QElapsedTimer clock;
    clock.start();
    SaveSettings(settings[0]);
    ready(clock.elapsed());
    for (int i = 1;; ++i)
        SaveSettings(settings[i % 2]);
}

// A console on the old settings file, its line a pseudo-terminal linked as COM1
// in that folder; each round asks for system data and answers it.
[[noreturn]] void takeRepliesForever(const QString& directory)
{
    ConsoleFixture f(false); // its own temporary folder goes where TMPDIR points
    qputenv("XDG_CONFIG_HOME", QFileInfo(directory).path().toLocal8Bit());
    f.sign.linkAs(directory + "/COM1");
    f.start();
    const QByteArray replies[2] = {systemData(newSettings()), systemData(oldSettings())};
    QElapsedTimer clock;
    clock.start();
    for (int i = 0;; ++i) {
        if (i == 1)
            ready(clock.elapsed());
        f.main()->scheduler().raise(SignJob::sjUploadSystemData);
        while (!f.main()->scheduler().awaitingReply())
            f.ticks(1);
        f.sign.readExactly(28);
        f.sign.write(replies[i % 2]);
        while (f.main()->scheduler().awaitingReply())
            QTest::qWait(1);
    }
}

enum class Outcome { Old, New, Mixed };

} // namespace

class TestSettingsCrash : public QObject {
    Q_OBJECT
private slots:
    void killedSaverLeavesOldOrNewValues_data();
    void killedSaverLeavesOldOrNewValues();

private:
    void killChildOnce(const QString& mode);
    Outcome checkFile(const ConsoleSettings& before, const ConsoleSettings& after);

    TempConfig* m_config = nullptr;
};

void TestSettingsCrash::killedSaverLeavesOldOrNewValues_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("kills");
    QTest::newRow("SaveSettings, old and new in turn") << "save" << 150;
    QTest::newRow("system-data replies") << "reply" << 50;
}

void TestSettingsCrash::killedSaverLeavesOldOrNewValues()
{
    QFETCH(QString, mode);
    QFETCH(int, kills);
    TempConfig config;
    m_config = &config;
    ConsoleSettings before = oldSettings();
    before.WindowsDirectory = config.baloDir();
    SaveSettings(before);
    const ConsoleSettings after = mode == "reply" ? replySettings() : newSettings();

    int outcomes[3] = {};
    for (int i = 0; i < kills; ++i) {
        killChildOnce(mode);
        if (QTest::currentTestFailed())
            return;
        const Outcome outcome = checkFile(before, after);
        if (QTest::currentTestFailed())
            return;
        ++outcomes[int(outcome)];
    }
    qInfo("%d kills: %d left the old settings, %d the new ones, %d a mix of both", kills, outcomes[0],
          outcomes[1], outcomes[2]);
    QStringList leftovers = QDir(config.baloDir()).entryList(QDir::Files | QDir::NoDotAndDotDot);
    leftovers.removeAll(QStringLiteral("ZARN.INI"));
    leftovers.removeAll(QStringLiteral("ZARN.INI.lock"));
    if (!leftovers.isEmpty())
        qInfo("%d temporary files left beside ZARN.INI by the kills", int(leftovers.size()));
}

// The kill comes at a random moment within the next round of saving.
void TestSettingsCrash::killChildOnce(const QString& mode)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString scratch = QFileInfo(m_config->baloDir()).path() + "/scratch";
    QDir().mkpath(scratch);
    environment.insert(QStringLiteral("TMPDIR"), scratch); // what a killed child leaves goes with our folder
    child.setProcessEnvironment(environment);
    child.setStandardErrorFile(QProcess::nullDevice()); // the offscreen platform's chatter
    child.start(QCoreApplication::applicationFilePath(), {"--save-child", mode, m_config->baloDir()});
    QVERIFY2(child.waitForReadyRead(20000), "the child did not begin saving");
    const int roundMs = child.readLine().trimmed().toInt();
    QThread::msleep(QRandomGenerator::global()->bounded(roundMs + 1));
    ::kill(pid_t(child.processId()), SIGKILL);
    QVERIFY(child.waitForFinished(10000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
}

// Loads as the console does, then reads every key on its own.
Outcome TestSettingsCrash::checkFile(const ConsoleSettings& before, const ConsoleSettings& after)
{
    ConsoleSettings loaded;
    loaded.WindowsDirectory = m_config->baloDir();
    try {
        LoadSettings(loaded);
    } catch (const std::exception& error) {
        QTest::qFail(qPrintable(QStringLiteral("the file does not load: %1").arg(error.what())), __FILE__,
                     __LINE__);
        return Outcome::Mixed;
    }
    int olds = 0, news = 0;
    for (int k = 0; k < kKeyCount; ++k) {
        const QString value =
            IniFile::readString(kKeys[k].section, kKeys[k].key, "<missing>", 201, m_config->iniPath());
        const bool isOld = value == keyValue(before, k), isNew = value == keyValue(after, k);
        if (!isOld && !isNew) {
            QTest::qFail(
                qPrintable(QStringLiteral("%1/%2 holds \"%3\"").arg(kKeys[k].section, kKeys[k].key, value)),
                __FILE__, __LINE__);
            return Outcome::Mixed;
        }
        olds += isOld && !isNew;
        news += isNew && !isOld;
    }
    return news == 0 ? Outcome::Old : olds == 0 ? Outcome::New : Outcome::Mixed;
}

int main(int argc, char* argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() == 4 && arguments[1] == "--save-child") {
        if (arguments[2] == "reply")
            takeRepliesForever(arguments[3]);
        saveForever(arguments[3]);
    }
    TestSettingsCrash test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_settingscrash.moc"

/*
 * Checks where WinDirs finds the settings directory, the device behind a COM port number and the
 * current directory. The tests first arrange the process environment, the settings directory or
 * the working directory, then compare the returned path with one built from a temporary folder.
 * Environment and working directory belong to the whole process, so they are put back before the
 * next test runs.
 */
#include "windirs.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "tempconfig.h"

// Sets HOME and XDG_CONFIG_HOME for one test and puts them back afterwards.
class ScopedEnvironment {
public:
    ScopedEnvironment(const QByteArray& home, const QByteArray& xdg)
        : m_home(qgetenv("HOME")), m_xdg(qgetenv("XDG_CONFIG_HOME")),
          m_hadXdg(qEnvironmentVariableIsSet("XDG_CONFIG_HOME"))
    {
        qputenv("HOME", home);
        qputenv("XDG_CONFIG_HOME", xdg);
    }
    ~ScopedEnvironment()
    {
        qputenv("HOME", m_home);
        if (m_hadXdg)
            qputenv("XDG_CONFIG_HOME", m_xdg);
        else
            qunsetenv("XDG_CONFIG_HOME");
    }

private:
    QByteArray m_home;
    QByteArray m_xdg;
    // qgetenv() returns an empty array both for an unset variable and for an empty one, so this
    // flag decides between setting and unsetting afterwards.
    bool m_hadXdg;
};

class TestWinDirs : public QObject {
    Q_OBJECT

private slots:
    void windowsDirectoryFollowsConfigHome_data();
    void windowsDirectoryFollowsConfigHome();
    void windowsDirectoryOfAnyLength();
    void comPortDeviceDefaultsToSerialDevice();
    void comPortDevicePrefersLinkInSettingsDirectory();
    void currentDirectoryIsTheProcesses();
};

void TestWinDirs::windowsDirectoryFollowsConfigHome_data()
{
    QTest::addColumn<QString>("xdg");
    QTest::addColumn<QString>("expected");
    // "<tmp>" stands for a folder that does not exist yet when the rows are made; the test fills
    // it in.
    QTest::newRow("XDG_CONFIG_HOME set") << "<tmp>/xdg"
                                         << "<tmp>/xdg/balo";
    QTest::newRow("XDG_CONFIG_HOME empty") << ""
                                           << "<tmp>/home/.config/balo";
    // A relative path is passed over and the result is the same as for an empty one.
    QTest::newRow("XDG_CONFIG_HOME relative") << "rel/xdg"
                                              << "<tmp>/home/.config/balo";
}

void TestWinDirs::windowsDirectoryFollowsConfigHome()
{
    QFETCH(QString, xdg);
    QFETCH(QString, expected);
    QTemporaryDir tmp;
    const auto fill = [&](QString text) { return text.replace("<tmp>", tmp.path()); };
    ScopedEnvironment env(QFile::encodeName(tmp.filePath("home")), QFile::encodeName(fill(xdg)));

    QCOMPARE(WinDirs::windowsDirectory(), fill(expected));
    // The home folder was never made, so the call above must have created the directory along with
    // its missing parents.
    QVERIFY(QFileInfo(fill(expected)).isDir());
}

void TestWinDirs::windowsDirectoryOfAnyLength()
{
    QTemporaryDir tmp;
    const QString xdg = tmp.filePath(QString(150, 'x') + "/" + QString(150, 'y'));
    ScopedEnvironment env(QFile::encodeName(tmp.path()), QFile::encodeName(xdg));
    QCOMPARE(WinDirs::windowsDirectory(), xdg + "/balo");
    QVERIFY(QFileInfo(xdg + "/balo").isDir());
}

void TestWinDirs::comPortDeviceDefaultsToSerialDevice()
{
    TempConfig config;
    // COM ports count from 1 and serial devices from 0, so port 4 is ttyS3. Numbers below 1 give
    // an empty string.
    QCOMPARE(WinDirs::comPortDevice(1), QString("/dev/ttyS0"));
    QCOMPARE(WinDirs::comPortDevice(4), QString("/dev/ttyS3"));
    // PORT=2147483647 in a hand-edited file: the number past it, not a wrap-around.
    QCOMPARE(WinDirs::comPortDevice(qint64(2147483647) + 1), QString("/dev/ttyS2147483647"));
    QCOMPARE(WinDirs::comPortDevice(0), QString());
    QCOMPARE(WinDirs::comPortDevice(-2147483647), QString());
}

void TestWinDirs::comPortDevicePrefersLinkInSettingsDirectory()
{
    TempConfig config;
    QTemporaryDir devices;
    const QString device = devices.filePath("ttyUSB0");
    // An ordinary empty file stands in for the device; a link to it is all that is needed.
    QFile(device).open(QIODevice::WriteOnly);
    QVERIFY(QFile::link(device, config.baloDir() + "/COM2"));
    QVERIFY(QFile::link(devices.filePath("gone"), config.baloDir() + "/COM3"));

    QCOMPARE(WinDirs::comPortDevice(2), config.baloDir() + "/COM2");
    // A dangling link is kept: opening it tells the user the device is missing.
    QCOMPARE(WinDirs::comPortDevice(3), config.baloDir() + "/COM3");
    QCOMPARE(WinDirs::comPortDevice(1), QString("/dev/ttyS0"));
}

void TestWinDirs::currentDirectoryIsTheProcesses()
{
    QTemporaryDir tmp;
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(tmp.path()));
    const QString current = WinDirs::currentDirectory();
    // Restored before the check, so that a failure does not leave the process in a folder about to
    // be deleted.
    QDir::setCurrent(before);
    // The system reports the working directory with symlinks resolved, so the expected path is
    // resolved as well.
    QCOMPARE(current, QDir(tmp.path()).canonicalPath());
}

QTEST_GUILESS_MAIN(TestWinDirs)
#include "tst_windirs.moc"

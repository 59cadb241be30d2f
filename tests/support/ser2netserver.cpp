/*
 * Runs ser2net as a child process and decides that it is up by looking for its listening socket in
 * the kernel's table. start() picks a port and startOn() does one attempt; the port is remembered
 * only after success, so later starts reuse it and url() stays valid. Output of successive runs
 * gathers in m_log.
 */
#include "ser2netserver.h"

#include <QFile>
#include <QHostAddress>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>

#include <csignal>

namespace {

constexpr int kStartTimeoutMs = 10000;
constexpr int kTriesForAFreePort = 5;

quint16 freeLoopbackPort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// Whether something listens on 127.0.0.1:port, from the kernel's table of
// sockets: asking by connecting would take the server's one connection.
bool listensOn(quint16 port)
{
    QFile table("/proc/net/tcp");
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray local = "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    constexpr char kListen[] = "0A";
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // Field 1 is the local address and field 3 the state; the size check passes over the empty
        // last line.
        if (fields.size() > 3 && fields[1] == local && fields[3] == kListen)
            return true;
    }
    return false;
}

} // namespace

Ser2netServer::Ser2netServer(const QString& device, Mode mode) : m_device(device), m_mode(mode)
{
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

Ser2netServer::~Ser2netServer()
{
    // A frozen process would not act on the terminate signal until continued, and stop() would
    // wait out its five seconds before killing it.
    thaw();
    stop();
}

void Ser2netServer::addModeRows()
{
    QTest::addColumn<Mode>("mode");
    QTest::newRow("rfc2217") << Mode::Rfc2217;
    QTest::newRow("tcp") << Mode::Raw;
}

QString Ser2netServer::url() const
{
    return QStringLiteral("%1://127.0.0.1:%2").arg(modeName(m_mode)).arg(m_port);
}

bool Ser2netServer::start()
{
    if (m_port != 0)
        return startOn(m_port);
    // A free port may be taken by someone else before the server binds it: try another.
    for (int attempt = 0; attempt < kTriesForAFreePort; ++attempt) {
        const quint16 port = freeLoopbackPort();
        if (port != 0 && startOn(port)) {
            m_port = port;
            return true;
        }
    }
    return false;
}

bool Ser2netServer::startOn(quint16 port)
{
    const QString program = QStandardPaths::findExecutable("ser2net", {"/usr/sbin", "/usr/bin", "/sbin"});
    if (program.isEmpty()) {
        m_log += "ser2net is not installed (tools/install-deps.sh installs it)\n";
        return false;
    }
    const QString accepter = QStringLiteral("%1tcp,127.0.0.1,%2")
                                 .arg(m_mode == Mode::Rfc2217 ? "telnet(rfc2217)," : "")
                                 .arg(port);
    // Each -Y adds a line of YAML configuration, so the two leading spaces matter: they nest the
    // entry under the connection.
    const QStringList arguments{"-n",
                                "-d",
                                "-u",
                                "-Y",
                                "connection: &line",
                                "-Y",
                                "  accepter: " + accepter,
                                "-Y",
                                "  connector: serialdev," + m_device + ",9600n81,local"};
    m_process.start(program, arguments);
    // The wait also ends when the process dies, for instance because the port is taken; the last
    // check tells that from success.
    const bool listening = m_process.waitForStarted(kStartTimeoutMs)
                           && QTest::qWaitFor(
                               [&] { return listensOn(port) || m_process.state() != QProcess::Running; },
                               kStartTimeoutMs)
                           && m_process.state() == QProcess::Running;
    if (!listening)
        stop();
    return listening;
}

void Ser2netServer::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    m_log += m_process.readAll();
}

void Ser2netServer::freeze()
{
    // Without a running process processId() is 0, and kill() with 0 would signal the test's own
    // process group.
    if (m_process.state() == QProcess::Running)
        ::kill(pid_t(m_process.processId()), SIGSTOP);
}

void Ser2netServer::thaw()
{
    if (m_process.state() == QProcess::Running)
        ::kill(pid_t(m_process.processId()), SIGCONT);
}

QByteArray Ser2netServer::log()
{
    // readAll() drains the process's buffer, so the text is appended to m_log and repeated calls
    // still return everything.
    m_log += m_process.readAll();
    return m_log;
}

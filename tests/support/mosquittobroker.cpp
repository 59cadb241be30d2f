/*
 * Runs a real mosquitto on loopback ports for tests, and publishes and watches messages through
 * the mosquitto command-line clients. Constructing a broker picks ports, writes the configuration
 * and starts the process; later restarts reuse that configuration, so the ports stay the same.
 * Configuration, passwords, certificates, log and persistence file share one directory. A watcher
 * runs mosquitto_sub in the background, and its output gathers in a buffer that is parsed only
 * when a test asks for messages.
 */
#include "mosquittobroker.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <pwd.h>
#include <unistd.h>

namespace {

const QString kBroker = QStringLiteral("/usr/sbin/mosquitto");

// Port 0 lets the system choose a free port. The listening socket closes on return, which frees
// the number for mosquitto to bind.
quint16 freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

} // namespace

MosquittoBroker::MosquittoBroker() : MosquittoBroker(Config{}) { }

MosquittoBroker::MosquittoBroker(const Config& config)
{
    // Standard error joins standard output, so both end up in the log file. Append mode keeps
    // earlier output over failed attempts and restarts.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.setStandardOutputFile(m_dir.filePath("mosquitto.log"), QIODevice::Append);
    // Another test may take the port between our look and the broker's bind.
    if (config.tls && !makeCertificates())
        return;
    // A broker that cannot bind exits, so start() fails, isRunning() is false and the next round
    // tries new ports with a new configuration. After five failures, or without certificates, the
    // object exists with no broker running, which isRunning() tells.
    for (int attempt = 0; attempt < 5 && !isRunning(); ++attempt) {
        m_port = freePort();
        m_tlsPort = config.tls ? freePort() : 0;
        writeConfig(config);
        start();
    }
}

MosquittoBroker::~MosquittoBroker()
{
    stop();
}

void MosquittoBroker::writeConfig(const Config& config)
{
    QFile file(m_dir.filePath("mosquitto.conf"));
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    // Started as root, mosquitto would switch to the user "mosquitto", which may
    // not read this folder: it stays the user that runs the test.
    const passwd* self = getpwuid(geteuid());
    QByteArray text = "user " + QByteArray(self ? self->pw_name : "root")
                      + "\n"
                        "listener "
                      + QByteArray::number(m_port)
                      + " 127.0.0.1\n"
                        "persistence true\n"
                        "persistence_location "
                      + QFile::encodeName(m_dir.path())
                      + "/\n"
                      + (config.maxQueuedMessages
                             ? "max_queued_messages " + QByteArray::number(config.maxQueuedMessages) + "\n"
                             : QByteArray())
                      +
                        // Without it Nagle's algorithm meets the client's delayed ACK
                        // and a command can wait some 40 ms inside the broker.
                        "set_tcp_nodelay true\n"
                        "log_dest stdout\n"
                        "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
    if (config.users.isEmpty()) {
        text += "allow_anonymous true\n";
    } else {
        // mosquitto_passwd without -c adds to an existing file, so an empty one is made first.
        // Truncating also drops the entries of an earlier attempt.
        const QString passwords = m_dir.filePath("passwd");
        QFile(passwords).open(QIODevice::WriteOnly | QIODevice::Truncate);
        for (const auto& [user, password] : config.users)
            QProcess::execute("/usr/bin/mosquitto_passwd", {"-b", passwords, user, password});
        text += "allow_anonymous false\npassword_file " + QFile::encodeName(passwords) + "\n";
    }
    if (!config.acl.isEmpty()) {
        QFile acl(m_dir.filePath("acl"));
        acl.open(QIODevice::WriteOnly | QIODevice::Truncate);
        acl.write(config.acl);
        text += "acl_file " + QFile::encodeName(acl.fileName()) + "\n";
    }
    // The TLS listener comes in addition to the plain one, which the start-up probe and the
    // command-line clients keep using.
    if (config.tls)
        text += "listener " + QByteArray::number(m_tlsPort) + " 127.0.0.1\ncertfile "
                + QFile::encodeName(m_dir.filePath("broker.crt")) + "\nkeyfile "
                + QFile::encodeName(m_dir.filePath("broker.key")) + "\n";
    file.write(text);
}

// A CA of our own and the broker's certificate signed by it, with openssl.
bool MosquittoBroker::makeCertificates() const
{
    // True only when openssl started, ended within 30 seconds and exited with code 0.
    const auto run = [this](const QStringList& arguments) {
        QProcess openssl;
        openssl.setWorkingDirectory(m_dir.path());
        openssl.start("openssl", arguments);
        return openssl.waitForFinished(30000) && openssl.exitStatus() == QProcess::NormalExit
               && openssl.exitCode() == 0;
    };
    // The certificate has to name the address clients connect to, or their host check fails. The
    // file is closed before openssl reads it, so that nothing is left in the buffer.
    QFile extensions(m_dir.filePath("broker.ext"));
    extensions.open(QIODevice::WriteOnly);
    extensions.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    extensions.close();
    // Each step needs the files of the one before: the CA key and certificate, then the broker's
    // key and request, then the signature joining them. With -nodes the keys have no passphrase,
    // so the broker can load its key unattended.
    return run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
                "-days", "2", "-subj", "/CN=Balo test CA"})
           && run({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "broker.key", "-out", "broker.csr",
                   "-subj", "/CN=127.0.0.1"})
           && run({"x509", "-req", "-in", "broker.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                   "-CAcreateserial", "-out", "broker.crt", "-days", "2", "-extfile", "broker.ext"});
}

bool MosquittoBroker::start()
{
    m_process.start(kBroker, {"-c", m_dir.filePath("mosquitto.conf")});
    if (!m_process.waitForStarted(10000))
        return false;
    return waitUntilListening(10000);
}

bool MosquittoBroker::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return true;
    // A terminate request lets mosquitto save its persistence file on the way out; a kill after
    // ten seconds does not.
    m_process.terminate();
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    return true;
}

// Keeps the configuration and the persistence file, so retained messages and lasting sessions can
// come back on the same port.
bool MosquittoBroker::restart()
{
    return stop() && start();
}

// The file is removed between stop and start, because a running broker would write it again when
// it exits. No file at all counts as already forgotten.
bool MosquittoBroker::restartForgetting()
{
    return stop()
           && (!QFile::exists(m_dir.filePath("mosquitto.db"))
               || QFile::remove(m_dir.filePath("mosquitto.db")))
           && start();
}

bool MosquittoBroker::isRunning() const
{
    return m_process.state() == QProcess::Running;
}

bool MosquittoBroker::waitUntilListening(int timeoutMs) const
{
    return QTest::qWaitFor(
               [this] {
                   // A dead process ends the wait at once instead of using up the timeout; the
                   // check after the wait then turns that into false.
                   if (m_process.state() != QProcess::Running)
                       return true;
                   QTcpSocket probe;
                   probe.connectToHost(QHostAddress::LocalHost, m_port);
                   return probe.waitForConnected(200);
               },
               timeoutMs)
           && m_process.state() == QProcess::Running;
}

QByteArray MosquittoBroker::log() const
{
    QFile file(m_dir.filePath("mosquitto.log"));
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

QByteArray MosquittoBroker::shippedAcl()
{
    QFile file(QStringLiteral(BALO_SOURCE_DIR "/zarnd/app/balo.acl"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList MosquittoBroker::clientArguments() const
{
    return {"-h", "127.0.0.1", "-p", QString::number(m_port)};
}

// With -s the whole standard input becomes one message, so mosquitto_pub sends only once the write
// channel is closed. At QoS 1 a clean exit means the broker acknowledged the message.
bool MosquittoBroker::publish(const QString& topic, const QByteArray& payload, const QStringList& extra) const
{
    QProcess pub;
    pub.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    pub.start("/usr/bin/mosquitto_pub",
              clientArguments() + QStringList{"-q", "1", "-t", topic, "-s"} + extra);
    pub.write(payload);
    pub.closeWriteChannel();
    return pub.waitForFinished(10000) && pub.exitStatus() == QProcess::NormalExit && pub.exitCode() == 0;
}

// Returns without waiting for the subscription. Call waitReady() before publishing, or a message
// that is not retained may be missed.
TopicWatcher::TopicWatcher(const MosquittoBroker& broker, const QString& filter, const QStringList& extra)
{
    // -d prints "Subscribed" once the subscription stands; messages come as
    // tab-separated lines of their own.
    // mosquitto_sub buffers its output into a pipe; stdbuf makes it write each line.
    m_process.start("/usr/bin/stdbuf", QStringList{"-oL", "/usr/bin/mosquitto_sub"} + broker.clientArguments()
                                           + QStringList{"-d", "-q", "1", "-t", filter, "-F", "MSG\t%t\t%p"}
                                           + extra);
}

TopicWatcher::~TopicWatcher()
{
    m_process.terminate();
    if (!m_process.waitForFinished(5000))
        m_process.kill();
}

// Call this before messages() or payloadsOn(): they take finished lines out of the buffer and
// would drop the one looked for here.
bool TopicWatcher::waitReady(int timeoutMs)
{
    return QTest::qWaitFor(
        [this] {
            m_buffer += m_process.readAllStandardOutput();
            return m_buffer.contains("Subscribed (mid");
        },
        timeoutMs);
}

// Returns everything received since the start, not just what is new. A line still lacking its
// newline stays in the buffer for the next call.
QList<QPair<QString, QByteArray>> TopicWatcher::messages()
{
    m_buffer += m_process.readAllStandardOutput();
    qsizetype end;
    while ((end = m_buffer.indexOf('\n')) >= 0) {
        const QByteArray line = m_buffer.left(end);
        m_buffer.remove(0, end + 1);
        // Drops the client's own debug lines, which share the output with the messages.
        if (!line.startsWith("MSG\t"))
            continue;
        // The search starts after the four-character prefix. For "MSG\tbalo/s1/status\tonline" the
        // tab is at 18, so the topic is the 14 characters from 4 and the payload starts at 19.
        // Later tabs stay in the payload.
        const qsizetype tab = line.indexOf('\t', 4);
        m_messages.append({QString::fromUtf8(line.mid(4, tab - 4)), line.mid(tab + 1)});
    }
    return m_messages;
}

// Matches the exact topic, without wildcards, and keeps the order of arrival, so last() is the
// newest payload.
QList<QByteArray> TopicWatcher::payloadsOn(const QString& topic)
{
    QList<QByteArray> payloads;
    for (const auto& [t, payload] : messages())
        if (t == topic)
            payloads.append(payload);
    return payloads;
}

#pragma once

#include <QMetaType>
#include <QProcess>
#include <QString>

// Debian's ser2net (version 4) serving one device, the far end of a test's
// line, on a free loopback port: as Telnet with RFC 2217 or as a raw socket.
// Its own process, in the foreground, with no UUCP lock and no config file
// of the system's; the system's own ser2net, if one runs, is never touched.
class Ser2netServer {
public:
    enum class Mode { Rfc2217, Raw };

    Ser2netServer(const QString& device, Mode mode);
    ~Ser2netServer();
    Ser2netServer(const Ser2netServer&) = delete;
    Ser2netServer& operator=(const Ser2netServer&) = delete;

    // Starts it and waits until it listens: on a free port the first time, on
    // the same port after stop(). False, with the reason in log(), when it did not.
    bool start();
    void stop();
    // SIGSTOP and SIGCONT: while frozen the system still takes connections for
    // it, but nothing answers on them.
    void freeze();
    void thaw();

    quint16 port() const { return m_port; }
    // "rfc2217://127.0.0.1:PORT" or "tcp://127.0.0.1:PORT".
    QString url() const;
    QByteArray log();

    static QString modeName(Mode mode) { return mode == Mode::Rfc2217 ? "rfc2217" : "tcp"; }
    // A data column "mode" with a row for each mode, for tests that run in both.
    static void addModeRows();

private:
    bool startOn(quint16 port);

    QString m_device;
    Mode m_mode;
    quint16 m_port = 0;
    QProcess m_process;
    QByteArray m_log;
};

Q_DECLARE_METATYPE(Ser2netServer::Mode)

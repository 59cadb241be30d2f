#pragma once

#include "line.h"

#include <memory>

class NetPort;
class QSerialPort;
class QSocketNotifier;

// A pseudo-terminal: the console opens its slave device, the sign reads and
// writes the master. One slave descriptor stays open here, so the master never
// reads EIO while the console has its side closed.
class PtyLine : public Line {
    Q_OBJECT
public:
    static std::unique_ptr<PtyLine> open(QString* error);
    ~PtyLine() override;

    QString slavePath() const { return m_slavePath; }
    // A name of the slave device that exists only while this process lives:
    // its own descriptor under /proc. A link through it dangles once the
    // process is gone, however it ended, and never reaches a terminal that
    // later gets the same number.
    QString ownName() const;
    void write(const QByteArray& bytes) override;
    QString description() const override;

private:
    PtyLine(int master, int slave, const QString& slavePath);
    void readSome();

    int m_master;
    int m_slaveKeepAlive;
    QString m_slavePath;
    QSocketNotifier* m_notifier;
};

// A real serial device, e.g. one end of a null-modem cable.
class SerialDeviceLine : public Line {
    Q_OBJECT
public:
    static std::unique_ptr<SerialDeviceLine> open(const QString& path, int baud, QString* error);

    void write(const QByteArray& bytes) override;
    QString description() const override;

private:
    SerialDeviceLine(QSerialPort* port, const QString& path);
    QSerialPort* m_port;
    QString m_path;
};

// A port on a network server (rfc2217://HOST:PORT or tcp://HOST:PORT), as for
// a sign behind a terminal server. Over rfc2217 the sign sets the server's line
// to its own speed.
class NetworkLine : public Line {
    Q_OBJECT
public:
    static std::unique_ptr<NetworkLine> open(const QString& url, int baud, QString* error);

    void write(const QByteArray& bytes) override;
    QString description() const override;

private:
    NetworkLine(NetPort* port, const QString& url, int baud);
    NetPort* m_port;
    QString m_url;
    int m_baud;
};

// The symlink COMn -> target in the settings directory, for as long as this
// object lives. Whatever is already there, a link (dangling or not) or a file,
// is left alone: the link is then not made. On the way out the link goes only
// if it is still the one made here.
class ComLink {
public:
    static std::unique_ptr<ComLink> make(int com, const QString& target, QString* error);
    ~ComLink();
    QString path() const { return m_path; }

private:
    ComLink(const QString& path, const QString& target);
    QString m_path;
    QString m_target;
};

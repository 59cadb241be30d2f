#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QSerialPort;
class QSocketNotifier;

// The sign's end of the serial line.
class Line : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual void write(const QByteArray& bytes) = 0;
    virtual QString description() const = 0;

signals:
    void received(const QByteArray& bytes);
    void problem(const QString& text);
};

// A pseudo-terminal: the console opens its slave device, the sign reads and
// writes the master. One slave descriptor stays open here, so the master never
// reads EIO while the console has its side closed.
class PtyLine : public Line {
    Q_OBJECT
public:
    static std::unique_ptr<PtyLine> open(QString* error);
    ~PtyLine() override;

    QString slavePath() const { return m_slavePath; }
    void write(const QByteArray& bytes) override;
    QString description() const override;

private:
    PtyLine(int master, int slave, const QString& slavePath);
    void readAll();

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

// The symlink COMn -> device in the settings directory, for as long as this
// object lives. A link that points elsewhere is left alone, both when making
// it (refused unless its target is gone) and when removing it.
class ComLink {
public:
    static std::unique_ptr<ComLink> make(int com, const QString& device, QString* error);
    ~ComLink();
    QString path() const { return m_path; }

private:
    ComLink(const QString& path, const QString& device);
    QString m_path;
    QString m_device;
};

#pragma once

#include <QHostAddress>
#include <QTcpServer>

#include <functional>
#include <optional>

class QTcpSocket;

// Where a daemon's metrics are served, from --metrics ADDR:PORT.
struct MetricsAddress {
    QHostAddress address;
    quint16 port = 0; // 0: any free port (the log names the one taken)

    // "127.0.0.1:9464", "[::1]:9464", "localhost:9464". Nothing, with the reason,
    // for anything else; an address other than loopback only with allowRemote
    // (--metrics-allow-remote), since the metrics tell anyone who can reach
    // them what the program is doing.
    static std::optional<MetricsAddress> parse(const QString& value, bool allowRemote, QString* error);
};

// The HTTP endpoint of a daemon's metrics: GET (or HEAD) /metrics answers the
// text the source gives, in the Prometheus text format, on the event loop.
// Nothing else is served. Each connection carries one request and is closed
// after its answer; a request head over kMaxHeadBytes, or a connection not
// done within kHeadTimeoutMs (its request in and its answer read), is cut
// off, and at most kMaxConnections are served at once (one more is closed at
// once), so a peer can hold neither memory nor descriptors.
class MetricsEndpoint : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype kMaxHeadBytes = 8 * 1024;
    static constexpr int kHeadTimeoutMs = 5000;
    static constexpr int kMaxConnections = 16;

    explicit MetricsEndpoint(std::function<QByteArray()> source, QObject* parent = nullptr);

    // False with the reason when the address cannot be had.
    bool listen(const MetricsAddress& where, QString* error);
    quint16 port() const { return m_server.serverPort(); }
    void setHeadTimeout(int ms) { m_headTimeoutMs = ms; }
    // "http://127.0.0.1:9464/metrics", for the log.
    QString url() const;

private:
    void accept();
    void read(QTcpSocket* socket);
    void answer(QTcpSocket* socket, const QByteArray& head);
    void reply(QTcpSocket* socket, int status, const QByteArray& reason, const QByteArray& type,
               const QByteArray& body, bool withBody = true, const QByteArray& extraHeaders = {});

    std::function<QByteArray()> m_source;
    QTcpServer m_server;
    int m_open = 0;
    int m_headTimeoutMs = kHeadTimeoutMs;
};

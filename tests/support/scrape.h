#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QTcpSocket>

#include <optional>

// GET /metrics from a daemon on loopback, as Prometheus scrapes it: the body
// of a 200 answer, or nothing.
inline std::optional<QByteArray> scrape(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return std::nullopt;
    socket.write("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray answer;
    QDeadlineTimer deadline(10000);
    while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        socket.waitForReadyRead(20);
        answer += socket.readAll();
    }
    answer += socket.readAll();
    const qsizetype body = answer.indexOf("\r\n\r\n");
    if (!answer.startsWith("HTTP/1.1 200 ") || body < 0)
        return std::nullopt;
    return answer.mid(body + 4);
}

// The value of one sample ("balo_queue_commands{site=\"s1\"}") in a scrape;
// nothing when it is not there.
inline std::optional<double> sampleValue(const QByteArray& text, const QByteArray& series)
{
    for (const QByteArray& line : text.split('\n'))
        if (line.startsWith(series + ' '))
            return line.mid(series.size() + 1).toDouble();
    return std::nullopt;
}

// The port a daemon's log names in "metrics: http://127.0.0.1:PORT/metrics"; 0 when none.
inline quint16 metricsPortIn(const QByteArray& log)
{
    static const QRegularExpression url(QStringLiteral("metrics: http://[^ ]*:(\\d+)/metrics"));
    const QRegularExpressionMatch found = url.match(QString::fromUtf8(log));
    return found.hasMatch() ? quint16(found.captured(1).toUInt()) : 0;
}

#pragma once

#include "httppolicy.h"

#include <QByteArray>
#include <QJsonValue>

class QTcpSocket;

// One HTTP response, written whole onto the connection with the board's
// security headers, so no response can leave without them.
struct HttpReply {
    int status = 200;
    QByteArray contentType = "application/json";
    QByteArray body;
    HttpPolicy::Headers headers; // besides the security headers

    static HttpReply json(int status, const QJsonValue& value);
    // {"error": why}
    static HttpReply error(int status, const QString& why);

    // The response's bytes; https adds Strict-Transport-Security.
    QByteArray toBytes(bool https) const;
    void writeTo(QTcpSocket* socket, bool https) const;
};

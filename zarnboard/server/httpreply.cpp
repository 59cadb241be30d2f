/*
 * Turns a reply into the complete bytes of an HTTP/1.1 response and hands them to a socket in one
 * write. The factories fill in status and JSON body. The head is put together only in toBytes, so
 * its headers and the body length always belong to the same bytes.
 */
#include "httpreply.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>

namespace {

struct Reason {
    int status;
    const char* text;
};
constexpr Reason kReasons[] = {
    {200, "OK"},
    {202, "Accepted"},
    {204, "No Content"},
    {303, "See Other"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {413, "Payload Too Large"},
    {415, "Unsupported Media Type"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
};

const char* reasonOf(int status)
{
    for (const Reason& reason : kReasons)
        if (reason.status == status)
            return reason.text;
    // Never null, since toBytes appends the result to a byte array.
    return "Unknown";
}

} // namespace

HttpReply HttpReply::json(int status, const QJsonValue& value)
{
    // A value that is neither array nor object, null included, becomes an empty object, so the
    // body is {}.
    const QJsonDocument document =
        value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject());
    return HttpReply{status, "application/json", document.toJson(QJsonDocument::Compact), {}};
}

HttpReply HttpReply::error(int status, const QString& why)
{
    return json(status, QJsonObject{{"error", why}});
}

QByteArray HttpReply::toBytes(bool https) const
{
    QByteArray bytes = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonOf(status) + "\r\n";
    const auto addHeader = [&bytes](const QByteArray& name, const QByteArray& value) {
        bytes += name + ": " + value + "\r\n";
    };
    for (const auto& [name, value] : HttpPolicy::securityHeaders(https))
        addHeader(name, value);
    for (const auto& [name, value] : headers)
        addHeader(name, value);
    // An empty contentType leaves the header out, as suits a reply without a body.
    if (!contentType.isEmpty())
        addHeader("Content-Type", contentType);
    // The length counts bytes, not characters.
    addHeader("Content-Length", QByteArray::number(body.size()));
    return bytes + "\r\n" + body;
}

void HttpReply::writeTo(QTcpSocket* socket, bool https) const
{
    socket->write(toBytes(https));
}

#pragma once

// The board's server in this process against a real mosquitto with a password
// file and the package's ACL (office sees every site, a site's manager its own), a clock the
// test moves, and what it logged; and a page of it, a WebSocket client.

#include "boardserver.h"
#include "mosquittobroker.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QTest>
#include <QWebSocket>

#include <functional>
#include <memory>

namespace boardrig {

const QString kOffice = QStringLiteral("office");
const QString kNorth = QStringLiteral("north"); // north's gateway
const QString kNorthOffice = QStringLiteral("north-office");

inline MosquittoBroker::Config brokerConfig()
{
    MosquittoBroker::Config config;
    config.users = {{kOffice, "office-pw"}, {kNorth, "north-pw"}, {"south", "south-pw"},
                    {kNorthOffice, "north-office-pw"}};
    // The ACL the package ships: the office commands and reads every site,
    // north's manager only north's and without forcing, each gateway its own topics.
    config.acl = MosquittoBroker::shippedAcl();
    return config;
}

inline QString passwordOf(const QString& user)
{
    return user + "-pw";
}

struct Reply {
    int status = 0;
    QByteArray body;
    QList<QNetworkReply::RawHeaderPair> headers;

    QByteArray header(const QByteArray& name) const
    {
        for (const auto& [key, value] : headers)
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        return {};
    }
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

using Headers = QList<QPair<QByteArray, QByteArray>>;

// The board server with its broker, a clock the test moves, and what it logged.
class BoardRig {
public:
    using Adjust = std::function<void(BoardOptions&)>;
    explicit BoardRig(const Adjust& adjust = {}, const MosquittoBroker::Config& config = brokerConfig())
        : broker(config)
    {
        BoardOptions options;
        QString error;
        options.broker = BrokerAddress::parse(broker.url(), &error);
        options.listenPort = 0;
        options.idleSeconds = 60;
        if (adjust)
            adjust(options);
        server = std::make_unique<BoardServer>(options, [this](const QString& line) { log.append(line); });
        server->setClock([this] { return now; });
        started = server->start(&error);
    }

    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(server->port()); }
    QByteArray host() const { return "127.0.0.1:" + QByteArray::number(server->port()); }

    Reply http(const QByteArray& method, const QString& path, const QByteArray& body = {},
               const Headers& headers = {})
    {
        QNetworkAccessManager network; // a fresh one each time: no cookie jar carried over
        QNetworkRequest request(QUrl(base() + path));
        for (const auto& [name, value] : headers)
            request.setRawHeader(name, value);
        std::unique_ptr<QNetworkReply> reply(network.sendCustomRequest(request, method, body));
        [[maybe_unused]] const bool done = QTest::qWaitFor([&] { return reply->isFinished(); }, 15000);
        return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(),
                reply->rawHeaderPairs()};
    }

    Reply signIn(const QString& user, const QString& password, const Headers& extra = {})
    {
        return http("POST", "/login", "user=" + user.toUtf8() + "&password=" + password.toUtf8(),
                    Headers{{"Content-Type", "application/x-www-form-urlencoded"}} + extra);
    }

    // The session cookie ("zarnboard_session=...") of a signed-in user.
    QByteArray cookieOf(const QString& user)
    {
        const Reply reply = signIn(user, passwordOf(user));
        return reply.header("Set-Cookie").split(';').first();
    }

    Reply get(const QString& path, const QByteArray& cookie)
    {
        return http("GET", path, {}, {{"Cookie", cookie}});
    }

    Reply postCommands(const QByteArray& cookie, const QByteArray& body, const Headers& extra = {})
    {
        return http("POST", "/api/commands", body,
                    Headers{{"Cookie", cookie}, {"Content-Type", "application/json"}} + extra);
    }

    // The status line of the answer to a WebSocket upgrade made by hand.
    QByteArray upgrade(const QByteArray& path, const QByteArray& origin, const QByteArray& cookie)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server->port());
        if (!socket.waitForConnected(5000))
            return {};
        QByteArray head = "GET " + path + " HTTP/1.1\r\nHost: " + host()
                          + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
        if (!origin.isEmpty())
            head += "Origin: " + origin + "\r\n";
        if (!cookie.isEmpty())
            head += "Cookie: " + cookie + "\r\n";
        socket.write(head + "\r\n");
        QByteArray answer;
        (void)QTest::qWaitFor(
            [&] {
                socket.waitForReadyRead(50);
                answer += socket.readAll();
                return answer.contains("\r\n");
            },
            10000);
        return answer.left(answer.indexOf("\r\n"));
    }

    bool publishAs(const QString& user, const QString& topic, const QByteArray& payload, bool retain)
    {
        QStringList extra{"-u", user, "-P", passwordOf(user)};
        if (retain)
            extra << "-r";
        return broker.publish(topic, payload, extra);
    }

    MosquittoBroker broker;
    std::unique_ptr<BoardServer> server;
    QDateTime now = QDateTime::currentDateTime();
    QStringList log;
    bool started = false;
};

// A page of the board: a WebSocket client collecting what the board sends.
class Page {
public:
    Page(BoardRig& rig, const QByteArray& cookie, const QString& origin = {}) : socket(origin)
    {
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& text) {
            messages.append(QJsonDocument::fromJson(text.toUtf8()).object());
        });
        QObject::connect(&socket, &QWebSocket::disconnected, [this] { closeCode = socket.closeCode(); });
        QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(rig.server->port())));
        request.setRawHeader("Cookie", cookie);
        socket.open(request);
    }
    bool waitFor(const std::function<bool(const QJsonObject&)>& match, int timeoutMs = 10000)
    {
        return QTest::qWaitFor([&] { return std::any_of(messages.begin(), messages.end(), match); },
                               timeoutMs);
    }

    QWebSocket socket;
    QList<QJsonObject> messages;
    int closeCode = -1;
};

} // namespace boardrig

using namespace boardrig;

// One connection to the board made by hand, from any loopback address
// (127.0.0.2 is another client), for what a browser would never send.
class RawConnection {
public:
    RawConnection(const BoardRig& rig, const QString& from = QStringLiteral("127.0.0.1"))
        : RawConnection(rig.server->port(), from)
    { }
    RawConnection(quint16 port, const QString& from = QStringLiteral("127.0.0.1"))
    {
        socket.bind(QHostAddress(from));
        socket.connectToHost(QHostAddress::LocalHost, port);
        connected = socket.waitForConnected(5000);
    }

    void write(const QByteArray& bytes)
    {
        socket.write(bytes);
        socket.flush();
    }
    // Reads until the answer holds count status lines, or the board closed.
    QByteArray answer(int count = 1, int timeoutMs = 10000)
    {
        [[maybe_unused]] const bool answered = QTest::qWaitFor(
            [&] {
                socket.waitForReadyRead(20);
                received += socket.readAll();
                return received.count("HTTP/1.1 ") >= count || closed();
            },
            timeoutMs);
        return received;
    }
    // The status line of each answer so far.
    QList<QByteArray> statuses()
    {
        QList<QByteArray> lines;
        for (const QByteArray& line : received.split('\n'))
            if (line.startsWith("HTTP/1.1 "))
                lines.append(line.trimmed());
        return lines;
    }
    bool closed() const { return socket.state() == QAbstractSocket::UnconnectedState; }
    bool waitClosed(int timeoutMs = 10000)
    {
        return QTest::qWaitFor(
            [&] {
                socket.waitForReadyRead(20);
                received += socket.readAll();
                return closed();
            },
            timeoutMs);
    }

    QTcpSocket socket;
    QByteArray received;
    bool connected = false;
};

inline QByteArray signInRequest(const QByteArray& user, const QByteArray& password, const QByteArray& extra = {})
{
    const QByteArray body = "user=" + user + "&password=" + password;
    return "POST /login HTTP/1.1\r\nHost: board\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: "
           + QByteArray::number(body.size()) + "\r\n" + extra + "\r\n" + body;
}

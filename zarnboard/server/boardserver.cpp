#include "boardserver.h"

#include "httpgate.h"
#include "mqttclient.h"

#include <QFile>
#include <QHttpServerRequest>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

namespace {

constexpr int kKeepAliveSeconds = 30;
// WebSocket close codes of the board's own (4000-4999 are for applications).
constexpr quint16 kCloseSessionEnded = 4001;
constexpr quint16 kCloseRefused = 4003;

// The page's files in the program's resources, with their content types.
struct PageFile {
    const char* path;
    const char* resource;
    const char* type;
};
constexpr PageFile kPageFiles[] = {
    {"/", ":/zarnboard/index.html", "text/html; charset=utf-8"},
    {"/board.css", ":/zarnboard/board.css", "text/css; charset=utf-8"},
};
const QRegularExpression kScriptPath(QStringLiteral("^/js/([a-z]+)\\.js$"));

QByteArray randomHex(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(raw.data()), bytes / 4);
    return raw.toHex();
}

std::optional<QSslConfiguration> tlsConfiguration(const BoardOptions& options, QString* error)
{
    if (!options.https())
        return std::nullopt;
    QFile certFile(options.certFile);
    QFile keyFile(options.keyFile);
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1 or %2").arg(options.certFile, options.keyFile);
        return std::nullopt;
    }
    const QList<QSslCertificate> chain = QSslCertificate::fromDevice(&certFile, QSsl::Pem);
    const QByteArray keyBytes = keyFile.readAll();
    QSslKey key(keyBytes, QSsl::Rsa, QSsl::Pem);
    if (key.isNull())
        key = QSslKey(keyBytes, QSsl::Ec, QSsl::Pem);
    if (chain.isEmpty() || key.isNull()) {
        *error = QStringLiteral("%1 holds no PEM certificate or %2 no PEM key (RSA or EC)")
                     .arg(options.certFile, options.keyFile);
        return std::nullopt;
    }
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificateChain(chain);
    tls.setPrivateKey(key);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    return tls;
}

HttpReply notFound()
{
    return HttpReply::error(404, QStringLiteral("no such page"));
}

HttpReply signInFirst()
{
    return HttpReply::error(401, QStringLiteral("sign in first"));
}

} // namespace

// The page lives in this static library's resources, which the linker keeps
// only when something names them (outside any namespace, as the macro wants).
static void initPageResources()
{
    Q_INIT_RESOURCE(page);
}

// A request as the board reads it, whichever way it arrived.
struct BoardServer::Request {
    QByteArray method;
    QString path;
    QUrlQuery query;
    QByteArray body;
    QString address;
    HttpPolicy::RequestHead head;
};

// One signed-in user's broker connection and what it has told the board.
struct BoardServer::Link {
    QString user;
    std::unique_ptr<MqttClient> mqtt;
    BoardStore store;
    QList<QWebSocket*> pages;
};

// A sign-in waiting for the broker's answer.
struct BoardServer::PendingLogin {
    QPointer<QTcpSocket> socket;
    QString user;
    QString address;
    std::unique_ptr<Link> link;
    QTimer timer;
};

BoardServer::BoardServer(BoardOptions options, Logger log, QObject* parent)
    : QAbstractHttpServer(parent), m_options(std::move(options)), m_log(std::move(log)),
      m_now([] { return QDateTime::currentDateTimeUtc(); }), m_ticker(new QTimer(this)),
      m_sessions(m_options.idleSeconds), m_planner(&CommandPlanner::randomRequestId)
{
    initPageResources();
    connect(this, &QAbstractHttpServer::newWebSocketConnection, this, &BoardServer::acceptPages);
    m_ticker->setInterval(kTickMs);
    connect(m_ticker, &QTimer::timeout, this, &BoardServer::tick);
}

BoardServer::~BoardServer()
{
    for (auto& [key, link] : m_links)
        for (QWebSocket* page : link->pages)
            page->disconnect(this);
}

bool BoardServer::start(QString* error)
{
    const std::optional<QSslConfiguration> tls = tlsConfiguration(m_options, error);
    if (m_options.https() && !tls)
        return false;
    m_gate = new HttpGate(
        tls, [this](const HttpPolicy::RequestHead& head) { return checkUpgrade(head); }, this);
    if (!m_gate->listen(m_options.listenAddress, m_options.listenPort)) {
        *error = QStringLiteral("cannot listen on %1:%2: %3")
                     .arg(m_options.listenAddress.toString())
                     .arg(m_options.listenPort)
                     .arg(m_gate->errorString());
        return false;
    }
    bind(m_gate);
    m_ticker->start();
    return true;
}

quint16 BoardServer::port() const
{
    return m_gate ? m_gate->serverPort() : 0;
}

bool BoardServer::originOk(const QByteArray& origin, const QByteArray& host) const
{
    return HttpPolicy::originAllowed(origin, host, m_options.https(), m_options.origins);
}

void BoardServer::send(const HttpReply& reply, QTcpSocket* socket) const
{
    reply.writeTo(socket, m_options.https());
}

bool BoardServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    Request read{QByteArray(),
                 request.url().path(),
                 request.query(),
                 request.body(),
                 request.remoteAddress().toString(),
                 {}};
    read.head.headers = request.headers();
    switch (request.method()) {
    case QHttpServerRequest::Method::Get:
        read.method = "GET";
        break;
    case QHttpServerRequest::Method::Post:
        read.method = "POST";
        break;
    default:
        read.method = "OTHER";
        break;
    }
    if (read.method == "GET" && read.path == QLatin1String("/ws") && read.head.isWebSocketUpgrade())
        return true; // checked at the gate; Qt HTTP Server hands it to the WebSocket server when nothing is
                     // written
    if (read.method == "POST" && read.path == QLatin1String("/login"))
        login(read, socket);
    else
        send(route(read), socket);
    return true;
}

void BoardServer::missingHandler(const QHttpServerRequest&, QTcpSocket* socket)
{
    send(notFound(), socket);
}

HttpReply BoardServer::route(const Request& request)
{
    const bool get = request.method == "GET";
    const bool post = request.method == "POST";
    if (get && request.path == QLatin1String("/favicon.ico"))
        return HttpReply{204, {}, {}, {}};
    if (get && !request.path.startsWith(QLatin1String("/api/")))
        return staticFile(request.path);
    if (post && request.path == QLatin1String("/logout"))
        return logout(request);
    Link* link = linkFor(request.head.header("Cookie"));
    const struct {
        const char* path;
        bool post;
    } kApi[] = {{"/api/session", false},
                {"/api/sites", false},
                {"/api/signs", false},
                {"/api/results", false},
                {"/api/commands", true}};
    for (const auto& api : kApi) {
        if (request.path != QLatin1String(api.path))
            continue;
        if ((api.post && !post) || (!api.post && !get))
            return HttpReply::error(405,
                                    QStringLiteral("%1 takes %2").arg(api.path, api.post ? "POST" : "GET"));
        if (!link)
            return signInFirst();
        if (request.path == QLatin1String("/api/session"))
            return sessionInfo(*link);
        if (request.path == QLatin1String("/api/sites"))
            return sites(*link);
        if (request.path == QLatin1String("/api/signs"))
            return signs(*link);
        if (request.path == QLatin1String("/api/results"))
            return results(request, *link);
        return commands(request, *link);
    }
    return get || post ? notFound() : HttpReply::error(405, QStringLiteral("the board takes GET and POST"));
}

HttpReply BoardServer::staticFile(const QString& path) const
{
    QString resource;
    QByteArray type;
    for (const PageFile& file : kPageFiles) {
        if (path == QLatin1String(file.path)) {
            resource = QLatin1String(file.resource);
            type = file.type;
        }
    }
    const QRegularExpressionMatch script = kScriptPath.match(path);
    if (script.hasMatch()) {
        resource = QStringLiteral(":/zarnboard/js/%1.js").arg(script.captured(1));
        type = "text/javascript; charset=utf-8";
    }
    QFile file(resource);
    if (resource.isEmpty() || !file.open(QIODevice::ReadOnly))
        return notFound();
    return HttpReply{200, type, file.readAll(), {}};
}

BoardServer::Link* BoardServer::linkFor(const QByteArray& cookieHeader)
{
    const QString token = HttpPolicy::sessionToken(cookieHeader);
    if (!m_sessions.use(token, m_now()))
        return nullptr;
    const auto found = m_links.find(SessionTable::keyOf(token));
    return found == m_links.end() ? nullptr : found->second.get();
}

void BoardServer::login(const Request& request, QTcpSocket* socket)
{
    if (!originOk(request.head.header("Origin"), request.head.header("Host")))
        return send(HttpReply::error(403, QStringLiteral("sign-in from another site is refused")), socket);
    if (!request.head.header("Content-Type").startsWith("application/x-www-form-urlencoded"))
        return send(
            HttpReply::error(415, QStringLiteral("sign in with a form (application/x-www-form-urlencoded)")),
            socket);
    QString refusal;
    std::optional<HttpPolicy::LoginForm> form = HttpPolicy::parseLoginForm(request.body, &refusal);
    if (!form)
        return send(HttpReply::error(400, refusal), socket);
    const QDateTime now = m_now();
    if (const int wait = m_throttle.waitSeconds(form->user, request.address, now)) {
        HttpReply reply =
            HttpReply::error(429, QStringLiteral("too many failed sign-ins; try again in %1 s").arg(wait));
        reply.headers.emplaceBack("Retry-After", QByteArray::number(wait));
        m_log(QStringLiteral("sign-in of %1 from %2 held back (%3 s)")
                  .arg(form->user, request.address)
                  .arg(wait));
        return send(reply, socket);
    }

    auto pending = std::make_unique<PendingLogin>();
    PendingLogin* p = pending.get();
    p->socket = socket;
    p->user = form->user;
    p->address = request.address;
    p->link = std::make_unique<Link>();
    p->link->user = form->user;
    p->link->store = BoardStore(m_options.sites);
    MqttClient::Options mqtt;
    mqtt.broker = m_options.broker;
    mqtt.caFile = m_options.caFile;
    mqtt.clientId = QStringLiteral("zarnboard-%1").arg(QString::fromLatin1(randomHex(8)));
    mqtt.cleanSession = true;
    mqtt.username = form->user;
    mqtt.password = form->password;
    form->password.fill(QLatin1Char('\0'));
    mqtt.keepAliveSeconds = kKeepAliveSeconds;
    mqtt.subscriptions = p->link->store.subscriptions();
    p->link->mqtt = std::make_unique<MqttClient>(mqtt);
    mqtt.password.fill(QLatin1Char('\0'));
    MqttClient* client = p->link->mqtt.get();
    Link* link = p->link.get();
    connect(client, &MqttClient::messageReceived, this,
            [this, link](const QString& topic, const QByteArray& payload, bool retained) {
                link->store.take(topic, payload, retained, m_now());
            });
    connect(
        client, &MqttClient::event, this, [this, p, link](MqttClient::Event event, const QString& detail) {
            if (m_pendingLogins.contains(p)) {
                if (event == MqttClient::Event::Connected)
                    finishLogin(p, HttpReply::json(200, QJsonObject{{"user", p->user}}), true);
                else if (event == MqttClient::Event::Refused)
                    finishLogin(p,
                                HttpReply::error(
                                    401, QStringLiteral("the broker refused this user name and password")),
                                false);
                else if (event == MqttClient::Event::Lost)
                    finishLogin(
                        p,
                        HttpReply::error(503, QStringLiteral("the broker cannot be reached: %1").arg(detail)),
                        false);
                return;
            }
            if (event == MqttClient::Event::Connected || event == MqttClient::Event::Lost)
                link->store.setConnected(event == MqttClient::Event::Connected, m_now());
            if (event == MqttClient::Event::Refused) {
                // The broker no longer takes this user (a changed password, say).
                for (auto& [key, l] : m_links)
                    if (l.get() == link)
                        return endLink(key, QStringLiteral("the broker refused this user: %1").arg(detail));
            }
        });
    p->timer.setSingleShot(true);
    connect(&p->timer, &QTimer::timeout, this, [this, p] {
        finishLogin(p, HttpReply::error(504, QStringLiteral("the broker did not answer the sign-in")), false);
    });
    p->timer.start(kLoginTimeoutMs);
    m_pendingLogins[p] = std::move(pending);
    QString error;
    if (!client->start(&error))
        finishLogin(p, HttpReply::error(503, error), false);
}

void BoardServer::finishLogin(PendingLogin* p, const HttpReply& reply, bool signedIn)
{
    const auto found = m_pendingLogins.find(p);
    if (found == m_pendingLogins.end())
        return;
    std::unique_ptr<PendingLogin> pending = std::move(found->second);
    m_pendingLogins.erase(found);
    pending->timer.stop();
    HttpReply answer = reply;
    const QDateTime now = m_now();
    if (signedIn) {
        m_throttle.succeeded(pending->user, pending->address);
        const QString token = m_sessions.open(pending->user, now);
        answer.headers.emplaceBack("Set-Cookie", HttpPolicy::sessionCookie(token, m_options.secureCookies()));
        pending->link->store.setConnected(true, now);
        m_links[SessionTable::keyOf(token)] = std::move(pending->link);
        m_log(QStringLiteral("%1 signed in from %2").arg(pending->user, pending->address));
    } else {
        if (reply.status == 401)
            m_throttle.failed(pending->user, pending->address, now);
        m_log(QStringLiteral("sign-in of %1 from %2 failed: %3")
                  .arg(pending->user, pending->address,
                       QJsonDocument::fromJson(reply.body).object().value("error").toString()));
        // Deleted once control is back in the loop: this may run inside its signal.
        MqttClient* client = pending->link->mqtt.release();
        client->disconnect(this);
        client->setParent(this); // gone with the server at the latest
        client->deleteLater();
    }
    if (pending->socket)
        send(answer, pending->socket);
}

HttpReply BoardServer::logout(const Request& request)
{
    if (!originOk(request.head.header("Origin"), request.head.header("Host")))
        return HttpReply::error(403, QStringLiteral("sign-out from another site is refused"));
    const QString token = HttpPolicy::sessionToken(request.head.header("Cookie"));
    const QByteArray key = SessionTable::keyOf(token);
    if (m_links.contains(key))
        endLink(key, QStringLiteral("signed out"));
    HttpReply reply = HttpReply::json(200, QJsonObject{{"signed_out", true}});
    reply.headers.emplaceBack("Set-Cookie", HttpPolicy::clearedCookie(m_options.secureCookies()));
    return reply;
}

HttpReply BoardServer::sessionInfo(Link& link) const
{
    return HttpReply::json(200, QJsonObject{{"user", link.user},
                                            {"connected", link.store.connected()},
                                            {"idle_timeout", m_sessions.idleSeconds()}});
}

HttpReply BoardServer::sites(Link& link) const
{
    return HttpReply::json(
        200, QJsonObject{{"connected", link.store.connected()}, {"sites", link.store.sitesJson()}});
}

HttpReply BoardServer::signs(Link& link) const
{
    // Put together from each sign's kept JSON: a chain's signs are too many to rebuild on every call.
    return HttpReply{200,
                     "application/json",
                     R"({"connected":)" + QByteArray(link.store.connected() ? "true" : "false")
                         + R"(,"signs":)" + link.store.signsJson() + '}',
                     {}};
}

HttpReply BoardServer::results(const Request& request, Link& link) const
{
    const QString sinceText = request.query.queryItemValue("since");
    bool ok = true;
    const qint64 since = sinceText.isEmpty() ? 0 : sinceText.toLongLong(&ok);
    if (!ok || since < 0)
        return HttpReply::error(
            400, QStringLiteral("since is the seq of the last result already seen (0 for all)"));
    return HttpReply::json(
        200, QJsonObject{{"results", link.store.resultsSince(since)}, {"last", link.store.lastResultSeq()}});
}

HttpReply BoardServer::commands(const Request& request, Link& link)
{
    if (!originOk(request.head.header("Origin"), request.head.header("Host")))
        return HttpReply::error(403, QStringLiteral("commands from another site are refused"));
    if (!request.head.header("Content-Type").startsWith("application/json"))
        return HttpReply::error(415, QStringLiteral("commands are sent as application/json"));
    QString refusal;
    const std::optional<QList<Publication>> planned = m_planner.plan(request.body, link.user, &refusal);
    if (!planned)
        return HttpReply::error(400, refusal);
    QJsonArray answered;
    for (const Publication& publication : *planned) {
        // Never retained: a gateway refuses a retained command, which would run
        // again on every reconnect.
        link.mqtt->publish(publication.topic, publication.payload, 1, false);
        answered.append(
            QJsonObject{{"site", publication.site},
                        {"id", publication.signId >= 0 ? QJsonValue(publication.signId) : QJsonValue()},
                        {"op", publication.op},
                        {"request_id", publication.requestId}});
    }
    m_log(QStringLiteral("%1: %2 command(s) published").arg(link.user).arg(planned->size()));
    return HttpReply::json(202, QJsonObject{{"queued", !link.store.connected()}, {"commands", answered}});
}

std::optional<HttpReply> BoardServer::checkUpgrade(const HttpPolicy::RequestHead& head)
{
    if (head.path != "/ws")
        return notFound();
    if (!originOk(head.header("Origin"), head.header("Host")))
        return HttpReply::error(403, QStringLiteral("a page of another site may not connect"));
    if (!linkFor(head.header("Cookie")))
        return signInFirst();
    return std::nullopt;
}

void BoardServer::acceptPages()
{
    while (hasPendingWebSocketConnections()) {
        std::unique_ptr<QWebSocket> page = nextPendingWebSocketConnection();
        if (page)
            attachPage(page.release());
    }
}

void BoardServer::attachPage(QWebSocket* page)
{
    page->setParent(this);
    connect(page, &QWebSocket::disconnected, this, [this, page] { detachPage(page); });
    // The gate checked this upgrade; a second request on a kept-alive
    // connection would pass it by, so the check is made again here.
    HttpPolicy::RequestHead head;
    for (const QByteArray& name : page->request().rawHeaderList())
        head.headers.emplaceBack(name, page->request().rawHeader(name));
    head.path = page->requestUrl().path().toLatin1();
    if (!head.headers.isEmpty() && checkUpgrade(head)) {
        page->close(QWebSocketProtocol::CloseCode(kCloseRefused), QStringLiteral("refused"));
        return;
    }
    const QString token = HttpPolicy::sessionToken(head.header("Cookie"));
    const QByteArray key = SessionTable::keyOf(token);
    const auto link = m_links.find(key);
    SessionTable::Session* session = m_sessions.byKey(key);
    if (link == m_links.end() || !session) {
        page->close(QWebSocketProtocol::CloseCode(kCloseRefused), QStringLiteral("sign in first"));
        return;
    }
    page->setProperty("session", key);
    link->second->pages.append(page);
    ++session->openPages;
    page->sendTextMessage(QString::fromUtf8(link->second->store.snapshot({{"user", link->second->user}})));
}

void BoardServer::detachPage(QWebSocket* page)
{
    const QByteArray key = page->property("session").toByteArray();
    if (const auto link = m_links.find(key); link != m_links.end())
        link->second->pages.removeAll(page);
    if (SessionTable::Session* session = m_sessions.byKey(key); session && !key.isEmpty())
        --session->openPages;
    page->deleteLater();
}

void BoardServer::endLink(const QByteArray& key, const QString& why)
{
    const auto found = m_links.find(key);
    if (found == m_links.end())
        return;
    std::unique_ptr<Link> link = std::move(found->second);
    m_links.erase(found);
    m_sessions.close(key);
    for (QWebSocket* page : link->pages) {
        page->setProperty("session", QByteArray());
        page->close(QWebSocketProtocol::CloseCode(kCloseSessionEnded), why);
    }
    MqttClient* client = link->mqtt.release();
    client->disconnect(this);
    client->setParent(this); // gone with the server at the latest
    connect(client, &MqttClient::event, client, [client](MqttClient::Event event) {
        if (event == MqttClient::Event::Stopped)
            client->deleteLater();
    });
    client->finish();
    m_log(QStringLiteral("session of %1 ended: %2").arg(link->user, why));
}

void BoardServer::endAllSessions()
{
    while (!m_links.empty())
        endLink(m_links.begin()->first, QStringLiteral("the board is stopping"));
}

void BoardServer::tick()
{
    const QDateTime now = m_now();
    for (const QByteArray& key : m_sessions.expire(now))
        endLink(key, QStringLiteral("the session expired"));
    m_throttle.tick(now);
    for (auto& [key, link] : m_links) {
        if (link->pages.isEmpty()) {
            link->store.dropChanges();
            continue;
        }
        const QByteArray changes = link->store.takeChanges();
        if (changes.isEmpty())
            continue;
        const QString text = QString::fromUtf8(changes);
        for (QWebSocket* page : link->pages)
            page->sendTextMessage(text);
    }
}

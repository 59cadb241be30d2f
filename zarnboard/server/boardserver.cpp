/*
 * Sets the board up and listens, sends each request to its answer, and runs the periodic work. A
 * request's head first passes checkHead from the gate; handleRequest then copies the request into
 * a Request and gives it to login, to the history or to route, whose HttpReply goes out through
 * send. The API answers read the Link that linkFor finds by the session cookie, so what a user
 * gets comes from that user's own store. The gate and the page origins exist only once start has
 * run. From then on tick ends old sessions, moves the planning forward and pushes changes to the
 * open pages.
 */
#include "boardserver.h"

#include "boardlinks.h"
#include "boardmetrics.h"
#include "boardhistory.h"
#include "httpgate.h"
#include "textescape.h"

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
// The name may hold only the letters a to z, so no dot or slash in it can lead out of the js
// folder: /js/board.js gives "board", while /js/a-b.js matches nothing and ends as a 404.
const QRegularExpression kScriptPath(QStringLiteral("^/js/([a-z]+)\\.js$"));

// Returns nothing in two cases: without HTTPS, where *error is left alone, and on a failure, where
// *error holds the reason. The caller tells them apart by asking options.https() again.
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
    // Read into memory once, because the key may be parsed twice and the file is at its end after
    // the first read.
    const QByteArray keyBytes = keyFile.readAll();
    QSslKey key(keyBytes, QSsl::Rsa, QSsl::Pem);
    // QSslKey has to be told the algorithm and is null when the PEM holds another kind, so RSA is
    // tried first and then EC.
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
    // The browser is not asked for a certificate; users identify themselves by signing in.
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    return tls;
}

HttpReply notFound()
{
    return HttpReply::error(404, QStringLiteral("no such page"));
}

} // namespace

// The page lives in this static library's resources, which the linker keeps
// only when something names them (outside any namespace, as the macro wants).
static void initPageResources()
{
    Q_INIT_RESOURCE(page);
}

// The order of the members matters here: m_options is declared before m_sessions, which reads its
// limits from it because the options parameter has been moved from by then. The session length is
// turned from hours to seconds, so 12 hours become 43200. Nothing listens or ticks until start is
// called.
BoardServer::BoardServer(BoardOptions options, Logger log, QObject* parent)
    : QAbstractHttpServer(parent), m_options(std::move(options)),
      // What users and the broker say is outside text: no line of it can pass for one of the board's.
      m_log([sink = std::move(log)](const QString& line) { sink(TextEscape::text(line)); }),
      m_now([] { return QDateTime::currentDateTimeUtc(); }), m_ticker(new QTimer(this)),
      m_sessions(m_options.idleSeconds, m_options.maxSessionHours * 3600),
      m_planner(&CommandPlanner::randomRequestId)
{
    m_planner.setSites(m_options.sites);
    if (m_options.history.location)
        m_history = std::make_unique<BoardHistory>(m_options, m_log);
    initPageResources();
    connect(this, &QAbstractHttpServer::newWebSocketConnection, this, &BoardServer::acceptPages);
    m_ticker->setInterval(kTickMs);
    connect(m_ticker, &QTimer::timeout, this, &BoardServer::tick);
}

// The pages are children of the server and outlive m_links, which goes with the other members.
// Their signals are cut first, so that a late disconnected cannot reach detachPage, which looks in
// m_links and m_sessions.
BoardServer::~BoardServer()
{
    for (auto& [key, link] : m_links)
        for (QWebSocket* page : link->pages)
            page->disconnect(this);
}

bool BoardServer::start(QString* error)
{
    const std::optional<QSslConfiguration> tls = tlsConfiguration(m_options, error);
    // No configuration is an error only when HTTPS was asked for; otherwise the gate gets an empty
    // one and serves plain HTTP.
    if (m_options.https() && !tls)
        return false;
    m_gate = new HttpGate(
        tls, m_options.limits, m_options.trustedProxies,
        [this](const HttpPolicy::RequestHead& head, int number) { return checkHead(head, number); }, this);
    if (!m_gate->listen(m_options.listenAddress, m_options.listenPort)) {
        *error = QStringLiteral("cannot listen on %1:%2: %3")
                     .arg(m_options.listenAddress.toString())
                     .arg(m_options.listenPort)
                     .arg(m_gate->errorString());
        return false;
    }
    // The port is taken from the gate, so this has to follow listen. Until it is set, originOk has
    // no origins to compare with, which is why it comes before bind lets requests in.
    m_origins = m_options.pageOrigins(m_gate->serverPort());
    bind(m_gate);
    if (m_history)
        m_history->start();
    m_ticker->start();
    return true;
}

// Gives 0 until start has made the gate.
quint16 BoardServer::port() const
{
    return m_gate ? m_gate->serverPort() : 0;
}

qsizetype BoardServer::connectionCount() const
{
    return m_gate ? m_gate->connectionCount() : 0;
}

bool BoardServer::originOk(const QByteArray& origin) const
{
    return HttpPolicy::originAllowed(origin, m_origins);
}

void BoardServer::send(const HttpReply& reply, QTcpSocket* socket) const
{
    if (reply.status == 0)
        return; // answered later, on this socket
    reply.writeTo(socket, m_options.https());
}

// Returns true on every path, since false would make Qt call missingHandler as well. Login and the
// history get the socket itself because their answer may come after this has returned; route
// answers at once.
bool BoardServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    Request read{QByteArray(), request.url().path(), request.query(), request.body(), QString(), {}, socket};
    read.head.headers = request.headers();
    read.address = HttpPolicy::clientAddress(request.remoteAddress().toString(),
                                             read.head.header("X-Forwarded-For"), m_options.trustedProxies);
    switch (request.method()) {
    case QHttpServerRequest::Method::Get:
        read.method = "GET";
        break;
    case QHttpServerRequest::Method::Post:
        read.method = "POST";
        break;
    default:
        // HEAD, PUT and the rest match neither GET nor POST further on, and so end in a 405.
        read.method = "OTHER";
        break;
    }
    if (read.method == "GET" && read.path == QLatin1String("/ws") && read.head.isWebSocketUpgrade())
        return true; // checked at the gate; Qt HTTP Server hands it to the WebSocket server when nothing is
                     // written
    if (read.method == "POST" && read.path == QLatin1String("/login"))
        login(read, socket);
    else if (BoardHistory::handles(read.path))
        answerFromHistory(read, socket);
    else
        send(route(read), socket);
    return true;
}

void BoardServer::missingHandler(const QHttpServerRequest&, QTcpSocket* socket)
{
    send(notFound(), socket);
}

// Checks the path first, then the method, then the sign-in: GET /api/commands gives 405 even
// without a session, and GET /api/sites without one gives 401.
HttpReply BoardServer::route(const Request& request)
{
    const bool get = request.method == "GET";
    const bool post = request.method == "POST";
    if (get && request.path == QLatin1String("/favicon.ico"))
        return HttpReply{204, {}, {}, {}};
    // Page files need no session, as the page has to load before anyone can sign in. An unknown
    // path under /api/ goes on to the 404 at the end.
    if (get && !request.path.startsWith(QLatin1String("/api/")))
        return staticFile(request.path);
    if (post && request.path == QLatin1String("/logout"))
        return logout(request);
    Link* link = linkFor(request.head.header("Cookie"));
    // Each path with whether it takes POST (true) or GET (false). A new entry also needs its own
    // branch in the loop, because whatever no branch takes is handed to commands.
    const struct {
        const char* path;
        bool post;
    } kApi[] = {{"/api/session", false},
                {"/api/sites", false},
                {"/api/signs", false},
                {"/api/results", false},
                {"/api/commands", true},
                {"/api/retire", true}};
    for (const auto& api : kApi) {
        if (request.path != QLatin1String(api.path))
            continue;
        if ((api.post && !post) || (!api.post && !get))
            return HttpReply::error(405,
                                    QStringLiteral("%1 takes %2").arg(api.path, api.post ? "POST" : "GET"));
        if (!link)
            return HttpReply::error(401, QStringLiteral("sign in first"));
        if (request.path == QLatin1String("/api/session"))
            return sessionInfo(*link);
        if (request.path == QLatin1String("/api/sites"))
            return sites(*link);
        if (request.path == QLatin1String("/api/signs"))
            return signs(*link);
        if (request.path == QLatin1String("/api/results"))
            return results(request, *link);
        if (request.path == QLatin1String("/api/retire"))
            return retire(request, *link);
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
    // An empty resource means that neither the table nor the script pattern knew the path; a
    // script name that fits the pattern but has no file fails at open.
    if (resource.isEmpty() || !file.open(QIODevice::ReadOnly))
        return notFound();
    return HttpReply{200, type, file.readAll(), {}};
}

HttpReply BoardServer::sessionInfo(Link& link) const
{
    QJsonObject info{{"user", link.user},
                     {"connected", link.store.connected()},
                     {"idle_timeout", m_sessions.idleSeconds()},
                     {"max_session_hours", m_options.maxSessionHours},
                     {"office", m_options.officeUsers.contains(link.user)}};
    // "ends" is left out when the session table no longer has this key.
    if (const SessionTable::Session* session = m_sessions.byKey(link.key))
        info.insert("ends", m_sessions.endOf(*session).toString(Qt::ISODate));
    return HttpReply::json(200, info);
}

HttpReply BoardServer::sites(Link& link) const
{
    return HttpReply::json(200, QJsonObject{{"connected", link.store.connected()},
                                            {"synced", link.store.synced()},
                                            {"sites", link.store.sitesJson()}});
}

// The store's text goes in as it is, so signsJson must give a complete JSON value.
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
    // A missing since counts as 0 and asks for everything; "abc" fails to convert and "-1" is
    // negative, so both get a 400. The "last" of one answer serves as the since of the next call.
    const qint64 since = sinceText.isEmpty() ? 0 : sinceText.toLongLong(&ok);
    if (!ok || since < 0)
        return HttpReply::error(
            400, QStringLiteral("since is the seq of the last result already seen (0 for all)"));
    return HttpReply::json(
        200, QJsonObject{{"results", link.store.resultsSince(since)}, {"last", link.store.lastResultSeq()}});
}

void BoardServer::setMetrics(BoardMetrics* metrics)
{
    m_metrics = metrics;
    if (m_history)
        m_history->setMetrics(metrics);
    if (!m_metrics)
        return;
    // The census is put together when the metrics call this, not kept up to date in between. It
    // captures the server, which must therefore still exist at each call.
    m_metrics->setCensus([this] {
        BoardMetrics::Census census;
        census.sessions = m_sessions.size();
        for (const auto& [key, link] : m_links) {
            census.openPages += link->pages.size();
            census.add(link->store, link->store.connected());
        }
        if (m_history) {
            census.add(m_history->seen(), m_history->seen().connected());
            m_metrics->historyBacklog(m_history->backlog());
        }
        return census;
    });
}

// An empty result lets the request through; a Refusal carries the status and reason to answer
// with. It sees the head alone, so a large body can be turned down by its declared length.
std::optional<RequestFramer::Refusal> BoardServer::checkHead(const HttpPolicy::RequestHead& head, int)
{
    if (head.isWebSocketUpgrade())
        return checkUpgrade(head);
    // A body over a sign-in's size is only taken from a signed-in user.
    const qint64 length = head.header("Content-Length").toLongLong();
    // A missing Content-Length reads as 0 and passes, and so does a body of exactly
    // kMaxSmallBodyBytes.
    if (length > HttpPolicy::kMaxSmallBodyBytes && !linkFor(head.header("Cookie")))
        return RequestFramer::Refusal{401, QStringLiteral("sign in first")};
    return std::nullopt;
}

// One reading of the clock serves all steps. Expired sessions go first, so that no planning or
// probing is done for them, and sendChanges follows the loop so that what the loop changed goes
// out in the same tick. Nothing called inside the loop may remove a link, as that would break the
// walk over m_links.
void BoardServer::tick()
{
    const QDateTime now = m_now();
    endExpiredSessions(now);
    m_throttle.tick(now);
    for (auto& [key, link] : m_links) {
        link->planning.tick(now);
        settlePlanning(*link);
        probeSites(*link);
    }
    sendChanges();
    tellHistoryStatus();
}

// Signing in and out, and the sessions that follow from it.

#include "boardhistory.h"
#include "boardlinks.h"
#include "boardmetrics.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QWebSocket>

namespace {

constexpr int kKeepAliveSeconds = 30;

// `bytes` must be a multiple of 4, since fillRange writes whole 32-bit words and the array starts
// uninitialized: 8 bytes are two words and come back as 16 hex digits.
QByteArray randomHex(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(raw.data()), bytes / 4);
    return raw.toHex();
}

// Only a 401 is the broker's refusal; a 503 or 504 says nothing about the password, so it is
// passed on as Unanswered.
LoginThrottle::Outcome outcomeOf(int status)
{
    if (status == 200)
        return LoginThrottle::Outcome::SignedIn;
    return status == 401 ? LoginThrottle::Outcome::Refused : LoginThrottle::Outcome::Unanswered;
}

// Deleted once control is back in the loop: this may run inside its signal.
void dropLater(std::unique_ptr<MqttClient> client, QObject* owner, bool finish)
{
    // The unique_ptr gives up ownership first, because the client must outlive the Link that held
    // it. Its signals to the owner are cut before that Link goes, as the slots connected in
    // connectLink hold raw pointers to it.
    MqttClient* released = client.release();
    released->disconnect(owner);
    released->setParent(owner); // gone with the server at the latest
    if (!finish)
        return released->deleteLater();
    // Connected before finish() is called, so that a Stopped sent from within finish() is caught
    // as well.
    QObject::connect(released, &MqttClient::event, released, [released](MqttClient::Event event) {
        if (event == MqttClient::Event::Stopped)
            released->deleteLater();
    });
    released->finish();
}

} // namespace

// Null when the cookie has no live session or the session has no link. m_links keeps ownership, so
// the pointer holds only until endLink runs for that key.
BoardServer::Link* BoardServer::linkFor(const QByteArray& cookieHeader)
{
    const QString token = HttpPolicy::sessionToken(cookieHeader, m_options.secureCookies());
    if (!m_sessions.use(token, m_now()))
        return nullptr;
    const auto found = m_links.find(SessionTable::keyOf(token));
    return found == m_links.end() ? nullptr : found->second.get();
}

// Checks made before the broker is asked: the throttle, then room on the whole board, then room
// for this user. An empty result lets the sign-in go on. No session is ended here;
// makeRoomForSession does that once the broker has accepted the password, so a wrong password
// cannot push a session out.
std::optional<HttpReply> BoardServer::holdBack(const QString& user, const QString& address)
{
    const std::optional<LoginThrottle::Hold> hold = m_throttle.hold(user, address, m_now());
    if (hold) {
        HttpReply reply = HttpReply::error(
            429, hold->underWay
                     ? QStringLiteral("another sign-in of this user or from this address is under way")
                     : QStringLiteral("too many failed sign-ins; try again in %1 s").arg(hold->seconds));
        reply.headers.emplaceBack("Retry-After", QByteArray::number(hold->seconds));
        m_log(QStringLiteral("sign-in of %1 from %2 held back (%3 s)").arg(user, address).arg(hold->seconds));
        return reply;
    }
    // Sign-ins still waiting for the broker count too, as each may become a session: 3 sessions
    // and 2 pending ones take up 5 places.
    if (m_sessions.size() + qsizetype(m_pendingLogins.size()) >= kMaxSessions)
        return HttpReply::error(503, QStringLiteral("the board holds as many sessions as it can"));
    if (m_sessions.countOf(user) >= SessionTable::kMaxSessionsPerUser
        && m_sessions.leastRecentlyUsedWithoutPage(user).isEmpty())
        return HttpReply::error(429, QStringLiteral("%1 has %2 sessions with open pages; close one first")
                                         .arg(user)
                                         .arg(SessionTable::kMaxSessionsPerUser));
    return std::nullopt;
}

void BoardServer::login(const Request& request, QTcpSocket* socket)
{
    if (!originOk(request.head.header("Origin")))
        return answerLogin(HttpReply::error(403, QStringLiteral("sign-in from another site is refused")), socket);
    if (!request.head.header("Content-Type").startsWith("application/x-www-form-urlencoded"))
        return answerLogin(
            HttpReply::error(415, QStringLiteral("sign in with a form (application/x-www-form-urlencoded)")),
            socket);
    QString refusal;
    std::optional<HttpPolicy::LoginForm> form = HttpPolicy::parseLoginForm(request.body, &refusal);
    if (!form)
        return answerLogin(HttpReply::error(400, refusal), socket);
    if (const std::optional<HttpReply> held = holdBack(form->user, request.address))
        return answerLogin(*held, socket);

    // Paired with m_throttle.finish in finishLogin, which a broker event, the timeout or a failed
    // start brings about.
    m_throttle.begin(form->user, request.address, m_now());
    auto pending = std::make_unique<PendingLogin>();
    PendingLogin* p = pending.get();
    p->socket = socket;
    p->user = form->user;
    p->address = request.address;
    p->link = connectLink(form->user, &form->password, p);
    p->timer.setSingleShot(true);
    connect(&p->timer, &QTimer::timeout, this, [this, p] {
        finishLogin(p, HttpReply::error(504, QStringLiteral("the broker did not answer the sign-in")), false);
    });
    p->timer.start(kLoginTimeoutMs);
    // Stored before start(), because finishLogin acts only on sign-ins found in this map; an event
    // raised inside start() would otherwise be lost.
    m_pendingLogins[p] = std::move(pending);
    QString error;
    if (!p->link->mqtt->start(&error))
        finishLogin(p, HttpReply::error(503, error), false);
}

std::unique_ptr<BoardServer::Link> BoardServer::connectLink(const QString& user, QString* password,
                                                           PendingLogin* p)
{
    auto link = std::make_unique<Link>();
    link->user = user;
    link->store = BoardStore(m_options.sites);
    MqttClient::Options mqtt;
    mqtt.broker = m_options.broker;
    mqtt.caFile = m_options.caFile;
    // Random, since a broker drops the older of two clients with the same id; one user can thus
    // have several sessions at once. With cleanSession the broker keeps nothing for an id that
    // will not come back.
    mqtt.clientId = QStringLiteral("zarnboard-%1").arg(QString::fromLatin1(randomHex(8)));
    mqtt.cleanSession = true;
    mqtt.username = user;
    mqtt.password = *password;
    password->fill(QLatin1Char('\0'));
    mqtt.keepAliveSeconds = kKeepAliveSeconds;
    mqtt.subscriptions = link->store.subscriptions();
    mqtt.snapshotSubscriptions = link->store.snapshotSubscriptions();
    link->mqtt = std::make_unique<MqttClient>(mqtt);
    mqtt.password.fill(QLatin1Char('\0'));
    MqttClient* client = link->mqtt.get();
    Link* l = link.get();
    connect(client, &MqttClient::messageReceived, this,
            [this, l](const QString& topic, const QByteArray& payload, bool retained) {
                takeMessage(*l, topic, payload, retained);
            });
    watchPublications(*l);
    l->push.setSingleShot(true);
    connect(&l->push, &QTimer::timeout, this, [this, l] { pushChanges(*l); });
    // While p is pending, events decide the sign-in; later they keep the store's connection state
    // current and may end the session.
    connect(client, &MqttClient::event, this, [this, p, l](MqttClient::Event event, const QString& detail) {
        if (m_pendingLogins.contains(p)) {
            if (event == MqttClient::Event::Connected)
                finishLogin(p, HttpReply::json(200, QJsonObject{{"user", p->user}}), true);
            else if (event == MqttClient::Event::Refused)
                finishLogin(
                    p, HttpReply::error(401, QStringLiteral("the broker refused this user name and password")),
                    false);
            else if (event == MqttClient::Event::Lost)
                finishLogin(
                    p, HttpReply::error(503, QStringLiteral("the broker cannot be reached: %1").arg(detail)),
                    false);
            // After a failed sign-in finishLogin has already freed the link, so l must not be
            // touched any more. After a successful one it has set the store to connected itself.
            return;
        }
        if (event == MqttClient::Event::Connected || event == MqttClient::Event::Lost)
            l->store.setConnected(event == MqttClient::Event::Connected, m_now());
        if (event == MqttClient::Event::Synced) {
            l->store.setSynced(true);
            if (!l->pastShown) {
                l->pastShown = true;
                showPastResults(l);
            }
        }
        changed(*l);
        // Comes last, because endLink destroys *l.
        if (event == MqttClient::Event::Refused) // the broker no longer takes this user (a changed password, say)
            endLink(l->key, QStringLiteral("the broker refused this user: %1").arg(detail));
    });
    return link;
}

// Runs when the broker has accepted the password; the session about to open is the one above the
// limit that the reason counts. False means that no session could give way, as each has an open
// page, and none was ended.
bool BoardServer::makeRoomForSession(const QString& user)
{
    if (m_sessions.countOf(user) < SessionTable::kMaxSessionsPerUser)
        return true;
    const QByteArray oldest = m_sessions.leastRecentlyUsedWithoutPage(user);
    if (oldest.isEmpty())
        return false;
    endLink(oldest, QStringLiteral("%1 signed in %2 times; the least recently used session gave way")
                        .arg(user)
                        .arg(SessionTable::kMaxSessionsPerUser + 1));
    return true;
}

void BoardServer::finishLogin(PendingLogin* p, const HttpReply& reply, bool signedIn)
{
    // The timeout, a broker event and a failed start can each call this for the same p. The first
    // call takes the entry out of the map; a later one finds nothing and returns without touching
    // p.
    const auto found = m_pendingLogins.find(p);
    if (found == m_pendingLogins.end())
        return;
    std::unique_ptr<PendingLogin> pending = std::move(found->second);
    m_pendingLogins.erase(found);
    pending->timer.stop();
    HttpReply answer = reply;
    // Asked again although holdBack checked it, because pages may have been opened on the user's
    // sessions while the broker was answering.
    if (signedIn && !makeRoomForSession(pending->user)) {
        answer = HttpReply::error(429, QStringLiteral("%1 has %2 sessions with open pages; close one first")
                                           .arg(pending->user)
                                           .arg(SessionTable::kMaxSessionsPerUser));
        signedIn = false;
    }
    const QDateTime now = m_now();
    // Taken from `reply`, not from `answer`: when the broker accepts the password but no session
    // can give way, the user gets a 429, yet the throttle is told SignedIn.
    m_throttle.finish(pending->user, pending->address, outcomeOf(reply.status));
    if (signedIn) {
        const QString token = m_sessions.open(pending->user, now);
        answer.headers.emplaceBack("Set-Cookie", HttpPolicy::sessionCookie(token, m_options.secureCookies()));
        pending->link->key = SessionTable::keyOf(token);
        pending->link->store.setConnected(true, now);
        m_links[pending->link->key] = std::move(pending->link);
        m_log(QStringLiteral("%1 signed in from %2").arg(pending->user, pending->address));
    } else {
        m_log(QStringLiteral("sign-in of %1 from %2 failed: %3")
                  .arg(pending->user, pending->address,
                       QJsonDocument::fromJson(answer.body).object().value("error").toString()));
        dropLater(std::move(pending->link->mqtt), this, false);
    }
    if (pending->socket)
        answerLogin(answer, pending->socket);
}

// Every sign-in ends here, counted by how it ended.
void BoardServer::answerLogin(const HttpReply& reply, QTcpSocket* socket)
{
    if (m_metrics) {
        using SignIn = BoardMetrics::SignIn;
        // Classed by status alone: 429 covers both the throttle and a user with no session to
        // spare, 503 both an unreachable broker and a full board. The form and origin checks in
        // login (400, 403, 415) fall to Rejected.
        const SignIn outcome = reply.status == 200   ? SignIn::Ok
                               : reply.status == 401 ? SignIn::Refused
                               : reply.status == 429 ? SignIn::Throttled
                               : reply.status == 503 ? SignIn::Unreachable
                               : reply.status == 504 ? SignIn::TimedOut
                                                     : SignIn::Rejected;
        m_metrics->signIn(outcome);
    }
    send(reply, socket);
}

// Ends only the session of this cookie. Without one it still answers 200 and clears the cookie, so
// signing out twice gives the same answer.
HttpReply BoardServer::logout(const Request& request)
{
    if (!originOk(request.head.header("Origin")))
        return HttpReply::error(403, QStringLiteral("sign-out from another site is refused"));
    const QString token = HttpPolicy::sessionToken(request.head.header("Cookie"), m_options.secureCookies());
    const QByteArray key = SessionTable::keyOf(token);
    if (m_links.contains(key))
        endLink(key, QStringLiteral("signed out"));
    HttpReply reply = HttpReply::json(200, QJsonObject{{"signed_out", true}});
    reply.headers.emplaceBack("Set-Cookie", HttpPolicy::clearedCookie(m_options.secureCookies()));
    return reply;
}

// `key` is taken by value because callers pass the link's own key or the map's, and both are
// destroyed here while the key may still be needed. An unknown key is ignored.
void BoardServer::endLink(QByteArray key, const QString& why)
{
    const auto found = m_links.find(key);
    if (found == m_links.end())
        return;
    // Out of the map and the session table before any page is closed, so that a call for the same
    // key made meanwhile finds nothing left to end.
    std::unique_ptr<Link> link = std::move(found->second);
    m_links.erase(found);
    m_sessions.close(key);
    for (QWebSocket* page : link->pages) {
        page->setProperty("session", QByteArray());
        page->close(QWebSocketProtocol::CloseCode(kCloseSessionEnded), why);
    }
    dropLater(std::move(link->mqtt), this, true);
    m_log(QStringLiteral("session of %1 ended: %2").arg(link->user, why));
}

void BoardServer::endExpiredSessions(const QDateTime& now)
{
    // Sessions over the hour limit go first, so that their pages are given that reason; expire()
    // is asked only once they are closed.
    for (const QByteArray& key : m_sessions.outlived(now))
        endLink(key, QStringLiteral("the session reached its %1-hour limit; sign in again")
                         .arg(m_options.maxSessionHours));
    for (const QByteArray& key : m_sessions.expire(now))
        endLink(key, QStringLiteral("the session expired"));
}

void BoardServer::endAllSessions()
{
    // endLink erases the entry it is given, which would invalidate an iterator held across the
    // call, so each round starts from the front again.
    while (!m_links.empty())
        endLink(m_links.begin()->first, QStringLiteral("the board is stopping"));
}

// The open pages: the WebSocket upgrade's checks, and what each page is sent.

#include "boardhistory.h"
#include "boardlinks.h"

#include <QWebSocket>

std::optional<RequestFramer::Refusal> BoardServer::checkUpgrade(const HttpPolicy::RequestHead& head)
{
    if (head.path != "/ws")
        return RequestFramer::Refusal{404, QStringLiteral("no such page")};
    if (!originOk(head.header("Origin")))
        return RequestFramer::Refusal{403, QStringLiteral("a page of another site may not connect")};
    Link* link = linkFor(head.header("Cookie"));
    if (!link)
        return RequestFramer::Refusal{401, QStringLiteral("sign in first")};
    if (link->pages.size() >= SessionTable::kMaxPagesPerSession)
        return RequestFramer::Refusal{
            429, QStringLiteral("this session has %1 pages open already").arg(SessionTable::kMaxPagesPerSession)};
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
    // A page only listens: anything it sends is small.
    page->setMaxAllowedIncomingFrameSize(HttpPolicy::kMaxSmallBodyBytes);
    page->setMaxAllowedIncomingMessageSize(HttpPolicy::kMaxSmallBodyBytes);
    connect(page, &QWebSocket::disconnected, this, [this, page] { detachPage(page); });
    // The gate checked this upgrade as the connection's first request; the
    // check is made once more for the headers the WebSocket server read.
    HttpPolicy::RequestHead head;
    for (const QByteArray& name : page->request().rawHeaderList())
        head.headers.emplaceBack(name, page->request().rawHeader(name));
    head.path = page->requestUrl().path().toLatin1();
    if (!head.headers.isEmpty()) {
        head.headers.emplaceBack("Upgrade", "websocket");
        head.headers.emplaceBack("Connection", "Upgrade");
        if (checkUpgrade(head)) {
            page->close(QWebSocketProtocol::CloseCode(kCloseRefused), QStringLiteral("refused"));
            return;
        }
    }
    const QString token = HttpPolicy::sessionToken(head.header("Cookie"), m_options.secureCookies());
    const QByteArray key = SessionTable::keyOf(token);
    const auto link = m_links.find(key);
    SessionTable::Session* session = m_sessions.byKey(key);
    if (link == m_links.end() || !session) {
        page->close(QWebSocketProtocol::CloseCode(kCloseRefused), QStringLiteral("sign in first"));
        return;
    }
    // What changed before goes to the pages already open (or is dropped), so
    // that the new page's first update does not repeat its snapshot.
    pushChanges(*link->second);
    page->setProperty("session", key);
    page->setProperty("user", link->second->user);
    link->second->pages.append(page);
    ++session->openPages;
    QJsonObject extra{{"user", link->second->user},
                      {"office", m_options.officeUsers.contains(link->second->user)},
                      {"ends", m_sessions.endOf(*session).toString(Qt::ISODate)},
                      {"max_session_hours", m_options.maxSessionHours}};
    if (m_history)
        extra.insert("history", m_history->status());
    const QByteArray snapshot = link->second->store.snapshot(extra);
    page->setProperty("snapshotBytes", snapshot.size());
    page->sendTextMessage(QString::fromUtf8(snapshot));
}

void BoardServer::detachPage(QWebSocket* page)
{
    const QByteArray key = page->property("session").toByteArray();
    if (const auto link = m_links.find(key); link != m_links.end())
        link->second->pages.removeAll(page);
    if (SessionTable::Session* session = m_sessions.byKey(key); session && !key.isEmpty())
        --session->openPages;
    page->setProperty("session", QByteArray());
    page->deleteLater();
}

void BoardServer::sendToPage(QWebSocket* page, const QString& text)
{
    // A page that does not read would have the board keep all it is sent; a
    // chain's snapshot may take a while to leave.
    if (page->bytesToWrite() > m_options.limits.maxPageBacklogBytes + page->property("snapshotBytes").toLongLong()) {
        m_log(QStringLiteral("a page of %1 was closed: it left %2 KiB of what it was sent unread")
                  .arg(page->property("user").toString())
                  .arg(page->bytesToWrite() / 1024));
        page->abort();
        return;
    }
    page->sendTextMessage(text);
}

void BoardServer::sendChanges()
{
    for (auto& [key, link] : m_links)
        pushChanges(*link);
}

// A change goes out once control is back in the event loop, so that what came
// in one read of the broker goes in one update; while updates follow each
// other closely, at most one every kPushGapMs.
void BoardServer::changed(Link& link)
{
    if (link.push.isActive())
        return;
    const qint64 since = link.lastPush.isValid() ? link.lastPush.elapsed() : kPushGapMs;
    link.push.start(int(qMax<qint64>(0, kPushGapMs - since)));
}

void BoardServer::pushChanges(Link& link)
{
    link.push.stop();
    if (link.pages.isEmpty()) {
        link.store.dropChanges();
        return;
    }
    const QByteArray changes = link.store.takeChanges();
    if (changes.isEmpty())
        return;
    link.lastPush.start();
    const QString text = QString::fromUtf8(changes);
    for (QWebSocket* page : QList<QWebSocket*>(link.pages)) {
        // Until the broker has handed over all it holds, the updates are the
        // rest of the snapshot, and may take as long to leave.
        if (!link.store.synced())
            page->setProperty("snapshotBytes", page->property("snapshotBytes").toLongLong() + changes.size());
        sendToPage(page, text);
    }
}

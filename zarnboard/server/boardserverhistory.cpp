// The board's history as each signed-in user sees it: the API's answers, the
// past results at sign-in, and the store's state on the open pages.

#include "boardhistory.h"
#include "boardlinks.h"

#include <QJsonDocument>
#include <QWebSocket>

// Answered once the history's reader has: the event loop goes on meanwhile.
void BoardServer::answerFromHistory(const Request& request, QTcpSocket* socket)
{
    if (request.method != "GET")
        return send(HttpReply::error(405, QStringLiteral("%1 takes GET").arg(request.path)), socket);
    Link* link = linkFor(request.head.header("Cookie"));
    if (!link)
        return send(HttpReply::error(401, QStringLiteral("sign in first")), socket);
    if (!m_history)
        return send(HttpReply::error(404, QStringLiteral("this board keeps no history")), socket);
    m_history->answer(request.path, request.query, link->store,
                      [this, socket = QPointer<QTcpSocket>(socket)](const HttpReply& reply) {
                          if (socket)
                              send(reply, socket);
                      });
}

// A fresh sign-in shows what happened before it: each sign's last result and
// the newest results, of what this user's own connection brings.
void BoardServer::showPastResults(Link* link)
{
    if (!m_history)
        return;
    m_history->pastResults(link->store.readable(),
                           [this, link, key = link->key](const QList<BoardHistory::PastResult>& past) {
                               const auto found = m_links.find(key);
                               if (found == m_links.end() || found->second.get() != link)
                                   return; // signed out meanwhile
                               for (const BoardHistory::PastResult& result : past)
                                   link->store.takePastResult(result.site, result.id, result.result,
                                                              result.received, result.newest);
                           });
}

void BoardServer::tellHistoryStatus()
{
    if (!m_history)
        return;
    m_history->tick();
    const QByteArray status = QJsonDocument(QJsonObject{{"type", "history"}, {"history", m_history->status()}})
                                  .toJson(QJsonDocument::Compact);
    if (status == m_historyStatus)
        return;
    m_historyStatus = status;
    const QString text = QString::fromUtf8(status);
    for (auto& [key, link] : m_links)
        for (QWebSocket* page : QList<QWebSocket*>(link->pages))
            sendToPage(page, text);
}

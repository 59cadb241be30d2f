#pragma once

#include "boardmetrics.h"
#include "boardoptions.h"
#include "boardstore.h"
#include "commandplanner.h"
#include "httppolicy.h"
#include "httpreply.h"
#include "loginthrottle.h"
#include "requestframer.h"
#include "sessiontable.h"

#include <QAbstractHttpServer>
#include <QDateTime>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>

class BoardHistory;
class HttpGate;
class MqttClient;
class QWebSocket;

// The board's server: the page and its files, the JSON API, sign-in and the
// WebSocket that carries updates to the open pages. Each signed-in user has a
// broker connection of their own, made with their own user name and password,
// so the broker's ACL decides what each one sees and may change. Everything
// runs on the thread of the Qt event loop.
//
// boardserver.cpp routes requests and answers the API; boardsignin.cpp signs
// users in and out and keeps their sessions; boardpages.cpp serves the open
// pages over WebSockets; boardserverhistory.cpp answers from the history.
// Every request passes the HttpGate first.
class BoardServer : public QAbstractHttpServer {
    Q_OBJECT
public:
    static constexpr int kTickMs = 250;
    // What changed goes to the pages at once, then at most every kPushGapMs
    // while changes keep coming: a quiet board's change goes at once, a storm
    // goes in batches. (A gap of a whole tick made a change every 200 ms wait
    // 100 ms on average.)
    static constexpr int kPushGapMs = 50;
    static constexpr int kLoginTimeoutMs = 10000;
    // Sessions the board holds in all (each has a broker connection).
    static constexpr qsizetype kMaxSessions = 1024;

    using Logger = std::function<void(const QString&)>;

    BoardServer(BoardOptions options, Logger log, QObject* parent = nullptr);
    ~BoardServer() override;

    // Starts listening (HTTPS with the options' certificate); false with the
    // reason when it cannot.
    bool start(QString* error);
    quint16 port() const;
    void setClock(std::function<QDateTime()> now) { m_now = std::move(now); }

    // Ends idle sessions, forgets old sign-in failures and sends what changed
    // to the open pages. Called every kTickMs.
    void tick();
    // Ends every session, its broker connection cleanly closed; for shutdown.
    void endAllSessions();
    qsizetype sessionCount() const { return m_sessions.size(); }
    qsizetype connectionCount() const;
    // Counts sign-ins and hands the metrics a census of what the board holds at each scrape.
    void setMetrics(BoardMetrics* metrics);
    // The history's recorder and reader; null when the board keeps no history.
    BoardHistory* history() const { return m_history.get(); }

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    struct Link;
    struct PendingLogin;
    struct Request;

    // boardserver.cpp
    HttpReply route(const Request& request);
    HttpReply staticFile(const QString& path) const;
    HttpReply sessionInfo(Link& link) const;
    HttpReply sites(Link& link) const;
    HttpReply signs(Link& link) const;
    HttpReply results(const Request& request, Link& link) const;
    // boardcommands.cpp
    HttpReply commands(const Request& request, Link& link);
    HttpReply retire(const Request& request, Link& link);
    HttpReply publishAll(Link& link, const QList<Publication>& publications);
    void settlePlanning(Link& link);
    void probeSites(Link& link);
    void watchPublications(Link& link);
    void takeMessage(Link& link, const QString& topic, const QByteArray& payload, bool retained);
    std::optional<RequestFramer::Refusal> checkHead(const HttpPolicy::RequestHead& head, int number);
    bool originOk(const QByteArray& origin) const;
    void send(const HttpReply& reply, QTcpSocket* socket) const;

    // boardsignin.cpp
    void login(const Request& request, QTcpSocket* socket);
    void answerLogin(const HttpReply& reply, QTcpSocket* socket);
    std::optional<HttpReply> holdBack(const QString& user, const QString& address);
    std::unique_ptr<Link> connectLink(const QString& user, QString* password, PendingLogin* pending);
    void finishLogin(PendingLogin* pending, const HttpReply& reply, bool signedIn);
    bool makeRoomForSession(const QString& user);
    HttpReply logout(const Request& request);
    // The key by value: callers pass keys held by what this removes.
    void endLink(QByteArray key, const QString& why);
    void endExpiredSessions(const QDateTime& now);
    Link* linkFor(const QByteArray& cookieHeader);

    // boardpages.cpp
    std::optional<RequestFramer::Refusal> checkUpgrade(const HttpPolicy::RequestHead& head);
    void acceptPages();
    void attachPage(QWebSocket* page);
    void detachPage(QWebSocket* page);
    void sendToPage(QWebSocket* page, const QString& text);
    void sendChanges();
    void changed(Link& link);
    void pushChanges(Link& link);

    // boardserverhistory.cpp
    void answerFromHistory(const Request& request, QTcpSocket* socket);
    void showPastResults(Link* link);
    void tellHistoryStatus();

    BoardOptions m_options;
    Logger m_log;
    QStringList m_origins; // the page's origins, known once listening
    std::function<QDateTime()> m_now;
    HttpGate* m_gate = nullptr;
    QTimer* m_ticker = nullptr;
    SessionTable m_sessions;
    LoginThrottle m_throttle;
    CommandPlanner m_planner;
    std::map<QByteArray, std::unique_ptr<Link>> m_links; // by session key
    std::map<PendingLogin*, std::unique_ptr<PendingLogin>> m_pendingLogins;
    BoardMetrics* m_metrics = nullptr;
    std::unique_ptr<BoardHistory> m_history;
    QByteArray m_historyStatus; // as the open pages were last told it
};

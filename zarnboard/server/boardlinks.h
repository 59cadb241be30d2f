#pragma once

// The BoardServer's own records, shared by its three source files.

#include "boardserver.h"
#include "mqttclient.h"

#include "setplanning.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

// WebSocket close codes of the board's own (4000-4999 are for applications).
inline constexpr quint16 kCloseSessionEnded = 4001;
inline constexpr quint16 kCloseRefused = 4003;

// A request as the board reads it, whichever way it arrived.
struct BoardServer::Request {
    QByteArray method;
    QString path;
    QUrlQuery query;
    QByteArray body;
    QString address; // the client's, through a trusted proxy
    HttpPolicy::RequestHead head;
    QTcpSocket* socket = nullptr; // for an answer that is given later
};

// One signed-in user's broker connection and what it has told the board.
struct BoardServer::Link {
    QString user;
    QByteArray key; // the session's
    std::unique_ptr<MqttClient> mqtt;
    BoardStore store;
    QList<QWebSocket*> pages;
    // The commands published, by the client's number, until the broker has
    // answered; a refusal becomes the command's failed result.
    std::map<quint64, Publication> published;
    // Price sets for several sites being planned, and the requests that wait
    // for the outcome; the dry runs published, by number, until answered.
    SetPlanning planning;
    std::map<quint64, QPointer<QTcpSocket>> planned;
    std::map<quint64, Publication> questions;
    // The probes of whether the broker lets this user command a site, and
    // force there, by number.
    struct Probe {
        QString site;
        BoardStore::Right right;
    };
    std::map<quint64, Probe> probes;
    // What changed goes to the pages at once, at most every kPushGapMs.
    QTimer push;
    QElapsedTimer lastPush;
    bool pastShown = false; // the history's past results are in the store
};

// A sign-in waiting for the broker's answer.
struct BoardServer::PendingLogin {
    QPointer<QTcpSocket> socket;
    QString user;
    QString address;
    std::unique_ptr<Link> link;
    QTimer timer;
};

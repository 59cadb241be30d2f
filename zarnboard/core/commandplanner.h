#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// One command to publish for one sign (or one price set for one site).
struct Publication {
    QString topic;
    QByteArray payload;
    QString site;
    int signId = -1; // -1: a price set for the whole site
    QString requestId;
    QString op;
    // A site's part of a price set for several sites: this dry run of it is
    // published first, and nothing of the request goes out until every site
    // has answered that its part would be written (SetPlanning).
    QByteArray dryRunPayload;
};

// Turns the body of POST /api/commands into the commands the gateways take,
// one per sign. The body is one command or an array of them:
//   {"site":"north","ids":[1,2],"op":"send","values":["1.239",null],
//    "verify":true,"at":"2026-12-17T06:00:00+01:00","force":false}
//   {"site":"north","ids":[1],"op":"cancel","request_id":"zb-..."}
//   {"site":"north","op":"cancel","request_id":"zb-..."}     (a scheduled price set)
//   {"site":"north","op":"scan"}                              (find the site's signs)
//   {"site":"north","op":"priceset","name":"...","signs":{"1":[...]},"verify":false}
//   {"op":"priceset","name":"...","sites":{"north":{"1":[...]},"south":{...}},
//    "at":"...","expires":"...","verify":true,"force":false}
// A price set goes to each site as one priceset command; one for several
// sites is planned at every site first (Publication::dryRunPayload).
// Either every command in the body is good and all are planned, or the body is
// refused as a whole with the reason, so nothing is ever half sent. Whether a
// value fits its sign's format, and the price guards, are the gateway's to
// judge: it answers on the result topic. Every command carries "by": the
// signed-in user, whatever the body said.
class CommandPlanner {
public:
    static constexpr qsizetype kMaxBodyBytes = 1024 * 1024;
    static constexpr qsizetype kMaxPublications = 10000;
    static constexpr qsizetype kMaxValueLength = 32;

    // requestIds: a fresh request id on each call.
    explicit CommandPlanner(std::function<QString()> requestIds);
    // The board's sites (--sites): a command for another site is refused. Empty: any site.
    void setSites(QStringList sites) { m_sites = std::move(sites); }

    // by: who is signed in; it replaces any "by" a browser or script put in the body.
    std::optional<QList<Publication>> plan(const QByteArray& body, const QString& by, QString* refusal) const;

    // A random request id, "zb-" and 16 hex digits.
    static QString randomRequestId();

private:
    bool planOne(const QJsonObject& command, QList<Publication>& out, QString* refusal) const;
    bool planPriceSet(const QJsonObject& command, QList<Publication>& out, QString* refusal) const;
    bool planSiteCommand(const QJsonObject& command, QList<Publication>& out, QString* refusal) const;
    bool checkSite(const QJsonValue& site, QString* refusal) const;

    std::function<QString()> m_requestIds;
    QStringList m_sites;
};

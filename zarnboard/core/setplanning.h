#pragma once

#include "commandplanner.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <map>

// A price set for several sites goes out as one unit: each site's gateway is
// asked first how it would plan its part (a dry run, which writes nothing),
// and the request is published only once every site has said yes. One site
// that refuses, or that does not answer within kAnswerSeconds, and nothing is
// sent to any site; the answer names the site and why. Plain and without
// MQTT: the server publishes the questions, hands in the answers as they come
// and publishes what a decision says.
class SetPlanning {
public:
    static constexpr int kAnswerSeconds = 10;

    struct Decision {
        quint64 round = 0;
        bool send = false;               // every site accepted: publish `publications`
        QList<Publication> publications; // the whole request, in its order
        int status = 202;                // refused: 422, a site that did not answer: 504
        QJsonObject answer;              // refused: {"error":...,"sites":[...]}
    };

    // A request whose publications include dry runs. offline: sites that the
    // board knows to be away, which cannot answer (refused at once). Returns
    // the round's number; its questions are the dry runs to publish now.
    quint64 begin(QList<Publication> publications, const QStringList& offline, const QDateTime& now);
    QList<Publication> questions(quint64 round) const;

    // A dry run's result from a site (its priceset result with "dry_run").
    void answered(const QString& site, const QJsonObject& result);
    // The broker would not take a dry run (the ACL): the site's refusal.
    void notTaken(const QString& site, const QString& requestId, const QString& why);
    void tick(const QDateTime& now);

    // What has been decided since the last call.
    QList<Decision> takeDecided();
    bool empty() const { return m_rounds.empty(); }

private:
    struct Answer {
        bool ok = false;
        QString error;
        QJsonObject result; // the site's dry-run result; empty when none came
    };
    struct Round {
        QList<Publication> publications;
        std::map<QString, QString> asked; // site -> request id
        std::map<QString, Answer> answers;
        QDateTime deadline;
    };

    void decideIfDone(quint64 number);
    void refuse(quint64 number, int status, const QString& why);
    QJsonArray sitesJson(const Round& round) const;

    std::map<quint64, Round> m_rounds;
    QList<Decision> m_decided;
    quint64 m_next = 1;
};

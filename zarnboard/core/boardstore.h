#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <deque>
#include <map>
#include <optional>
#include <set>

// What one signed-in user's broker connection has told the board: each site's
// status, each sign's retained state, its last result and its pending
// scheduled commands, and the recent results. Plain and without MQTT: messages
// come in through take() as they arrived, the page's JSON goes out.
//
// Everything read from the broker is outside input: a message that is not what
// a gateway publishes is ignored with its reason and changes nothing.
class BoardStore {
public:
    // DryRun: a price set's plan, answered by a gateway without writing; not
    // kept as a result (SetPlanning takes it).
    enum class Kind { Status, State, Result, Schedule, PriceSetResult, DryRun, Ignored };

    static constexpr qsizetype kMaxPayloadBytes = 16 * 1024;
    // Results are kept per site, so that one site's many cannot push out
    // another's: up to kMaxResultsPerSite each, and past kMaxResults in all the
    // oldest of the site with the most goes.
    static constexpr qsizetype kMaxResults = 1000;
    static constexpr qsizetype kMaxResultsPerSite = 100;

    // sites: when not empty, only these sites are kept.
    explicit BoardStore(QStringList sites = {});

    // The filters a client subscribes to for this store's sites: the live ones
    // (results) with QoS 1, and the retained ones (status, state, schedule)
    // with QoS 0 in snapshotSubscriptions(), taken one after the other
    // (MqttClient::Options), so that the broker's queue limit for a new
    // subscriber (mosquitto's max_queued_messages) cannot cut the chain's
    // retained snapshot short. For every site, the states and schedules come
    // a sign ID at a time: a piece of a chain's size, not the whole.
    QStringList subscriptions() const;
    QStringList snapshotSubscriptions() const;

    // Everything retained at the broker has come (the client's Synced): from
    // now on a site whose status lists a sign the board holds no state of shows
    // that sign as missing.
    void setSynced(bool synced);
    bool synced() const { return m_synced; }

    // The broker refused a command the board published for this user (an ACL
    // that denies the topic): kept as the command's failed result, so the page
    // that waits for it hears why.
    void commandFailed(const QString& site, int id, const QString& op, const QString& requestId,
                       const QString& why, const QDateTime& now);
    // A command the board published for this user: it waits for its result,
    // at the broker while its site is offline.
    void commandPublished(const QString& site, int id, const QString& op, const QString& requestId,
                          const QDateTime& now);

    // Whether the broker's ACL lets this user command a site, and force
    // commands past its price guards, found out by an empty message to one of
    // its command topics and to one of its force topics (which no gateway
    // runs): sitesToProbe() hands out each site once, setMay() keeps the answers.
    enum class Right { Command, Force };
    QStringList sitesToProbe();
    void setMay(const QString& site, Right right, bool may);
    // Forgets a site whole (its retained topics were cleared: it was retired).
    void dropSite(const QString& site);
    // The retained topics that hold what the board shows of a site: cleared, they retire it.
    QStringList retainedTopicsOf(const QString& site) const;

    // A result from the board's history, from before this connection, listed
    // with the time it was received then; asLast: the sign's newest, kept as its
    // last result unless the connection has brought one. False when it is not
    // a result.
    bool takePastResult(const QString& site, int id, const QJsonObject& given, const QDateTime& received,
                        bool asLast);
    // What this connection has brought, and so what the broker lets its user
    // read: (site, -1) for each site, (site, id) for each sign.
    std::set<std::pair<QString, int>> readable() const;
    // One of readable(): a site (id -1) or a sign.
    bool reads(const QString& site, int id) const;

    // One message from the broker. retained: the broker held it from before.
    Kind take(const QString& topic, const QByteArray& payload, bool retained, const QDateTime& now,
              QString* refusal = nullptr);

    // Whether the connection to the broker stands; while it does not, every
    // site shows as unsynced.
    void setConnected(bool connected, const QDateTime& now);
    bool connected() const { return m_connected; }

    QJsonArray sitesJson() const;
    // Every sign, as a JSON array. Each sign's JSON is kept once made, so that
    // a chain's thousands of signs are written out by copying, not rebuilt.
    QByteArray signsJson() const;
    // Results received after seq (0: all kept), oldest first.
    QJsonArray resultsSince(qint64 seq) const;
    qint64 lastResultSeq() const { return m_nextSeq - 1; }
    qsizetype signCount() const { return qsizetype(m_signs.size()); }
    // Each site's status as the page shows it: "online", "offline" or "unsynced".
    std::map<QString, QString> siteStatuses() const;
    // The attention each sign's gateway gives it in its retained state
    // ("unconfirmed", "differs", "unreachable", "stale"), by site and Sign ID;
    // empty for a sign that needs none.
    std::map<std::pair<QString, int>, QString> signAttention() const;

    // Everything for a page that has just connected (a JSON object).
    QByteArray snapshot(const QJsonObject& extra = {}) const;
    // What changed since the last call, as one update (a JSON object) for the
    // open pages; empty when nothing did.
    QByteArray takeChanges();
    // Forgets what changed, when no page is open to be told.
    void dropChanges();

private:
    static QString isoText(const QDateTime& time);

    struct SignKey {
        QString site;
        int id = 0;
        bool operator<(const SignKey& other) const
        {
            return site != other.site ? site < other.site : id < other.id;
        }
    };
    struct Sign {
        QJsonObject state;       // values, formats, captions, time, source; empty: none retained
        QJsonObject lastResult;  // empty: none seen
        QJsonArray pending;      // scheduled commands waiting at the gateway
        QString gatewayAttention; // the state's "attention", one of the gateway's words; empty: none
        QString gatewayAttentionSince;
        // The last command that failed, {op, error, time}, until a later one succeeds.
        QJsonObject failure;
        QJsonArray forced;       // the guards the sign's last successful send went past
        QJsonArray awaiting;     // commands published from the board without a result yet
        mutable QByteArray json; // the sign's JSON as the page gets it; empty: to be made
    };
    struct Site {
        QString status;  // "online", "offline", "refused", or empty: never said
        QDateTime since; // when the board saw it change; invalid: before the board looked
        QList<int> signs;    // the signs whose state the gateway keeps retained (its status's signs=)
        QString sessionLost; // when the broker last lost the gateway's session (session-lost=)
        QJsonArray pendingSets; // scheduled price sets waiting at the gateway
        QJsonObject lastResult; // of the site's own commands (price sets, scans, their cancels)
        QJsonArray awaiting;    // the site's own commands published without a result yet
        std::optional<bool> mayCommand; // unknown until probed
        std::optional<bool> mayForce;
        bool probed = false;
    };
    struct Result {
        qint64 seq = 0;
        QJsonObject json;
    };

    Kind takeStatus(const QString& site, const QByteArray& payload, bool retained, const QDateTime& now,
                    QString* refusal);
    Kind takeState(const SignKey& key, const QByteArray& payload, QString* refusal);
    Kind takeResult(const QString& site, int id, const QByteArray& payload, const QDateTime& now,
                    QString* refusal);
    void keepResult(const QString& site, int id, const QJsonObject& result, const QDateTime& now,
                    bool asLast = true);
    Kind takeSchedule(const SignKey& key, const QByteArray& payload, QString* refusal);
    Kind takeSetSchedule(const QString& site, const QByteArray& payload, QString* refusal);
    void noteOutcome(const SignKey& key, const QJsonObject& result);
    bool wanted(const QString& site) const;
    void dropIfEmpty(const SignKey& key);
    void markSign(const SignKey& key);
    QJsonObject siteJson(const QString& name, const Site& site) const;
    QString shownStatus(const Site& site) const;
    QJsonObject signJson(const SignKey& key, const Sign& sign) const;
    const QByteArray& signBytes(const SignKey& key, const Sign& sign) const;

    QStringList m_onlySites;
    std::map<QString, Site> m_sites;
    std::map<SignKey, Sign> m_signs;
    void keepPerSite(const QString& site, const QJsonObject& json);

    std::map<QString, std::deque<Result>> m_results; // by site
    qsizetype m_resultCount = 0;
    qint64 m_nextSeq = 1;
    bool m_connected = false;
    bool m_synced = false;
    QDateTime m_connectedAt;

    std::set<QString> m_changedSites;
    std::set<SignKey> m_changedSigns;
    std::set<QString> m_removedSites;
    qint64 m_reportedSeq = 0;
    bool m_connectionChanged = false;
};

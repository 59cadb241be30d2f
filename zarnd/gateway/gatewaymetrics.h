#pragma once

#include "metricsregistry.h"

#include <QDateTime>
#include <QString>

#include <functional>
#include <map>

class Gateway;

// zarnd's metrics, every one labelled with its site: what the gateway takes,
// refuses and runs, its queue and journal, the line and the broker. The
// gateway and the program call these hooks; the names and labels live here
// only (zarnd(8) lists them). Label values come from fixed sets: an op zarnd
// does not know counts as "unknown", whatever a publisher wrote.
class GatewayMetrics {
public:
    GatewayMetrics(MetricsRegistry& registry, const QString& site);

    // What is read off the gateway at each scrape: the queue, the journal's
    // size, the next scheduled command.
    void watch(const Gateway& gateway);

    void taken(const QString& op);
    void refused(const QString& op);
    void ran(const QString& op, bool ok);
    void journalWritten(double seconds, bool written);
    void readBackTimedOut(int signId);
    void lineOpenFailed();
    // Every connection after the first counts as a reconnect.
    void brokerConnected(bool connected);
    // A sign's attention as its state gives it: "unconfirmed", "differs",
    // "unreachable", "stale", or empty when it needs none. A state set: one
    // series per state, 1 for the one that holds.
    void signAttention(int signId, const QString& attention);
    // A read-back confirmed what the sign should show, at that time; the
    // seconds since are read at each scrape.
    void readBackConfirmed(int signId, const QDateTime& at);
    void setClock(std::function<QDateTime()> now) { m_now = std::move(now); }

    static QByteArray opLabel(const QString& op);

private:
    QByteArray m_site;
    MetricsRegistry::Family& m_taken;
    MetricsRegistry::Family& m_refused;
    MetricsRegistry::Family& m_run;
    MetricsRegistry::Family& m_queue;
    MetricsRegistry::Family& m_queueLimit;
    MetricsRegistry::Family& m_journalBytes;
    MetricsRegistry::Family& m_journalSync;
    MetricsRegistry::Family& m_journalFailures;
    MetricsRegistry::Family& m_journalWritable;
    MetricsRegistry::Family& m_readBackTimeouts;
    MetricsRegistry::Family& m_lineOpenFailures;
    MetricsRegistry::Family& m_brokerConnected;
    MetricsRegistry::Family& m_brokerReconnects;
    MetricsRegistry::Family& m_nextScheduled;
    MetricsRegistry::Family& m_attention;
    MetricsRegistry::Family& m_confirmedAge;
    std::map<int, QDateTime> m_confirmed;
    std::function<QDateTime()> m_now;
    bool m_everConnected = false;
    MetricsRegistry& m_registry;
};

#pragma once

#include "metricsregistry.h"

#include <QString>

#include <map>
#include <utility>

class BoardStore;

// zarnboard's metrics: the sites and signs it shows, its sessions and pages,
// sign-ins by outcome, its broker connections and its history store. Plain:
// the server calls the hooks and hands over a census at each scrape; the
// names and labels live here only (zarnboard(8) lists them).
class BoardMetrics {
public:
    enum class SignIn { Ok, Refused, Throttled, Unreachable, TimedOut, Rejected };
    // The board's registry holds a series per site (balo_board_site_online):
    // a chain's sites, far more than a gateway's few dozen series.
    static constexpr int kMaxSeries = 20000;

    // What the board holds at one moment, put together from every broker
    // connection's store: a site or sign seen by several is counted once.
    struct Census {
        qsizetype sessions = 0;
        qsizetype openPages = 0;
        int connectionsUp = 0;
        int connectionsDown = 0;
        std::map<QString, QString> sites;                    // site: "online", "offline", "unsynced"
        std::map<std::pair<QString, int>, QString> signs;    // (site, id): attention, empty for none
        // Adds one connection's store; a status a connected store knows beats "unsynced".
        void add(const BoardStore& store, bool connected);
    };

    explicit BoardMetrics(MetricsRegistry& registry);

    // Read at each scrape.
    void setCensus(std::function<Census()> census);
    void signIn(SignIn outcome);
    // The history store's hooks: its backlog of events not yet written, and each write.
    void historyBacklog(qsizetype events);
    void historyWritten(double seconds, bool written);

private:
    void collect();

    MetricsRegistry& m_registry;
    std::function<Census()> m_census;
    MetricsRegistry::Family& m_sites;
    MetricsRegistry::Family& m_siteOnline;
    MetricsRegistry::Family& m_signs;
    MetricsRegistry::Family& m_sessions;
    MetricsRegistry::Family& m_pages;
    MetricsRegistry::Family& m_signIns;
    MetricsRegistry::Family& m_connections;
    MetricsRegistry::Family& m_brokerConnected;
    MetricsRegistry::Family& m_historyBacklog;
    MetricsRegistry::Family& m_historyWrite;
    MetricsRegistry::Family& m_historyFailures;
    MetricsRegistry::Family& m_historyWritable;
};

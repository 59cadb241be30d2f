/*
 * Publishes the board's state as metrics in a shared registry, by two routes. Sign-ins and history
 * writes are reported as they happen and change their series at once. Sites, signs, sessions,
 * pages and connections are instead worked out afresh in collect(), which the registry calls as a
 * collector, from a Census supplied through setCensus(). The census merges the stores handed to
 * its add(), so that a site seen over several connections counts once.
 */
#include "boardmetrics.h"

#include "boardstore.h"

namespace {

// Only the statuses and attentions listed here are published by collect(); a new one must be added
// to its list to show up in the counts.
const QList<QByteArray> kStatuses = {"online", "offline", "unsynced"};
const QList<QByteArray> kAttention = {"none", "unconfirmed", "differs", "unreachable", "stale"};
// Upper bounds in seconds, ascending, the unit historyWritten() observes.
const QList<double> kWriteBuckets = {0.001, 0.005, 0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// Rejected is returned after the switch, so a value without a case of its own would also count as
// "rejected".
QByteArray signInLabel(BoardMetrics::SignIn outcome)
{
    switch (outcome) {
    case BoardMetrics::SignIn::Ok:
        return "ok";
    case BoardMetrics::SignIn::Refused:
        return "refused";
    case BoardMetrics::SignIn::Throttled:
        return "throttled";
    case BoardMetrics::SignIn::Unreachable:
        return "unreachable";
    case BoardMetrics::SignIn::TimedOut:
        return "timed_out";
    case BoardMetrics::SignIn::Rejected:
        break;
    }
    return "rejected";
}

} // namespace

// To be called once per store, with the state of that store's connection.
void BoardMetrics::Census::add(const BoardStore& store, bool connected)
{
    if (connected)
        ++connectionsUp;
    else
        ++connectionsDown;
    for (const auto& [site, status] : store.siteStatuses()) {
        // A new site starts as an empty string. A known status stands against later stores, while
        // "unsynced" gives way: unsynced then online gives online, but online then offline stays
        // online.
        QString& known = sites[site];
        if (known.isEmpty() || known == QLatin1String("unsynced"))
            known = status;
    }
    // Unlike an unsynced site, a sign's entry is not replaced by what a later store says.
    for (const auto& [key, attention] : store.signAttention())
        signs.insert({key, attention});
}

BoardMetrics::BoardMetrics(MetricsRegistry& registry)
    : m_registry(registry),
      m_sites(registry.gauge("balo_board_sites", "Sites the board shows, by status.", {"status"})),
      m_siteOnline(registry.gauge("balo_board_site_online",
                                  "1 while a site's gateway says online, 0 while offline; absent while the "
                                  "board does not know.",
                                  {"site"})),
      m_signs(registry.gauge("balo_board_signs", "Signs the board shows, by the attention their gateway gives.",
                             {"attention"})),
      m_sessions(registry.gauge("balo_board_sessions", "Signed-in sessions.")),
      m_pages(registry.gauge("balo_board_pages_open", "Pages connected over the WebSocket.")),
      m_signIns(registry.counter("balo_board_signins_total", "Sign-ins, by outcome.", {"outcome"})),
      m_connections(registry.gauge("balo_board_broker_connections",
                                   "The board's broker connections (the recorder's, one per signed-in user), by state.",
                                   {"state"})),
      m_brokerConnected(registry.gauge("balo_board_broker_connected",
                                       "1 while every broker connection of the board stands, 0 while one is "
                                       "down; absent with none.")),
      m_historyBacklog(registry.gauge("balo_board_history_backlog_events",
                                      "Events received and not yet written to the history store.")),
      m_historyWrite(registry.histogram("balo_board_history_write_seconds",
                                        "Time to write one batch to the history store.", {}, kWriteBuckets)),
      m_historyFailures(registry.counter("balo_board_history_write_failures_total",
                                         "History writes that failed.")),
      m_historyWritable(registry.gauge("balo_board_history_writable",
                                       "1 when the history store's last write succeeded, 0 when it failed."))
{
    // Starting each outcome at 0 makes its series exist before the first sign-in, so a step from 0
    // to 1 can be seen as an increase.
    for (BoardMetrics::SignIn outcome : {SignIn::Ok, SignIn::Refused, SignIn::Throttled, SignIn::Unreachable,
                                         SignIn::TimedOut, SignIn::Rejected})
        m_signIns.add({signInLabel(outcome)}, 0);
    // The collector keeps this pointer, so the object must live as long as the registry may still
    // collect.
    registry.addCollector([this] { collect(); });
}

void BoardMetrics::setCensus(std::function<Census()> census)
{
    m_census = std::move(census);
}

void BoardMetrics::collect()
{
    // Calling an empty std::function throws, so a default Census stands in until setCensus() has
    // been called.
    const Census census = m_census ? m_census() : Census();
    m_sessions.set({}, double(census.sessions));
    m_pages.set({}, double(census.openPages));
    m_connections.set({"connected"}, census.connectionsUp);
    m_connections.set({"disconnected"}, census.connectionsDown);
    // With no connections the series is removed, since 0 would read as a broker lost. Two up and
    // one down gives 0.
    if (census.connectionsUp + census.connectionsDown == 0)
        m_brokerConnected.clear();
    else
        m_brokerConnected.set({}, census.connectionsDown == 0 ? 1 : 0);

    std::map<QByteArray, int> byStatus;
    // Cleared first, or a site that vanished or became unsynced would keep its last value.
    m_siteOnline.clear();
    for (const auto& [site, status] : census.sites) {
        ++byStatus[status.toUtf8()];
        if (status != QLatin1String("unsynced"))
            m_siteOnline.set({site.toUtf8()}, status == QLatin1String("online") ? 1 : 0);
    }
    // Goes over the fixed list, not the map, so a status no site has any more falls to 0 instead
    // of keeping its old count. Two sites online and one offline give 2, 1 and 0.
    for (const QByteArray& status : kStatuses)
        m_sites.set({status}, byStatus[status]);

    std::map<QByteArray, int> byAttention;
    // An empty attention is counted as "none".
    for (const auto& [key, attention] : census.signs)
        ++byAttention[attention.isEmpty() ? QByteArray("none") : attention.toUtf8()];
    for (const QByteArray& attention : kAttention)
        m_signs.set({attention}, byAttention[attention]);
}

void BoardMetrics::signIn(SignIn outcome)
{
    m_signIns.add({signInLabel(outcome)});
}

// Takes the whole current backlog, not a change to it.
void BoardMetrics::historyBacklog(qsizetype events)
{
    m_historyBacklog.set({}, double(events));
}

// Failed writes are timed as well. The writable gauge tells only of the last write, while the
// counter remembers: a failure followed by a success leaves 1 in both.
void BoardMetrics::historyWritten(double seconds, bool written)
{
    m_historyWrite.observe({}, seconds);
    m_historyWritable.set({}, written ? 1 : 0);
    if (!written)
        m_historyFailures.add({});
}

/*
 * Turns what happens in the gateway into labelled metric series. The constructor registers the
 * metric families and keeps references to them; the event hooks then add to counters, set gauges
 * or record a duration as things happen. Values that change without an event, such as ages and the
 * journal's size, are worked out in the collector that watch() registers. The two paths meet in
 * m_confirmed: readBackConfirmed() stores a time there, and the collector turns it into an age.
 */
#include "gatewaymetrics.h"

#include "gateway.h"

#include <QFileInfo>

namespace {

// Bounds in seconds, ascending and closest together at the low end: a 3 ms sync falls between
// 0.0025 and 0.005.
const QList<double> kSyncBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                    0.1,    0.25,  0.5,    1,     2.5,  10};

} // namespace

// The families are held by reference, so the registry must outlive this object. Hooks pass label
// values by position, in the order of the label names given here.
GatewayMetrics::GatewayMetrics(MetricsRegistry& registry, const QString& site)
    : m_site(site.toUtf8()),
      m_taken(registry.counter("balo_commands_taken_total",
                               "Commands taken into the journal and queue, by op.", {"site", "op"})),
      m_refused(registry.counter("balo_commands_refused_total",
                                 "Commands answered ok:false without running, when taken or at their turn "
                                 "(bad, guarded, expired, queue full, journal unwritable), by op.",
                                 {"site", "op"})),
      m_run(registry.counter("balo_commands_run_total", "Commands run on the line, by op and outcome.",
                             {"site", "op", "outcome"})),
      m_queue(registry.gauge("balo_queue_commands",
                             "Commands taken and not answered: waiting, running or scheduled.", {"site"})),
      m_queueLimit(registry.gauge("balo_queue_limit_commands", "The queue's bound, --max-queue.", {"site"})),
      m_journalBytes(
          registry.gauge("balo_journal_bytes", "The size of the command journal's file.", {"site"})),
      m_journalSync(registry.histogram("balo_journal_sync_seconds",
                                       "Time to write one journal record and sync it to the disk.", {"site"},
                                       kSyncBuckets)),
      m_journalFailures(registry.counter("balo_journal_write_failures_total",
                                         "Journal writes the disk refused.", {"site"})),
      m_journalWritable(registry.gauge("balo_journal_writable",
                                       "1 when the journal's last write reached the disk, 0 when it failed.",
                                       {"site"})),
      m_readBackTimeouts(registry.counter("balo_readback_timeouts_total",
                                          "System-data requests that got no complete reply in time, by sign.",
                                          {"site", "sign"})),
      m_lineOpenFailures(registry.counter("balo_line_open_failures_total",
                                          "Times the sign line could not be opened or claimed.", {"site"})),
      m_brokerConnected(
          registry.gauge("balo_broker_connected", "1 while connected to the broker.", {"site"})),
      m_brokerReconnects(registry.counter("balo_broker_reconnects_total",
                                          "Connections to the broker after the first.", {"site"})),
      m_nextScheduled(registry.gauge("balo_schedule_next_timestamp_seconds",
                                     "When the next scheduled command is due (Unix time); absent when none.",
                                     {"site"})),
      m_attention(registry.gauge("balo_sign_attention",
                                 "A sign's attention as its state gives it: 1 for the state that holds "
                                 "(unconfirmed, differs, unreachable, stale), 0 for the others.",
                                 {"site", "sign", "state"})),
      m_confirmedAge(registry.gauge("balo_sign_confirmed_readback_age_seconds",
                                    "Seconds since a read-back last confirmed what the sign should show.",
                                    {"site", "sign"})),
      m_now([] { return QDateTime::currentDateTimeUtc(); }), m_registry(registry)
{
    // Starts at 1, since no write has failed yet; 0 would report a failure before the first
    // record.
    m_journalWritable.set({m_site}, 1);
    m_brokerConnected.set({m_site}, 0);
    // Adding 0 counts nothing; it gives the site's series a value before the first event, so that
    // a first failure shows as a rise from 0.
    m_lineOpenFailures.add({m_site}, 0);
    m_journalFailures.add({m_site}, 0);
    m_brokerReconnects.add({m_site}, 0);
}

// The collector keeps this object and the gateway by reference, so both must live as long as it
// can be called. Each call adds another collector.
void GatewayMetrics::watch(const Gateway& gateway)
{
    m_registry.addCollector([this, &gateway] {
        m_queue.set({m_site}, double(gateway.waiting()));
        m_queueLimit.set({m_site}, gateway.limits().maxQueue);
        const QString journal = gateway.journalFile();
        // Without a journal file the gauge is left unset rather than reported as 0 bytes.
        if (!journal.isEmpty())
            m_journalBytes.set({m_site}, double(QFileInfo(journal).size()));
        // Read once, so the ages of one scrape share the same instant.
        const QDateTime now = m_now();
        // Signs never confirmed have no entry and so no age. Dividing as double keeps fractions:
        // 2500 ms gives 2.5.
        for (const auto& [signId, at] : m_confirmed)
            m_confirmedAge.set({m_site, QByteArray::number(signId)}, double(at.msecsTo(now)) / 1000);
        // Clearing matters once the schedule empties: the last due time would otherwise stay on
        // show.
        if (const std::optional<QDateTime> next = gateway.nextScheduledAt())
            m_nextScheduled.set({m_site}, double(next->toMSecsSinceEpoch()) / 1000);
        else
            m_nextScheduled.clear();
    });
}

// Returns the listed literal, never the caller's text, which bounds the number of series. The
// match is exact, so "Send" gives "unknown".
QByteArray GatewayMetrics::opLabel(const QString& op)
{
    for (const char* known : {"send", "fetch", "dim", "formats", "selftest", "cancel", "priceset"})
        if (op == QLatin1String(known))
            return known;
    return "unknown";
}

void GatewayMetrics::taken(const QString& op)
{
    m_taken.add({m_site, opLabel(op)});
}

void GatewayMetrics::refused(const QString& op)
{
    m_refused.add({m_site, opLabel(op)});
}

void GatewayMetrics::ran(const QString& op, bool ok)
{
    m_run.add({m_site, opLabel(op), ok ? "ok" : "failed"});
}

void GatewayMetrics::journalWritten(double seconds, bool written)
{
    // Failed writes are timed too. The gauge follows only the latest write, so a later success
    // sets it back to 1 while the failure counter keeps its count.
    m_journalSync.observe({m_site}, seconds);
    m_journalWritable.set({m_site}, written ? 1 : 0);
    if (!written)
        m_journalFailures.add({m_site});
}

void GatewayMetrics::readBackTimedOut(int signId)
{
    // Numbers outside 0 to 99 are dropped, which limits the sign label to a hundred values.
    if (signId >= 0 && signId <= 99)
        m_readBackTimeouts.add({m_site, QByteArray::number(signId)});
}

void GatewayMetrics::lineOpenFailed()
{
    m_lineOpenFailures.add({m_site});
}

void GatewayMetrics::signAttention(int signId, const QString& attention)
{
    if (signId < 0 || signId > 99)
        return;
    // All four states are written each time, so the previous one falls to 0: after "differs",
    // "stale" sets differs to 0 and stale to 1. An empty attention sets all four to 0.
    for (const char* state : {"unconfirmed", "differs", "unreachable", "stale"})
        m_attention.set({m_site, QByteArray::number(signId), state},
                        attention == QLatin1String(state) ? 1 : 0);
}

void GatewayMetrics::readBackConfirmed(int signId, const QDateTime& at)
{
    // Replaces the sign's earlier time; the gauge itself changes at the next scrape.
    if (signId >= 0 && signId <= 99)
        m_confirmed[signId] = at;
}

void GatewayMetrics::brokerConnected(bool connected)
{
    m_brokerConnected.set({m_site}, connected ? 1 : 0);
    // The exchange returns the old flag while setting it, and runs only when connected is true.
    // For true, false, true it adds nothing at first, then skips, then adds 1.
    if (connected && std::exchange(m_everConnected, true))
        m_brokerReconnects.add({m_site});
}

/*
 * Keeps counters, gauges and histograms in memory and renders them as Prometheus text.
 * Registration goes through one private add(), which checks the names and throws before anything
 * is stored. Updates find their series through series(), which creates it on first use, holds each
 * family to the registry's limit and reports a refusal to the owner. text() runs the collectors
 * first, then has each family write itself, then appends the count of refusals. Nothing here
 * locks, so updates and text() must not run at the same time on different threads.
 */
#include "metricsregistry.h"

#include <QLocale>
#include <QRegularExpression>

#include <cmath>
#include <stdexcept>

namespace {

bool validName(const QByteArray& name, bool colons)
{
    // Metric names may contain colons, label names may not. Both patterns are static, so they are
    // compiled once.
    static const QRegularExpression metric(QStringLiteral("^[a-zA-Z_:][a-zA-Z0-9_:]*$"));
    static const QRegularExpression label(QStringLiteral("^[a-zA-Z_][a-zA-Z0-9_]*$"));
    return (colons ? metric : label).match(QString::fromLatin1(name)).hasMatch();
}

QByteArray typeName(MetricsRegistry::Type type)
{
    switch (type) {
    case MetricsRegistry::Type::Counter:
        return "counter";
    case MetricsRegistry::Type::Gauge:
        return "gauge";
    case MetricsRegistry::Type::Histogram:
        return "histogram";
    }
    return "untyped";
}

// HELP text escapes only \ and newline.
QByteArray escapeHelp(const QByteArray& help)
{
    QByteArray out = help;
    // Backslashes go first: done second, the replacement would also double the backslash just
    // written for a newline.
    out.replace('\\', "\\\\").replace('\n', "\\n");
    return out;
}

} // namespace

MetricsRegistry::Family::Family(MetricsRegistry& owner, QByteArray name, QByteArray help, Type type,
                                QList<QByteArray> labels, QList<double> buckets)
    : m_owner(owner), m_name(std::move(name)), m_help(std::move(help)), m_type(type),
      m_labels(std::move(labels)), m_buckets(std::move(buckets))
{ }

// Finds or creates the series for these label values. Null means the family is full, so callers
// must test the result; a wrong number of values throws, which lets writeSample() index values by
// label.
MetricsRegistry::Family::Series* MetricsRegistry::Family::series(const LabelValues& values)
{
    if (values.size() != m_labels.size())
        throw std::logic_error("metric " + m_name.toStdString() + ": wrong number of label values");
    auto found = m_series.find(values);
    if (found != m_series.end())
        return &found->second;
    // Only new label sets are refused; series already held keep counting in a full family. Each
    // refused call counts, so two updates to the same refused set add 2.
    if (qsizetype(m_series.size()) >= m_owner.m_maxSeries) {
        m_owner.dropped();
        return nullptr;
    }
    Series fresh;
    // One slot more than there are bounds, for observations above the last: bounds 0.1 and 1 give
    // three slots.
    if (m_type == Type::Histogram)
        fresh.hits.assign(size_t(m_buckets.size()) + 1, 0);
    // Map nodes do not move on later inserts, so the pointer holds until remove() or clear()
    // erases the series.
    return &m_series.emplace(values, std::move(fresh)).first->second;
}

void MetricsRegistry::Family::add(const LabelValues& values, double amount)
{
    // Written as a negated test so that NaN is ignored too. It comes before series(), so an
    // ignored amount creates no series.
    if (m_type == Type::Counter && !(amount >= 0))
        return;
    if (Series* s = series(values))
        s->value += amount;
}

void MetricsRegistry::Family::set(const LabelValues& values, double value)
{
    if (Series* s = series(values))
        s->value = value;
}

void MetricsRegistry::Family::observe(const LabelValues& values, double value)
{
    Series* s = series(values);
    if (!s || m_type != Type::Histogram)
        return;
    qsizetype bucket = 0;
    // Bounds are inclusive. With bounds 0.1 and 1, the value 1 stops at slot 1, while 5 passes
    // both and lands in slot 2, the +Inf slot.
    while (bucket < m_buckets.size() && value > m_buckets[bucket])
        ++bucket;
    ++s->hits[size_t(bucket)];
    ++s->count;
    s->value += value;
}

void MetricsRegistry::Family::remove(const LabelValues& values)
{
    m_series.erase(values);
}

void MetricsRegistry::Family::clear()
{
    m_series.clear();
}

double MetricsRegistry::Family::value(const LabelValues& values) const
{
    // Looks the series up directly rather than through series(), so that reading never creates one
    // or counts as a drop.
    const auto found = m_series.find(values);
    if (found == m_series.end())
        return 0;
    return m_type == Type::Histogram ? double(found->second.count) : found->second.value;
}

void MetricsRegistry::Family::writeSample(QByteArray& out, const QByteArray& suffix, const LabelValues& values,
                                          const QByteArray& extraLabel, double value) const
{
    out += m_name + suffix;
    if (!m_labels.isEmpty() || !extraLabel.isEmpty()) {
        out += '{';
        for (qsizetype i = 0; i < m_labels.size(); ++i) {
            if (i)
                out += ',';
            out += m_labels[i] + "=\"" + escapeLabel(values[i]) + '"';
        }
        if (!extraLabel.isEmpty())
            out += (m_labels.isEmpty() ? "" : ",") + extraLabel;
        out += '}';
    }
    out += ' ' + formatValue(value) + '\n';
}

void MetricsRegistry::Family::write(QByteArray& out) const
{
    out += "# HELP " + m_name + ' ' + escapeHelp(m_help) + '\n';
    out += "# TYPE " + m_name + ' ' + typeName(m_type) + '\n';
    // The map is ordered by label values, so the series keep the same order from one scrape to the
    // next.
    for (const auto& [values, s] : m_series) {
        if (m_type != Type::Histogram) {
            writeSample(out, {}, values, {}, s.value);
            continue;
        }
        quint64 cumulative = 0;
        // Slots are stored separately but the format wants running totals, and the extra turn
        // writes +Inf. Hits of 2, 0, 1 come out as 2, 2, 3, the last equal to _count.
        for (qsizetype b = 0; b <= m_buckets.size(); ++b) {
            cumulative += s.hits[size_t(b)];
            const QByteArray le = b < m_buckets.size() ? formatValue(m_buckets[b]) : QByteArray("+Inf");
            writeSample(out, "_bucket", values, "le=\"" + le + '"', double(cumulative));
        }
        writeSample(out, "_sum", values, {}, s.value);
        writeSample(out, "_count", values, {}, double(s.count));
    }
}

MetricsRegistry::MetricsRegistry(int maxSeries) : m_maxSeries(maxSeries) { }

MetricsRegistry::Family& MetricsRegistry::counter(const QByteArray& name, const QByteArray& help,
                                                  QList<QByteArray> labels)
{
    return add(name, help, Type::Counter, std::move(labels), {});
}

MetricsRegistry::Family& MetricsRegistry::gauge(const QByteArray& name, const QByteArray& help,
                                                QList<QByteArray> labels)
{
    return add(name, help, Type::Gauge, std::move(labels), {});
}

MetricsRegistry::Family& MetricsRegistry::histogram(const QByteArray& name, const QByteArray& help,
                                                    QList<QByteArray> labels, QList<double> buckets)
{
    // Equal neighbours fail too, as does a NaN next to another bound. An empty list passes and
    // leaves just the +Inf bucket.
    for (qsizetype i = 1; i < buckets.size(); ++i)
        if (!(buckets[i] > buckets[i - 1]))
            throw std::logic_error("histogram " + name.toStdString() + ": buckets must rise");
    return add(name, help, Type::Histogram, std::move(labels), std::move(buckets));
}

MetricsRegistry::Family& MetricsRegistry::add(const QByteArray& name, const QByteArray& help, Type type,
                                              QList<QByteArray> labels, QList<double> buckets)
{
    if (!validName(name, true))
        throw std::logic_error("not a metric name: " + name.toStdString());
    for (const auto& family : m_families)
        if (family->m_name == name)
            throw std::logic_error("metric registered twice: " + name.toStdString());
    // Prometheus reserves the "__" prefix for itself, and write() adds "le" to histogram buckets
    // on its own.
    for (const QByteArray& label : labels)
        if (!validName(label, false) || label.startsWith("__") || (type == Type::Histogram && label == "le"))
            throw std::logic_error("metric " + name.toStdString() + ": not a label name: " + label.toStdString());
    // Families are held by pointer so that the returned reference survives growth of the vector.
    m_families.push_back(
        std::unique_ptr<Family>(new Family(*this, name, help, type, std::move(labels), std::move(buckets))));
    return *m_families.back();
}

void MetricsRegistry::addCollector(std::function<void()> collect)
{
    m_collectors.push_back(std::move(collect));
}

void MetricsRegistry::dropped()
{
    ++m_dropped;
}

QByteArray MetricsRegistry::text()
{
    // A collector must not call addCollector(), which could reallocate the vector being walked
    // here.
    for (const auto& collect : m_collectors)
        collect();
    QByteArray out;
    for (const auto& family : m_families)
        family->write(out);
    // Written outside the families, so the limit cannot suppress it, and it appears even at 0.
    out += "# HELP balo_metrics_series_dropped_total Series not kept because their metric already held its "
           "most.\n# TYPE balo_metrics_series_dropped_total counter\nbalo_metrics_series_dropped_total "
           + formatValue(m_dropped) + '\n';
    return out;
}

QByteArray MetricsRegistry::formatValue(double value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "+Inf" : "-Inf";
    // Whole numbers as integers (counts and timestamps stay exact), others
    // in the fewest digits that read back as the same double.
    if (value == std::floor(value) && std::fabs(value) < 9.007199254740992e15)
        return QByteArray::number(qint64(value));
    // Whole numbers too large for the branch above also end here, such as 1e16, written as 1e+16.
    return QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
}

QByteArray MetricsRegistry::escapeLabel(const QByteArray& value)
{
    QByteArray out = value;
    out.replace('\\', "\\\\").replace('"', "\\\"").replace('\n', "\\n");
    return out;
}

#pragma once

#include <QByteArray>
#include <QList>

#include <functional>
#include <map>
#include <memory>
#include <vector>

// The metrics a program keeps about itself, written out in Prometheus's text
// format (version 0.0.4). Plain: no HTTP, no clock, no thread; the program's
// parts count into it on the event loop, and the endpoint asks for text().
//
// A family is one metric name with its help, type and label names; each set
// of label values is one series of it. The values must come from a bounded
// set (an op, a Sign ID, an outcome), never from what a peer sent as it
// stands: each family holds at most maxSeries series, and a new one beyond
// that is dropped and counted in balo_metrics_series_dropped_total.
class MetricsRegistry {
public:
    static constexpr int kDefaultMaxSeries = 2000;

    enum class Type { Counter, Gauge, Histogram };
    using LabelValues = QList<QByteArray>;

    class Family {
    public:
        // Counters and gauges. A counter only grows: add() with a negative
        // amount is ignored.
        void add(const LabelValues& values, double amount = 1);
        void set(const LabelValues& values, double value);
        // Histograms: one observation.
        void observe(const LabelValues& values, double value);
        // The series goes (a sign no longer served, a state no longer held).
        void remove(const LabelValues& values);
        void clear();
        // The current value (a histogram's count); 0 for a series not there.
        double value(const LabelValues& values) const;
        qsizetype seriesCount() const { return qsizetype(m_series.size()); }

    private:
        friend class MetricsRegistry;
        struct Series {
            double value = 0;          // counter, gauge; a histogram's sum
            std::vector<quint64> hits; // a histogram's observations per bucket (not cumulative)
            quint64 count = 0;         // a histogram's observations
        };
        Family(MetricsRegistry& owner, QByteArray name, QByteArray help, Type type, QList<QByteArray> labels,
               QList<double> buckets);
        Series* series(const LabelValues& values);
        void write(QByteArray& out) const;
        void writeSample(QByteArray& out, const QByteArray& suffix, const LabelValues& values,
                         const QByteArray& extraLabel, double value) const;

        MetricsRegistry& m_owner;
        QByteArray m_name;
        QByteArray m_help;
        Type m_type;
        QList<QByteArray> m_labels;
        QList<double> m_buckets; // upper bounds, rising; +Inf is implied
        std::map<LabelValues, Series> m_series;
    };

    explicit MetricsRegistry(int maxSeries = kDefaultMaxSeries);
    MetricsRegistry(const MetricsRegistry&) = delete;
    MetricsRegistry& operator=(const MetricsRegistry&) = delete;

    // A name must be a valid metric name ([a-zA-Z_:][a-zA-Z0-9_:]*) and
    // registered once; label names likewise. A mistake is the program's own
    // and throws std::logic_error.
    Family& counter(const QByteArray& name, const QByteArray& help, QList<QByteArray> labels = {});
    Family& gauge(const QByteArray& name, const QByteArray& help, QList<QByteArray> labels = {});
    Family& histogram(const QByteArray& name, const QByteArray& help, QList<QByteArray> labels,
                      QList<double> buckets);

    // Called at the start of every text(): sets what is read off the program's
    // state at scrape time (a queue's depth, the seconds since something).
    void addCollector(std::function<void()> collect);

    // Every family, in the order registered, with its HELP and TYPE lines.
    QByteArray text();

    static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";
    // A value as the text format writes it: "1", "0.25", "+Inf", "NaN".
    static QByteArray formatValue(double value);
    // A label value with \, " and newline escaped.
    static QByteArray escapeLabel(const QByteArray& value);

private:
    Family& add(const QByteArray& name, const QByteArray& help, Type type, QList<QByteArray> labels,
                QList<double> buckets);
    void dropped();

    int m_maxSeries;
    std::vector<std::unique_ptr<Family>> m_families;
    std::vector<std::function<void()>> m_collectors;
    double m_dropped = 0;
};

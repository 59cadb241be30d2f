// The alert rules read metrics by name, and promtool's tests feed them made-up
// series: a metric renamed in the programs would leave its alert silent with
// every test green. So every balo_ name the rules use must be one that zarnd
// or zarnboard serves.

#include "boardmetrics.h"
#include "gatewaymetrics.h"

#include <QFile>
#include <QRegularExpression>
#include <QTest>

class TestAlertMetrics : public QObject {
    Q_OBJECT
private slots:
    void everyMetricTheRulesReadIsServed()
    {
        QFile rules(QStringLiteral(BALO_ALERT_RULES));
        QVERIFY(rules.open(QIODevice::ReadOnly));
        MetricsRegistry registry;
        GatewayMetrics gateway(registry, "north");
        BoardMetrics board(registry);
        const QByteArray served = registry.text();

        static const QRegularExpression name(QStringLiteral("\\bbalo_[a-z0-9_]+"));
        QStringList read;
        for (const QByteArray& line : rules.readAll().split('\n'))
            if (line.trimmed().startsWith("expr:"))
                for (const QRegularExpressionMatch& match : name.globalMatch(QString::fromUtf8(line)))
                    read << match.captured();
        QVERIFY(read.size() >= 9);
        for (const QString& metric : read)
            QVERIFY2(served.contains("# TYPE " + metric.toUtf8() + ' '),
                     qPrintable(metric + " is not served"));
    }
};

QTEST_GUILESS_MAIN(TestAlertMetrics)
#include "tst_alertmetrics.moc"

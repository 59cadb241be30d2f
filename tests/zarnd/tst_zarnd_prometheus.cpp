// A real Prometheus scrapes a real zarnd and evaluates the shipped alert
// rules: the rules and what the program serves agree, labels and all, from
// the sign line to the alert.

#include "gateway_rig.h"
#include "prometheusserver.h"
#include "scrape.h"

namespace {

// One site's gateway with --metrics, and a Prometheus scraping it as job
// balo-gateway with its site label, as the README's scrape config does.
struct ScrapedGateway {
    explicit ScrapedGateway(const QStringList& options)
    {
        if (!rig.startGateway(QStringList{"--metrics", "127.0.0.1:0"} + options))
            return;
        port = metricsPortIn(rig.gateway->log());
        if (port != 0)
            prometheus = std::make_unique<PrometheusServer>(
                QList<PrometheusServer::Target>{
                    {"balo-gateway", QStringLiteral("127.0.0.1:%1").arg(port), "s1"}},
                QStringLiteral(BALO_ALERT_RULES));
    }
    bool ready() const { return prometheus && prometheus->isReady(); }
    QByteArray log()
    {
        return (rig.gateway ? rig.gateway->log() : QByteArray())
               + (prometheus ? prometheus->log() : QByteArray());
    }

    GatewayRig rig;
    quint16 port = 0;
    std::unique_ptr<PrometheusServer> prometheus;
};

} // namespace

class TestZarndPrometheus : public QObject {
    Q_OBJECT
private slots:
    void aQueueOverItsBoundRaisesItsAlert();
    void aSilencedSignRaisesSignUnreachable();
};

// Five commands scheduled for tomorrow fill a queue of five: Prometheus
// raises BaloQueueNearlyFull for the site, with the site in its summary.
void TestZarndPrometheus::aQueueOverItsBoundRaisesItsAlert()
{
    ScrapedGateway site({"--max-queue", "5"});
    QVERIFY2(site.ready(), site.log().constData());
    GatewayRig& rig = site.rig;
    PrometheusServer& prometheus = *site.prometheus;
    const QString tomorrow =
        QDateTime::currentDateTimeUtc().addDays(1).toOffsetFromUtc(3600).toString(Qt::ISODate);
    for (int i = 1; i <= 5; ++i)
        QVERIFY(rig.command(i, QStringLiteral(R"({"op":"selftest","request_id":"r%1","at":"%2"})")
                                   .arg(i)
                                   .arg(tomorrow)
                                   .toUtf8()));
    const bool fired =
        QTest::qWaitFor([&] { return !prometheus.firing("BaloQueueNearlyFull").isEmpty(); }, 30000);
    QVERIFY2(fired, qPrintable(QJsonDocument(prometheus.alerts()).toJson()
                               + scrape(site.port).value_or("no scrape") + prometheus.log()));
    const QJsonObject alert = prometheus.firing("BaloQueueNearlyFull");
    QCOMPARE(alert["labels"]["site"].toString(), QString("s1"));
    QCOMPARE(alert["annotations"]["summary"].toString(),
             QString("Site s1: the command queue is over 80 % full (100% of --max-queue)"));
    QVERIFY(prometheus.firing("BaloGatewayDown").isEmpty());
}

// The sign answers its read-backs at first; once it is silenced, three
// read-backs without a reply make it unreachable, and a real Prometheus,
// scraping the gateway, raises BaloSignUnreachable naming the site and sign.
void TestZarndPrometheus::aSilencedSignRaisesSignUnreachable()
{
    ScrapedGateway site({"--ids", "5", "--watch", "1"});
    QVERIFY2(site.ready(), site.log().constData());
    GatewayRig& rig = site.rig;
    PrometheusServer& prometheus = *site.prometheus;
    const QByteArray reply = systemDataReply(QStringList(6, "1.5"), QStringList(6, "8888.88"));
    int answered = 0;
    QVERIFY(QTest::qWaitFor(
        [&] {
            const QByteArray request = rig.nextMessage(100);
            if (request.contains("{US}")) {
                rig.sign->write(reply);
                ++answered;
            }
            return answered >= 3;
        },
        30000));
    QVERIFY(prometheus.firing("BaloSignUnreachable").isEmpty());
    QVERIFY(QTest::qWaitFor([&] { return !prometheus.firing("BaloSignUnreachable").isEmpty(); }, 60000));
    const QJsonObject alert = prometheus.firing("BaloSignUnreachable");
    QCOMPARE(alert["labels"]["site"].toString(), QString("s1"));
    QCOMPARE(alert["labels"]["sign"].toString(), QString("5"));
    QCOMPARE(alert["annotations"]["summary"].toString(),
             QString("Sign 5 at site s1 unreachable for 2 minutes"));
}

QTEST_GUILESS_MAIN(TestZarndPrometheus)
#include "tst_zarnd_prometheus.moc"

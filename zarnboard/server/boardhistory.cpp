#include "boardhistory.h"

#include "boardmetrics.h"
#include "boardstore.h"
#include "historyapi.h"
#include "historyreader.h"
#include "historyrecorder.h"
#include "historyreport.h"
#include "historystore.h"
#include "mqttclient.h"

#include <QDateTime>
#include <QJsonDocument>

namespace {

constexpr qint64 kResyncIntervalMs = 60000;

} // namespace

BoardHistory::BoardHistory(const BoardOptions& options, Logger log, QObject* parent)
    : QObject(parent), m_options(options.history), m_sites(options.sites), m_broker(options.broker),
      m_caFile(options.caFile), m_log(std::move(log)), m_seen(std::make_unique<BoardStore>(options.sites))
{
    HistoryRecorder::Options recording;
    recording.keepDays = m_options.keepDays;
    recording.maxBacklog = m_options.maxBacklog;
    m_recorder = std::make_unique<HistoryRecorder>(*m_options.location, recording);
    m_reader = std::make_unique<HistoryReader>(*m_options.location);
    connect(m_recorder.get(), &HistoryRecorder::logLine, this, [this](const QString& line) { m_log(line); });
    connect(m_recorder.get(), &HistoryRecorder::batchWritten, this, [this](double seconds, bool written) {
        if (m_metrics)
            m_metrics->historyWritten(seconds, written);
    });
}

BoardHistory::~BoardHistory()
{
    stop();
}

void BoardHistory::start()
{
    m_recorder->start();
    connectRecorder();
}

// Events lost to a full backlog are results, and states and statuses that came
// meanwhile. Once the backlog is written, the recorder connects again: the
// broker then hands over every retained state, status and schedule list anew,
// so the history holds what each sign shows now, and only the lost results
// stay lost (the log said how many).
void BoardHistory::tick()
{
    // At most once a minute: a chain whose snapshot alone overflows the backlog must not loop.
    if (m_recorder->dropped() == m_droppedAtResync || m_recorder->backlog() > 0 || !m_recorder->writable()
        || (m_lastResync.isValid() && m_lastResync.elapsed() < kResyncIntervalMs))
        return;
    m_lastResync.start();
    m_droppedAtResync = m_recorder->dropped();
    m_log(QStringLiteral("history: the backlog is written; reading the retained states again after %1 event(s) "
                         "were dropped").arg(m_droppedAtResync));
    m_recording = false;
    m_mqtt.reset();
    connectRecorder();
}

void BoardHistory::connectRecorder()
{
    MqttClient::Options mqtt;
    mqtt.broker = m_broker;
    mqtt.caFile = m_caFile;
    // A session of its own at the broker, kept while the board is away: the
    // results published meanwhile wait there for the next start.
    mqtt.clientId = QStringLiteral("zarnboard-recorder-%1").arg(m_options.recorderId);
    mqtt.cleanSession = false;
    mqtt.username = m_options.recorderUser;
    mqtt.password = m_options.recorderPassword;
    const BoardStore filters(m_sites);
    mqtt.subscriptions = filters.subscriptions();
    mqtt.snapshotSubscriptions = filters.snapshotSubscriptions();
    // The scheduled price sets' list too: every schedule list is recorded.
    for (const QString& site : m_sites.isEmpty() ? QStringList{QStringLiteral("+")} : m_sites)
        mqtt.snapshotSubscriptions.append(QStringLiteral("balo/%1/priceset/schedule").arg(site));
    m_mqtt = std::make_unique<MqttClient>(mqtt);
    connect(m_mqtt.get(), &MqttClient::messageReceived, this,
            [this](const QString& topic, const QByteArray& payload, bool retained) {
                recordMessage(topic, payload);
                m_seen->take(topic, payload, retained, QDateTime::currentDateTimeUtc());
                m_seen->dropChanges(); // no page reads this store
            });
    const QString who = m_options.recorderUser.isEmpty() ? QStringLiteral("without a user name")
                                                         : QStringLiteral("as %1").arg(m_options.recorderUser);
    connect(m_mqtt.get(), &MqttClient::event, this, [this, who](MqttClient::Event event, const QString& detail) {
        if (event == MqttClient::Event::Connected || event == MqttClient::Event::Lost)
            m_seen->setConnected(event == MqttClient::Event::Connected, QDateTime::currentDateTimeUtc());
        if (event == MqttClient::Event::Synced && !m_recording) {
            // Every subscription stands: from now on nothing the gateways publish passes it by.
            m_recording = true;
            m_refusalSaid = false;
            m_log(QStringLiteral("history: the recorder reads the broker %1").arg(who));
        } else if (event == MqttClient::Event::Refused && !m_refusalSaid) {
            // Said once, not at every try again.
            m_recording = false;
            m_refusalSaid = true;
            m_log(QStringLiteral("history: the broker refused the recorder (%1): %2; nothing is recorded").arg(who, detail));
        } else if (event == MqttClient::Event::Lost && m_recording) {
            m_recording = false;
            m_log(QStringLiteral("history: the recorder lost the broker: %1").arg(detail));
        } else if (event == MqttClient::Event::SubscriptionRefused) {
            m_log(QStringLiteral("history: the broker refused the recorder's subscription %1").arg(detail));
        }
    });
    QString error;
    if (!m_mqtt->start(&error))
        m_log(QStringLiteral("history: the recorder cannot connect: %1").arg(error));
}

void BoardHistory::stop()
{
    m_mqtt.reset();
    m_recorder->stop(2000);
    // States come again from the broker at the next start, results the recorder's session keeps only
    // until they were taken: what could not be written is said.
    if (m_recorder->backlog() > 0)
        m_log(QStringLiteral("history: stopped with %1 event(s) not written: %2")
                  .arg(m_recorder->backlog())
                  .arg(m_recorder->lastError()));
}

void BoardHistory::recordMessage(const QString& topic, const QByteArray& payload)
{
    const std::optional<HistoryEvent> event =
        HistoryEvent::fromMessage(topic, payload, QDateTime::currentDateTimeUtc());
    if (!event)
        return;
    if (!m_recorder->add(*event) && m_recorder->dropped() >= m_droppedSaid * 2 + 1) {
        // Said at the first drop, then at each doubling, so the log stays readable.
        m_droppedSaid = m_recorder->dropped();
        m_log(QStringLiteral("history: the backlog is full (%1 events waiting): %2 event(s) dropped so far")
                  .arg(m_recorder->backlog())
                  .arg(m_droppedSaid));
    }
}

bool BoardHistory::handles(const QString& path)
{
    return HistoryApi::routeOf(path).has_value();
}

void BoardHistory::answer(const QString& path, const QUrlQuery& query, const BoardStore& store,
                          std::function<void(const HttpReply&)> done)
{
    HttpReply refusal;
    std::optional<HistoryApi::Query> asked =
        HistoryApi::parse(*HistoryApi::routeOf(path), query, QDateTime::currentMSecsSinceEpoch(), &refusal);
    if (!asked)
        return done(refusal);
    // The broker's ACL decides: only what this user's own connection brings.
    const int id = asked->route == HistoryApi::Route::AsOf ? -1 : asked->id;
    if (!asked->site.isEmpty() && !store.reads(asked->site, id)) {
        const QString what = id >= 0 ? QStringLiteral("%1/%2").arg(asked->site).arg(id) : asked->site;
        return done(HttpReply::error(403, QStringLiteral("%1 is not among what your broker user may read").arg(what)));
    }
    for (int id = 0; id <= 99; ++id)
        if ((asked->id < 0 || asked->id == id) && store.reads(asked->site, id))
            asked->ids.append(id);
    if (asked->route == HistoryApi::Route::AsOf)
        asked->readable = store.readable();
    m_reader->ask<HttpReply>(
        this,
        [asked = *asked](HistoryStore& history, const QString& unopened) {
            if (!unopened.isEmpty())
                return HttpReply::error(503, QStringLiteral("the history store cannot answer: %1").arg(unopened));
            return HistoryApi::answer(history, asked);
        },
        std::move(done));
}

void BoardHistory::pastResults(const Readable& readable, std::function<void(const QList<PastResult>&)> done)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    m_reader->ask<QList<PastResult>>(
        this,
        [readable, now](HistoryStore& history, const QString& unopened) {
            QList<PastResult> past;
            if (!unopened.isEmpty())
                return past;
            QString error;
            // Each sign's last result, however old, and the newest of all.
            HistoryStore::Rows rows = history.asOf(HistoryEvent::Kind::Result, now, QString(), &error).value_or(HistoryStore::Rows{});
            rows += history.latestResults(kPastResults, &error).value_or(HistoryStore::Rows{});
            std::sort(rows.begin(), rows.end(), [](const HistoryStore::Row& a, const HistoryStore::Row& b) {
                return a.time != b.time ? a.time < b.time : a.id < b.id;
            });
            qint64 lastId = -1;
            std::map<std::pair<QString, int>, qsizetype> newest;
            for (const HistoryStore::Row& row : rows) {
                if (!readable.contains({row.site, row.sign}) || row.id == lastId)
                    continue;
                lastId = row.id;
                newest[{row.site, row.sign}] = past.size();
                past.append({row.site, row.sign, QJsonDocument::fromJson(row.payload).object(),
                             QDateTime::fromMSecsSinceEpoch(row.received, Qt::UTC)});
            }
            for (const auto& [sign, index] : newest)
                past[index].newest = true;
            return past;
        },
        std::move(done));
}

QJsonObject BoardHistory::status() const
{
    const QString error = m_recorder->lastError();
    return {{"store", m_options.location->toString()},
            {"recording", m_recording},
            {"backlog", m_recorder->backlog()},
            {"writable", m_recorder->writable()},
            {"dropped", m_recorder->dropped()},
            {"error", error.isEmpty() ? QJsonValue() : QJsonValue(error)}};
}

qsizetype BoardHistory::backlog() const
{
    return m_recorder->backlog();
}

double BoardHistory::lastWriteSeconds() const
{
    return m_recorder->lastWriteSeconds();
}

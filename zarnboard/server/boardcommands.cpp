// What a user's page or script asks the gateways to do: commands published
// for the broker to hand on, price sets for several sites planned at every
// site first, a retired site's retained topics cleared, and the probes that
// find out which sites the broker lets this user command.

#include "boardlinks.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// A site the board knows to be away: what is published for it waits at the broker.
QStringList offlineSites(const BoardStore& store)
{
    QStringList offline;
    for (const auto& [site, status] : store.siteStatuses())
        if (status == QLatin1String("offline") || status == QLatin1String("refused"))
            offline << site;
    return offline;
}

// The probe of whether the broker lets a user command a site, or force there:
// an empty message, which a gateway passes over, on a sign's command or force
// topic.
QString probeTopic(const QString& site, BoardStore::Right right)
{
    return QStringLiteral("balo/%1/sign/0/%2").arg(site, right == BoardStore::Right::Force ? "force" : "cmd");
}

} // namespace

HttpReply BoardServer::commands(const Request& request, Link& link)
{
    if (!originOk(request.head.header("Origin")))
        return HttpReply::error(403, QStringLiteral("commands from another site are refused"));
    if (!request.head.header("Content-Type").startsWith("application/json"))
        return HttpReply::error(415, QStringLiteral("commands are sent as application/json"));
    QString refusal;
    const std::optional<QList<Publication>> planned = m_planner.plan(request.body, link.user, &refusal);
    if (!planned)
        return HttpReply::error(400, refusal);
    const bool asksFirst = std::any_of(planned->begin(), planned->end(),
                                       [](const Publication& p) { return !p.dryRunPayload.isEmpty(); });
    if (!asksFirst)
        return publishAll(link, *planned);
    // A price set for several sites: every site plans its part first; the
    // request is answered once they all have, or one has refused.
    const quint64 round = link.planning.begin(*planned, offlineSites(link.store), m_now());
    for (const Publication& question : link.planning.questions(round))
        link.questions[link.mqtt->publish(question.topic, question.payload, 1, false)] = question;
    link.planned[round] = request.socket;
    m_log(QStringLiteral("%1: a price set for %2 sites is planned at each first")
              .arg(link.user)
              .arg(link.planning.questions(round).size()));
    settlePlanning(link);
    return HttpReply{0, {}, {}, {}};
}

HttpReply BoardServer::publishAll(Link& link, const QList<Publication>& publications)
{
    const QStringList offline = offlineSites(link.store);
    QJsonArray answered;
    QStringList waiting;
    for (const Publication& publication : publications) {
        // Never retained: a gateway refuses a retained command, which would run
        // again on every reconnect.
        const quint64 number = link.mqtt->publish(publication.topic, publication.payload, 1, false);
        link.published[number] = publication;
        link.store.commandPublished(publication.site, publication.signId, publication.op, publication.requestId,
                                    m_now());
        if (offline.contains(publication.site) && !waiting.contains(publication.site))
            waiting << publication.site;
        answered.append(
            QJsonObject{{"site", publication.site},
                        {"id", publication.signId >= 0 ? QJsonValue(publication.signId) : QJsonValue()},
                        {"op", publication.op},
                        {"request_id", publication.requestId}});
    }
    changed(link);
    m_log(QStringLiteral("%1: %2 command(s) published").arg(link.user).arg(publications.size()));
    // "waiting": the sites whose gateway is away; their commands wait at the broker.
    return HttpReply::json(202, QJsonObject{{"queued", !link.store.connected()},
                                            {"waiting", QJsonArray::fromStringList(waiting)},
                                            {"commands", answered}});
}

void BoardServer::settlePlanning(Link& link)
{
    for (const SetPlanning::Decision& decision : link.planning.takeDecided()) {
        const HttpReply reply = decision.send ? publishAll(link, decision.publications)
                                              : HttpReply::json(decision.status, decision.answer);
        if (!decision.send)
            m_log(QStringLiteral("%1: a price set was not sent: %2")
                      .arg(link.user, decision.answer.value("error").toString()));
        const auto waiting = link.planned.find(decision.round);
        if (waiting == link.planned.end())
            continue;
        if (waiting->second)
            send(reply, waiting->second);
        link.planned.erase(waiting);
    }
}

// A site that is away for good: its retained topics (each sign's state and
// schedule, the price sets' schedule, the status last) are cleared at the
// broker, so that no board shows it any longer. What was recorded of it stays
// where it is kept.
HttpReply BoardServer::retire(const Request& request, Link& link)
{
    if (!originOk(request.head.header("Origin")))
        return HttpReply::error(403, QStringLiteral("requests from another site are refused"));
    if (!m_options.officeUsers.contains(link.user))
        return HttpReply::error(403, QStringLiteral("only the office's users (%1) may retire a site")
                                         .arg(m_options.officeUsers.join(QStringLiteral(", "))));
    const QString site = QJsonDocument::fromJson(request.body).object().value("site").toString();
    const std::map<QString, QString> statuses = link.store.siteStatuses();
    const auto status = statuses.find(site);
    if (status == statuses.end())
        return HttpReply::error(404, QStringLiteral("the board holds no site \"%1\"").arg(site));
    if (status->second == QLatin1String("online"))
        return HttpReply::error(
            409, QStringLiteral("%1 is online: its gateway would publish it again; stop it first").arg(site));
    const QStringList topics = link.store.retainedTopicsOf(site);
    for (const QString& topic : topics)
        link.published[link.mqtt->publish(topic, {}, 1, true)] =
            Publication{topic, {}, site, -1, QString(), QStringLiteral("retire"), {}};
    m_log(QStringLiteral("%1 retired site %2: %3 retained topics cleared").arg(link.user, site).arg(topics.size()));
    return HttpReply::json(202, QJsonObject{{"site", site}, {"cleared", topics.size()}});
}

void BoardServer::probeSites(Link& link)
{
    if (!link.store.connected())
        return;
    for (const QString& site : link.store.sitesToProbe())
        for (const BoardStore::Right right : {BoardStore::Right::Command, BoardStore::Right::Force})
            link.probes[link.mqtt->publish(probeTopic(site, right), {}, 1, false)] = {site, right};
}

// What the broker answers to each publication: a refused command becomes its
// failed result, a refused dry run its site's refusal, a probe's answer
// whether the user may command the site, or force there.
void BoardServer::watchPublications(Link& link)
{
    Link* l = &link;
    connect(link.mqtt.get(), &MqttClient::acknowledged, this, [this, l](quint64 number) {
        if (const auto probe = l->probes.find(number); probe != l->probes.end()) {
            l->store.setMay(probe->second.site, probe->second.right, true);
            l->probes.erase(probe);
            changed(*l);
        }
        l->published.erase(number);
        l->questions.erase(number);
    });
    connect(link.mqtt.get(), &MqttClient::publishFailed, this,
            [this, l](quint64 number, const QString&, const QString& why) {
                if (const auto probe = l->probes.find(number); probe != l->probes.end()) {
                    if (why.startsWith(QLatin1String("the broker refused it")))
                        l->store.setMay(probe->second.site, probe->second.right, false);
                    l->probes.erase(probe);
                }
                if (const auto question = l->questions.find(number); question != l->questions.end()) {
                    l->planning.notTaken(question->second.site, question->second.requestId, why);
                    l->questions.erase(question);
                    settlePlanning(*l);
                }
                if (const auto sent = l->published.find(number); sent != l->published.end()) {
                    const Publication& command = sent->second;
                    l->store.commandFailed(command.site, command.signId, command.op, command.requestId, why,
                                           m_now());
                    l->published.erase(sent);
                }
                changed(*l);
            });
}

void BoardServer::takeMessage(Link& link, const QString& topic, const QByteArray& payload, bool retained)
{
    if (link.store.take(topic, payload, retained, m_now()) == BoardStore::Kind::DryRun) {
        link.planning.answered(topic.section(QLatin1Char('/'), 1, 1), QJsonDocument::fromJson(payload).object());
        settlePlanning(link);
    }
    changed(link);
}

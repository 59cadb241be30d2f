/*
 * Asks several sites to plan their part of a price set and lets the set go only when all of them
 * agree. begin() opens a round, questions() gives the dry runs to send, and answered(), notTaken()
 * and tick() bring in replies, failed sends and the passing of time. A round ends through
 * decideIfDone() or refuse(), which queue a decision for takeDecided() and erase the round, so
 * references into it must not be used afterwards.
 */
#include "setplanning.h"

#include <QJsonArray>

#include <algorithm>

namespace {

// "sign 02: line 1: 19.99 is above the maximum 9.999 (...)" for each refused sign.
QStringList refusedSigns(const QJsonObject& result)
{
    QStringList signs;
    for (const QJsonValue& sign : result.value("signs").toArray())
        if (sign["refused"].toBool())
            signs << QStringLiteral("sign %1: %2")
                         .arg(sign["id"].toInt(), 2, 10, QLatin1Char('0'))
                         .arg(sign["error"].toString());
    return signs;
}

} // namespace

quint64 SetPlanning::begin(QList<Publication> publications, const QStringList& offline, const QDateTime& now)
{
    const quint64 number = m_next++;
    Round& round = m_rounds[number];
    round.deadline = now.addSecs(kAnswerSeconds);
    // Only publications with a dry run are asked about; the others simply wait in the round for
    // its decision.
    for (const Publication& publication : publications)
        if (!publication.dryRunPayload.isEmpty())
            round.asked[publication.site] = publication.requestId;
    round.publications = std::move(publications);
    // One offline site settles the round at once: it is erased before begin() returns, questions()
    // then gives an empty list for its number, and the refusal waits in takeDecided().
    const auto away = std::find_if(round.asked.begin(), round.asked.end(),
                                   [&](const auto& asked) { return offline.contains(asked.first); });
    if (away != round.asked.end())
        refuse(number, 422,
               QStringLiteral("%1 is offline: its gateway cannot plan its part of the price set").arg(away->first));
    return number;
}

QList<Publication> SetPlanning::questions(quint64 number) const
{
    QList<Publication> asked;
    const auto round = m_rounds.find(number);
    if (round == m_rounds.end())
        return asked;
    // Works on copies, so the round keeps the real payloads for the decision.
    for (Publication publication : round->second.publications) {
        if (publication.dryRunPayload.isEmpty())
            continue;
        publication.payload = publication.dryRunPayload;
        asked << publication;
    }
    return asked;
}

void SetPlanning::answered(const QString& site, const QJsonObject& result)
{
    const QString requestId = result.value("request_id").toString();
    for (auto& [number, round] : m_rounds) {
        const auto asked = round.asked.find(site);
        // The request id ties an answer to its round, so a late answer to an earlier round is
        // ignored, as is a second answer from the same site.
        if (asked == round.asked.end() || asked->second != requestId || round.answers.contains(site))
            continue;
        const bool ok = result.value("ok").toBool();
        QString error = result.value("error").toString();
        if (!ok) {
            const QStringList signs = refusedSigns(result);
            // A result without a reason but with two refused signs reads "S refused it: no reason
            // given (sign 02: ...; sign 05: ...)" for site S.
            error = QStringLiteral("%1 refused it: %2%3")
                        .arg(site, error.isEmpty() ? QStringLiteral("no reason given") : error,
                             signs.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(signs.join("; ")));
        }
        round.answers[site] = {ok, error, result};
        // Both calls below may erase the round that number and round refer to, hence the copy and
        // the return without another step of the loop. The first refusal ends the round without
        // waiting for the other sites.
        const quint64 decided = number;
        if (!ok)
            refuse(decided, 422, error);
        else
            decideIfDone(decided);
        return;
    }
}

void SetPlanning::notTaken(const QString& site, const QString& requestId, const QString& why)
{
    for (auto& [number, round] : m_rounds) {
        const auto asked = round.asked.find(site);
        if (asked == round.asked.end() || asked->second != requestId)
            continue;
        const QString error = QStringLiteral("the broker did not take the plan for %1: %2").arg(site, why);
        // The empty result makes sitesJson() report this site as not answered, though it carries
        // an error.
        round.answers[site] = {false, error, {}};
        refuse(number, 422, error);
        return;
    }
}

void SetPlanning::tick(const QDateTime& now)
{
    // Collected first, because refuse() erases from m_rounds and would upset the loop over it.
    QList<quint64> late;
    for (const auto& [number, round] : m_rounds)
        if (now >= round.deadline)
            late << number;
    for (quint64 number : late) {
        QStringList silent;
        for (const auto& [site, requestId] : m_rounds.at(number).asked)
            if (!m_rounds.at(number).answers.contains(site))
                silent << site;
        refuse(number, 504,
               QStringLiteral("%1 did not answer within %2 s (is its gateway running?)")
                   .arg(silent.join(QStringLiteral(", ")))
                   .arg(kAnswerSeconds));
    }
}

QList<SetPlanning::Decision> SetPlanning::takeDecided()
{
    // Hands over the queue and leaves it empty, so each decision is given out once.
    return std::exchange(m_decided, {});
}

void SetPlanning::decideIfDone(quint64 number)
{
    Round& round = m_rounds.at(number);
    if (round.answers.size() < round.asked.size())
        return;
    // The publications are moved out before the round is erased; they still hold their real
    // payloads.
    m_decided << Decision{number, true, std::move(round.publications), 202, {}};
    m_rounds.erase(number);
}

void SetPlanning::refuse(quint64 number, int status, const QString& why)
{
    const Round& round = m_rounds.at(number);
    // Built while the round exists, as sitesJson() reads its answers.
    const QJsonObject answer{
        {"error", QStringLiteral("%1; nothing was sent to any site").arg(why)},
        {"sites", sitesJson(round)},
    };
    m_decided << Decision{number, false, {}, status, answer};
    m_rounds.erase(number);
}

// Each site asked, as far as it answered: {"site","answered","ok","error","signs"}.
QJsonArray SetPlanning::sitesJson(const Round& round) const
{
    QJsonArray sites;
    for (const auto& [site, requestId] : round.asked) {
        QJsonObject json{{"site", site}, {"request_id", requestId}};
        const auto answer = round.answers.find(site);
        json.insert("answered", answer != round.answers.end() && !answer->second.result.isEmpty());
        if (answer != round.answers.end()) {
            json.insert("ok", answer->second.ok);
            if (!answer->second.ok)
                json.insert("error", answer->second.error);
            // A result without "signs" gives an undefined value, and inserting that leaves the key
            // out.
            json.insert("signs", answer->second.result.value("signs"));
        }
        sites.append(json);
    }
    return sites;
}

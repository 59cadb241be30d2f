// Soak test: the console, started in this process as an operator starts it, and
// the VirtualSign program in a process of its own exchange hundreds of mixed jobs
// with random values, formats and dimming. A tap between the two reads every byte
// on the line, so each message is checked byte for byte and counted: a job lost
// or run twice shows as a difference in the line's bytes. Upload replies prove
// what the sign holds, and the console's memory and open files are sampled after
// every round.
//
//   bench_soak [--jobs N] [--pause ms] [--tick ms]
// --pause is the console's quiet gap before each message (300 as shipped), --tick
// the job timer's interval (250 as shipped).

#include "consolefixture.h"
#include "displayformat.h"
#include "soaktap.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

namespace {

struct SoakOptions {
    int jobs = 300;
    int pauseMs = 300;
    int tickMs = 250;
    qint64 budgetMs = 570 * 1000; // stop raising jobs in time to report within ten minutes
};
SoakOptions g_options;

constexpr int kSignId = 7;
constexpr int kRoundTimeoutMs = 20000;
const QString kSignIdArgument = QString::number(kSignId);

// ---------------------------------------------------------------- what should go out

QByteArray header()
{
    return "@@@@@@@@@@{D" + QByteArray::number(kSignId).rightJustified(2, '0') + ",M=TVQ}";
}
QByteArray field(const QString& text)
{
    return text.toLatin1().leftJustified(8, ' ');
}
QByteArray signField(const QString& text)
{
    return text.toLatin1().leftJustified(8, ' ', true);
}

struct Round {
    std::vector<SignJob> jobs; // in the order the scheduler will run them
    LineTexts values;          // value texts as the fields give them
    LineTexts formats;         // Display formats of the fields
    ConsoleSettings dimming;
};

QByteArray expectedMessage(SignJob job, const Round& round)
{
    QByteArray body;
    switch (job) {
    case SignJob::sjUploadSystemData:
        body = "{US}";
        break;
    case SignJob::sjSendValues:
        for (int n = 1; n <= kLineCount; ++n)
            body += "{N" + QByteArray::number(n) + "," + field(round.values[n - 1]) + "}";
        break;
    case SignJob::sjSendDimming:
        body = round.dimming.ManualDim ? "{S DM=M," + QByteArray::number(round.dimming.FixedLevel + 1) + "}"
                                       : "{S DM=A," + QByteArray::number(round.dimming.DayLevel + 1) + ","
                                             + QByteArray::number(round.dimming.NightLevel + 1) + "}";
        break;
    case SignJob::sjDownloadFormats:
        for (int n = 1; n <= kLineCount; ++n)
            body += "{F" + QByteArray::number(n) + "," + field(round.formats[n - 1]) + "}";
        break;
    case SignJob::sjStartSelfTest:
        body = "{QT}";
        break;
    }
    return header() + body + "{E}";
}

QString completionText(SignJob job)
{
    switch (job) {
    case SignJob::sjSendValues:
        return QStringLiteral("Send data completely !");
    case SignJob::sjSendDimming:
        return QStringLiteral("Send dimming completely !");
    case SignJob::sjDownloadFormats:
        return QStringLiteral("Download format completely !");
    default:
        return {};
    }
}

// ---------------------------------------------------------------- random rounds

QRandomGenerator g_random(20240611);

// Up to eight significant characters, so that the sign's eight-character fields
// give them back whole; now and then no format at all (a free-text line).
QString randomFormat()
{
    if (g_random.bounded(12) == 0)
        return {};
    static const char kFixed[] = {'.', '9', '1'};
    QString format;
    const int length = 1 + g_random.bounded(8);
    for (int i = 0; i < length; ++i)
        format += g_random.bounded(4) == 0 ? QChar(kFixed[g_random.bounded(3)]) : QChar('8');
    return format;
}

// A value as the field then shows it: digits or blanks at digit positions, the
// format's own characters elsewhere.
QString randomValue(const QString& format)
{
    static const char kFreeText[] = "ABCXYZ0123456789 ";
    QString value;
    if (format.isEmpty()) {
        const int length = g_random.bounded(9);
        for (int i = 0; i < length; ++i)
            value += QChar(kFreeText[g_random.bounded(int(sizeof kFreeText) - 1)]);
        return value;
    }
    for (QChar c : format)
        value += c != '8' ? c : g_random.bounded(5) == 0 ? QChar(' ') : QChar('0' + g_random.bounded(10));
    return value;
}

// An upload alone now and then (its reply replaces the fields); otherwise any mix
// of the four jobs that only write.
std::vector<SignJob> randomJobKinds(bool first)
{
    if (first)
        return {SignJob::sjSendValues, SignJob::sjDownloadFormats}; // the sign's state is known from here on
    if (g_random.bounded(4) == 0)
        return {SignJob::sjUploadSystemData};
    std::vector<SignJob> jobs;
    while (jobs.empty())
        for (SignJob job : {SignJob::sjSendValues, SignJob::sjSendDimming, SignJob::sjDownloadFormats,
                            SignJob::sjStartSelfTest})
            if (g_random.bounded(2))
                jobs.push_back(job);
    return jobs;
}

// Raised flags run in position order, starting after the position the cursor
// looked at last.
void sortByTurn(std::vector<SignJob>& jobs, int cursor)
{
    const auto turn = [cursor](SignJob job) { return (int(job) - cursor - 1 + 6) % 6; };
    std::sort(jobs.begin(), jobs.end(), [&](SignJob a, SignJob b) { return turn(a) < turn(b); });
}

// ---------------------------------------------------------------- figures

qint64 residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

qint64 openFds()
{
    return QDir(QStringLiteral("/proc/self/fd"))
        .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
        .size();
}

struct Series {
    qint64 first = -1, last = -1, max = -1;
    void add(qint64 value)
    {
        if (first < 0)
            first = value;
        last = value;
        max = qMax(max, value);
    }
};

} // namespace

class Soak : public QObject {
    Q_OBJECT
private slots:
    void mixedJobsReachTheSignExactlyOnce();

private:
    void startSign();
    Round prepareRound(bool first);
    void raise(Round& round);
    void checkLine(const Round& round);
    void checkUpload();
    void takeFigures();
    void report(qint64 elapsedMs) const;

    ConsoleFixture* f = nullptr;
    LineTap* tap = nullptr;
    QTemporaryDir signDir;
    QProcess sign;
    std::array<QByteArray, kLineCount> signValues, signFormats; // what the sign holds by now
    std::map<SignJob, int> jobsRun;
    int rounds = 0, messages = 0, boxes = 0;
    qint64 lineBytes = 0;
    Series rss, fds;
};

void Soak::mixedJobsReachTheSignExactlyOnce()
{
    ConsoleFixture fixture(false);
    LineTap lineTap;
    f = &fixture;
    tap = &lineTap;
    startSign();
    QVERIFY(lineTap.connectSign(signDir.path() + "/balo/COM1"));
    QVERIFY(lineTap.linkConsoleAs(fixture.config.baloDir() + "/COM1"));

    fixture.start(kSignId);
    fixture.main()->setSendPause(g_options.pauseMs);
    fixture.main()->tmrJob->setInterval(g_options.tickMs);

    QElapsedTimer clock;
    clock.start();
    int total = 0;
    while (total < g_options.jobs && clock.elapsed() < g_options.budgetMs) {
        Round round = prepareRound(rounds == 0);
        raise(round);
        checkLine(round);
        if (QTest::currentTestFailed())
            return;
        total += int(round.jobs.size());
        ++rounds;
        takeFigures();
    }
    // Nothing more may come: a job run twice would show here.
    QTest::qWait(8 * g_options.tickMs + g_options.pauseMs);
    QCOMPARE(tap->takeToSign(), QByteArray());
    QCOMPARE(f->answerer.seen(), QStringList());
    report(clock.elapsed());
    QVERIFY2(total >= g_options.jobs, "the time ran out before all jobs were run");
    QCOMPARE(fds.last, fds.first);
    QVERIFY2(rss.last - rss.first < 8 * 1024, "resident memory grew by 8 MB or more");
    sign.terminate();
    sign.waitForFinished(10000);
}

void Soak::startSign()
{
    QDir(signDir.path()).mkpath(QStringLiteral("balo"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), signDir.path());
    sign.setProcessEnvironment(environment);
    sign.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sign.start(QCoreApplication::applicationDirPath() + "/VirtualSign",
               {"--com", "1", "--id", kSignIdArgument});
    QVERIFY2(sign.waitForReadyRead(20000), "VirtualSign did not come up");
}

Round Soak::prepareRound(bool first)
{
    Round round;
    for (int n = 0; n < kLineCount; ++n) {
        round.formats[n] = randomFormat();
        round.values[n] = randomValue(round.formats[n]);
    }
    round.dimming.ManualDim = g_random.bounded(2);
    round.dimming.DayLevel = g_random.bounded(5);
    round.dimming.NightLevel = g_random.bounded(5);
    round.dimming.FixedLevel = g_random.bounded(5);
    round.jobs = randomJobKinds(first);
    return round;
}

// Puts the round's formats, values and dimming into the console and raises its
// jobs, all without turning the event loop, so that the cursor cannot move between
// reading it and raising.
void Soak::raise(Round& round)
{
    ConsoleSettings& settings = f->main()->settings();
    settings.Formats = round.formats;
    f->main()->ApplyDisplayFields();
    for (int n = 1; n <= kLineCount; ++n)
        f->edit(n)->setValue(round.values[n - 1]);
    settings.ManualDim = round.dimming.ManualDim;
    settings.DayLevel = round.dimming.DayLevel;
    settings.NightLevel = round.dimming.NightLevel;
    settings.FixedLevel = round.dimming.FixedLevel;

    sortByTurn(round.jobs, f->main()->scheduler().jobCursor());
    for (SignJob job : round.jobs) {
        if (!completionText(job).isEmpty())
            f->answerer.answer(kOk);
        f->main()->scheduler().raise(job);
    }
}

void Soak::checkLine(const Round& round)
{
    QByteArray expected;
    QStringList expectedBoxes;
    for (SignJob job : round.jobs) {
        expected += expectedMessage(job, round);
        if (!completionText(job).isEmpty())
            expectedBoxes << completionText(job);
    }
    JobScheduler& scheduler = f->main()->scheduler();
    QTRY_VERIFY_WITH_TIMEOUT(!scheduler.anyPending() && !scheduler.awaitingReply()
                                 && f->answerer.pendingActions() == 0 && tap->toSignSize() >= expected.size(),
                             kRoundTimeoutMs);
    const QByteArray line = tap->takeToSign();
    QCOMPARE(line, expected);
    QCOMPARE(f->answerer.seen(), expectedBoxes);
    f->answerer.clearSeen();

    for (SignJob job : round.jobs) {
        if (job == SignJob::sjUploadSystemData)
            checkUpload();
        if (job == SignJob::sjSendValues)
            for (int n = 0; n < kLineCount; ++n)
                signValues[n] = signField(round.values[n]);
        if (job == SignJob::sjDownloadFormats)
            for (int n = 0; n < kLineCount; ++n)
                signFormats[n] = signField(round.formats[n]);
        ++jobsRun[job];
    }
    messages += int(round.jobs.size());
    boxes += int(expectedBoxes.size());
    lineBytes += line.size();
}

// The reply must hold what was last sent, and the console must have taken it as
// it came: formats stored as received.
void Soak::checkUpload()
{
    QByteArray expected(1, '#');
    for (int n = 0; n < kLineCount; ++n)
        expected += signValues[n] + signFormats[n];
    QTRY_VERIFY_WITH_TIMEOUT(tap->toConsoleSize() >= expected.size(), kRoundTimeoutMs);
    const QByteArray reply = tap->takeToConsole();
    QCOMPARE(reply, expected);
    for (int n = 0; n < kLineCount; ++n)
        QCOMPARE(f->main()->settings().Formats[n].toLatin1(), signFormats[n]);
    lineBytes += reply.size();
}

void Soak::takeFigures()
{
    rss.add(residentKb());
    fds.add(openFds());
}

void Soak::report(qint64 elapsedMs) const
{
    const auto row = [](const char* what, const QString& value) {
        std::printf("| %-34s | %24s |\n", what, qPrintable(value));
    };
    const auto series = [](const Series& s, double scale) {
        const auto number = [scale](qint64 value) {
            return QString::number(value * scale, 'f', scale == 1 ? 0 : 1);
        };
        return QStringLiteral("%1 / %2 / %3").arg(number(s.first), number(s.last), number(s.max));
    };
    std::printf("\n| %-34s | %24s |\n|%s|%s|\n", "soak figure", "value",
                "------------------------------------", "--------------------------");
    row("jobs run (all checked on the line)", QString::number(messages));
    row("  upload system data",
        QString::number(jobsRun.count(SignJob::sjUploadSystemData) ? jobsRun.at(SignJob::sjUploadSystemData)
                                                                   : 0));
    for (SignJob job : {SignJob::sjSendValues, SignJob::sjSendDimming, SignJob::sjDownloadFormats,
                        SignJob::sjStartSelfTest}) {
        static const char* names[] = {
            "", "", "  send values", "  send dimming", "  download formats", "  self test"};
        row(names[int(job)], QString::number(jobsRun.count(job) ? jobsRun.at(job) : 0));
    }
    row("rounds (jobs raised together)", QString::number(rounds));
    row("completion boxes answered", QString::number(boxes));
    row("bytes on the line, both ways", QString::number(lineBytes));
    row("send pause / job tick (ms)", QStringLiteral("%1 / %2").arg(g_options.pauseMs).arg(g_options.tickMs));
    row("time (s)", QString::number(elapsedMs / 1000.0, 'f', 1));
    row("jobs per minute", QString::number(messages * 60000.0 / qMax<qint64>(elapsedMs, 1), 'f', 1));
    row("VmRSS MB first / last / max", series(rss, 1.0 / 1024));
    row("open fds first / last / max", series(fds, 1));
    std::fflush(stdout);
}

namespace {

// Takes our own options off the command line; the rest goes to Qt Test.
QStringList takeOptions(const QStringList& arguments)
{
    QStringList rest;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        int* target = argument == "--jobs"    ? &g_options.jobs
                      : argument == "--pause" ? &g_options.pauseMs
                      : argument == "--tick"  ? &g_options.tickMs
                                              : nullptr;
        if (target && i + 1 < arguments.size())
            *target = arguments[++i].toInt();
        else
            rest << argument;
    }
    return rest;
}

} // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList rest = takeOptions(app.arguments());
    Soak soak;
    return QTest::qExec(&soak, rest);
}

#include "soak.moc"

// The station between line and sign: how many answers it keeps waiting.

#include "line.h"
#include "station.h"

#include <QSignalSpy>
#include <QTest>

namespace {

const QByteArray kRequest = "@@@@@@@@@@{D00,M=TVQ}{US}{E}";

// A line that keeps what the sign writes to it.
class RecordingLine : public Line {
public:
    void write(const QByteArray& bytes) override { written += bytes; }
    QString description() const override { return QStringLiteral("recording line"); }
    QByteArray written;
};

} // namespace

class TestStation : public QObject {
    Q_OBJECT
private slots:
    // Requests that come faster than the answers go out (a console that keeps
    // asking, a stream on the line) leave one answer waiting, not one each.
    void keepsAtMostOneAnswerWaiting()
    {
        RecordingLine line;
        Station station(&line, SignModel(0), 0, std::nullopt);
        QSignalSpy log(&station, &Station::logLine);

        for (int i = 0; i < 3; ++i)
            emit line.received(kRequest); // three wake-ups before the event loop runs

        QTRY_VERIFY(!line.written.isEmpty());
        QCoreApplication::processEvents(); // any further answer would go out now
        QCOMPARE(line.written.size(), 97);
        int dropped = 0;
        for (const QList<QVariant>& entry : log)
            dropped += entry.value(0).toString().startsWith("answer dropped") ? 1 : 0;
        QCOMPARE(dropped, 2);

        emit line.received(kRequest); // once the answer is out, the next one is taken
        QTRY_COMPARE(line.written.size(), 2 * 97);
    }
};

QTEST_GUILESS_MAIN(TestStation)
#include "tst_vsign_station.moc"

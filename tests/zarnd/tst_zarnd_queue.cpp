// The gateway's queue in-process, with its wall clock in the test's hand: how
// much may wait, and a command whose time has passed when its turn comes.

#include "gatewayfixture.h"

class TestZarndQueue : public QObject {
    Q_OBJECT
private slots:
    void oneMoreThanTheQueueHoldsIsRefusedAtOnce()
    {
        GatewayFixture f;
        f.gateway.setLimits({5, 3600});
        for (int i = 1; i <= 6; ++i)
            f.command(5, GatewayFixture::dim(i % 5 + 1, QString("q%1").arg(i)));
        // Refused before the event loop ran: at once, while the first five wait.
        QCOMPARE(f.results(5).size(), 1);
        const QJsonObject refused = f.results(5).first();
        QCOMPARE(refused["request_id"].toString(), QString("q6"));
        QCOMPARE(refused["ok"].toBool(true), false);
        QVERIFY2(refused["error"].toString().contains("the queue is full"),
                 qPrintable(refused["error"].toString()));

        QVERIFY(f.waitIdle());
        QCOMPARE(f.dimLevels(), (QList<int>{2, 3, 4, 5, 1}));
        f.command(5, GatewayFixture::dim(2, "q7")); // room again
        QVERIFY(f.waitIdle());
        QCOMPARE(f.line.messages.size(), 6);
        QVERIFY(f.results(5).last()["ok"].toBool());
    }

    void aCommandWhoseTimeHasPassedAtItsTurnIsAnsweredExpiredAndNotRun()
    {
        GatewayFixture f;
        f.gateway.setLimits({100, 60});
        auto expires = [&f](int seconds) {
            return QString(",\"expires\":\"%1\"").arg(f.now.addSecs(seconds).toString(Qt::ISODate));
        };
        f.command(5, GatewayFixture::dim(1, "first")); // its turn is now
        f.command(5, GatewayFixture::dim(2, "expires", expires(10)));
        f.command(5, GatewayFixture::dim(3, "old"));
        f.now = f.now.addSecs(30);
        f.command(5, GatewayFixture::dim(4, "young"));
        f.command(5, GatewayFixture::dim(5, "late", expires(-1))); // refused on arrival
        QCOMPARE(f.results(5).size(), 1);
        // Nothing more ran yet: the turns come in the event loop, 61 s after "old" arrived.
        f.now = f.now.addSecs(31);
        QVERIFY(f.waitIdle());

        QStringList outcomes;
        for (const QJsonObject& result : f.results(5))
            outcomes.append(result["request_id"].toString() + ":"
                            + (result["ok"].toBool() ? "ok" : result["error"].toString()));
        QCOMPARE(outcomes,
                 (QStringList{"late:expired", "first:ok", "expires:expired", "old:expired", "young:ok"}));
        QCOMPARE(f.dimLevels(), (QList<int>{1, 4}));
    }
};

QTEST_GUILESS_MAIN(TestZarndQueue)
#include "tst_zarnd_queue.moc"

#pragma once

#include "comport.h"
#include "forms.h"
#include "mainwindow.h"
#include "maskedit.h"
#include "modalanswerer.h"
#include "pty.h"
#include "selid.h"
#include "tempconfig.h"

#include <QComboBox>
#include <QFile>
#include <QTest>

// A console started the way an operator starts it, with a pseudo-terminal as its
// COM1 and a settings directory of its own. The job timer is slowed to a crawl so
// that tests run ticks themselves, one at a time.
struct ConsoleFixture {
    TempConfig config;
    PtyPeer sign;
    ModalAnswerer answerer;
    std::unique_ptr<ConsoleForms> forms;

    explicit ConsoleFixture(bool linkPort = true)
    {
        if (linkPort)
            sign.linkAs(config.baloDir() + "/COM1");
    }

    TfrmMain* main() const { return forms->frmMain.get(); }

    enum class Timing {
        ByHand, // no pause before a write, and ticks only when the test calls ticks()
        Real,   // the console's own pause, job tick and reply time-out
    };

    // Starts the console: Sign ID dialog answered with signId, upload question
    // with answer; boxes before that question (a note about the line) with
    // answersBefore. Returns the texts of the boxes answered.
    QStringList start(int signId = 0, const QString& uploadAnswer = QStringLiteral("否(&N)"),
                      Timing timing = Timing::ByHand, const QStringList& answersBefore = {})
    {
        forms = std::make_unique<ConsoleForms>();
        answerer.then([signId](QWidget* dialog) {
            auto* selId = qobject_cast<TfrmSelID*>(dialog);
            QVERIFY(selId);
            selId->cboID->setCurrentIndex(signId);
            QTest::keyClick(selId->cboID, Qt::Key_Return);
        });
        for (const QString& answer : answersBefore)
            answerer.answer(answer);
        answerer.answer(uploadAnswer);
        forms->frmMain->show();
        const bool done = answerer.waitDone();
        const QStringList seen = answerer.seen();
        answerer.clearSeen();
        if (!done) {
            QTest::qFail("the start-up dialogs were not all answered", __FILE__, __LINE__);
            return seen;
        }
        if (timing == Timing::Real)
            return seen;
        main()->setSendPause(0);
        main()->tmrJob->setInterval(3600 * 1000);
        main()->tmrJob->start();
        return seen;
    }

    MaskEdit* edit(int line) const { return main()->findChild<MaskEdit*>(QStringLiteral("edt%1").arg(line)); }

    // Points COM1 at a device that does not exist, as when the adapter is pulled out.
    void unplug()
    {
        main()->comPort()->setOpen(false);
        QFile::remove(config.baloDir() + "/COM1");
        QFile::link(QStringLiteral("/nonexistent/tty"), config.baloDir() + "/COM1");
    }

    void ticks(int count)
    {
        for (int i = 0; i < count; ++i)
            main()->tmrJobTimer();
    }

    QByteArray iniText() const
    {
        QFile file(config.iniPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

// Counts the bytes that reach a port, so that a test can wait until what it
// wrote has arrived in full rather than for a while.
struct ArrivalCount {
    explicit ArrivalCount(ComPort* port)
    {
        QObject::connect(port, &ComPort::dataReceived, &context,
                         [this](const QByteArray& chunk) { bytes += chunk.size(); });
    }
    QObject context;
    qsizetype bytes = 0;
};

inline const QString kYes = QStringLiteral("是(&Y)");
inline const QString kNo = QStringLiteral("否(&N)");
inline const QString kOk = QStringLiteral("確定");
inline const QString kCancel = QStringLiteral("取消");
inline const QByteArray kHeader00 = "@@@@@@@@@@{D00,M=TVQ}";

#pragma once

#include "hayesmodem.h"
#include "sign.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <optional>

class Line;

// Joins the line, the modem (if there is one) and the sign: bytes from the
// line go through the modem to the sign, the sign's answers go back after the
// answer delay. One answer waits at a time: what a request brings while the
// last answer has not gone out yet is dropped (and logged), so a console that
// keeps asking cannot pile up answers without bound.
class Station : public QObject {
    Q_OBJECT
public:
    Station(Line* line, const SignModel& model, int replyDelayMs,
            const std::optional<QStringList>& modemScript, QObject* parent = nullptr);
    // Several signs on the line, one per model (see Sign).
    Station(Line* line, const QList<SignModel>& models, int replyDelayMs,
            const std::optional<QStringList>& modemScript, QObject* parent = nullptr);

    const SignModel& model() const { return m_sign.model(); }
    const QList<SignModel>& models() const { return m_sign.models(); }

signals:
    void logLine(const QString& text);
    void changed();
    void selfTestRequested();

private:
    void fromLine(const QByteArray& bytes);
    void toSign(const QByteArray& bytes);
    void pass(const HayesModem::Output& out);
    void holdAnswer(const QByteArray& reply);
    void answer();

    Line* m_line;
    Sign m_sign;
    QElapsedTimer m_clock;
    std::optional<HayesModem> m_modem;
    QTimer m_modemTimer;
    QTimer m_answerTimer;
    QByteArray m_pendingAnswer;
};

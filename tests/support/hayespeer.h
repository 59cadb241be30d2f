#pragma once

#include "pty.h"

#include <QElapsedTimer>
#include <QTest>

// A Hayes modem played by the test on the far end of a pseudo-terminal: reads
// the commands the program sends and answers with result lines.
class HayesPeer : public PtyPeer {
public:
    // Reads one command (up to and with its carriage return).
    QByteArray command(int timeoutMs = 3000)
    {
        QElapsedTimer clock;
        clock.start();
        while (!m_pending.contains('\r') && clock.elapsed() < timeoutMs) {
            m_pending += readAvailable();
            if (!m_pending.contains('\r'))
                QTest::qWait(2);
        }
        const qsizetype end = m_pending.indexOf('\r');
        const QByteArray line = end < 0 ? m_pending : m_pending.left(end + 1);
        m_pending.remove(0, line.size());
        return line;
    }
    // Everything that came in over the next ms, after what command() left over.
    QByteArray rest(int ms)
    {
        QByteArray out = m_pending + readFor(ms);
        m_pending.clear();
        return out;
    }
    // A result line as a modem with verbose results frames it.
    void answer(const QByteArray& result) { write("\r\n" + result + "\r\n"); }

private:
    QByteArray m_pending;
};

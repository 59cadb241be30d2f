#pragma once

#include "ser2netserver.h"
#include "virtualsignprocess.h"

#include <QFileInfo>

#include <memory>

// A virtual sign whose line is served by ser2net: the sign links its
// pseudo-terminal as COM<com> of the settings directory that XDG_CONFIG_HOME
// names now, and ser2net serves that terminal on a loopback port. The programs
// under test reach the sign through url() only.
class NetworkSign {
public:
    NetworkSign(const QString& baloDir, Ser2netServer::Mode mode, const QStringList& signArguments = {},
                int com = 3)
        : m_link(QStringLiteral("%1/COM%2").arg(baloDir).arg(com)), m_mode(mode),
          m_sign(signArguments + QStringList{"--com", QString::number(com)})
    { }

    // Waits for the sign's link and starts the server on its terminal.
    bool start()
    {
        if (!VirtualSignProcess::waitForLink(m_link))
            return false;
        m_server = std::make_unique<Ser2netServer>(QFileInfo(m_link).canonicalFilePath(), m_mode);
        return m_server->start();
    }

    Ser2netServer& server() { return *m_server; }
    VirtualSignProcess& sign() { return m_sign; }
    QString url() const { return m_server ? m_server->url() : QString(); }
    QByteArray log() { return m_server ? m_server->log() : QByteArray("the sign did not link its line"); }

private:
    QString m_link;
    Ser2netServer::Mode m_mode;
    VirtualSignProcess m_sign;
    std::unique_ptr<Ser2netServer> m_server;
};

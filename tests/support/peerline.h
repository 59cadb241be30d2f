#pragma once

#include "comport.h"
#include "exception.h"
#include "hayespeer.h"
#include "tempconfig.h"

#include <functional>

// A settings directory of the test's own whose COMn link leads to a scripted
// Hayes peer, and the port component set to that COMn.
struct PeerLine {
    explicit PeerLine(int comNumber = 1)
    {
        peer.linkAs(config.baloDir() + QString("/COM%1").arg(comNumber));
        port.setComNumber(comNumber);
    }

    TempConfig config;
    HayesPeer peer;
    ComPort port;
};

// The message of the EPortError that action raises; empty when it raises none.
inline QString portErrorOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const EPortError& e) {
        return e.message();
    }
    return {};
}

#pragma once

// The payload of every probe zarnd --check publishes to see what the broker's
// ACL lets through starts with this. It is no JSON, so the board and anyone
// who reads the gateway's topics as JSON passes it over, and the gateway does
// not take it for a command.
inline constexpr const char* kCheckProbePrefix = "zarnd --check probe ";

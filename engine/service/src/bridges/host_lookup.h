#pragma once
// Whether a peer's host name can be looked up, for a bridge whose connection
// library looks names up out of sight (ZeroMQ tries again in the background
// and a name that never resolves looks like a peer that never answers). One
// file per platform: posix/ and windows/host_lookup.cpp.

#include <string>

namespace gazeengine::service::bridge {

// True when `host` (a name or an address) gives at least one address; false
// with `why` in the resolver's words ("Temporary failure in name
// resolution"). Blocks for as long as the system's resolver takes.
bool LookUpHost(const std::string& host, std::string& why);

}  // namespace gazeengine::service::bridge

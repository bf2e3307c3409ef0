#pragma once
// LSL announces and resolves streams by multicast and broadcast on every
// interface. The LSL suites run in the network namespace CTest gives each test
// (nothing but the loopback), and this tells liblsl, in the test and in every
// program it starts, to look only on this machine.

#include <cstdlib>
#include <fstream>
#include <string>

namespace e2e {

inline void KeepLslOnThisMachine(const std::string& directory) {
  const std::string config = directory + "/lsl_api.cfg";
  std::ofstream(config) << "[ports]\nIPv6 = disable\n"
                           "[multicast]\nResolveScope = machine\n"
                           "[lab]\nKnownPeers = {127.0.0.1}\n";
  ::setenv("LSLAPICFG", config.c_str(), 1);
}

}  // namespace e2e

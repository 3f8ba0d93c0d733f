// What the browser engine is told so that its pages reach and trust exactly the servers
// the app's own requests do (platform/net's settings): the fixed addresses of host
// names as the engine's host-resolver rules, and the check of a server's certificate
// chain against the configured CA file when the engine itself does not trust it.
//
// Thread safety: both functions are pure and may be called from any thread.
#ifndef ZQE_PLATFORM_WEB_ENGINE_TRUST_H
#define ZQE_PLATFORM_WEB_ENGINE_TRUST_H

#include <string>
#include <vector>

// The engine's host-resolver rules for URL loading's resolve entries
// ("HOST:PORT:ADDRESS", an IPv6 address in brackets): "MAP HOST:PORT ADDRESS" each,
// separated by commas, so that a host is sent to the fixed address on that port alone,
// as with the entries themselves (the port is kept). Entries not of that form are left
// out. Empty when there is none.
std::string WebEngineTrust_HostResolverRules(const std::vector<std::string>& resolveEntries);

// True when `derChain` (DER certificates as the server sent them, its own first) leads
// to a CA of the PEM file `caFile` alone, is valid now, may serve TLS and names `host`
// (a DNS name or an IP address). The system's trust store plays no part. False, with
// the reason in *why when given, otherwise (an empty chain or CA path included).
bool WebEngineTrust_ChainVerifies(const std::vector<std::string>& derChain, const std::string& caFile,
                                  const std::string& host, std::string* why = nullptr);

#endif

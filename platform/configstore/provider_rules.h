// The rules a stored key provider record follows, whatever writes it: the
// providers API (create and update check a request against them) and an
// import of a whole configuration (every provider of the text is checked
// before anything is stored). Kept in one place so that whatever the API can
// store can be imported again, and nothing imported can leave a record that
// its readers, the key server client or the firewall cannot use.
//
// The record (see the configuration layer's description of the tree):
//
//   providers/<name>   master_key_id                           1..256 bytes
//     key_server       type "KMIP"                             required
//                      connection_timeout                      -1 (unset) or 0..86400
//                      server_cert                             at most 10 PEM texts
//       proxy_server   hostname, port                          optional; both required
//       kmip_server    username, credential                    required object
//         servers/<n>  name (= n), hostname, port              at least one
//         client_certificate  certificate, private_key         optional; both required
//         client_CSR          certificate, private_key         optional
//
// Host names follow Groundwork::IsValidHostname; no two servers share one,
// and none is the proxy's. Ports are 1..65535. Every PEM text is at most
// kMaxPemSize bytes. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/configstore/store_object.h"

namespace OrnaConfigStore::ProviderRules {

inline constexpr const char* kKmipType = "KMIP";
// The longest time-out the KMIP session layer takes, in seconds; 0 stands
// for its default.
inline constexpr long kMaxConnectionTimeoutSeconds = 86400;
// A certificate chain or key in PEM form: far above any real one, far below
// what would make a TLS handshake fail for its size.
inline constexpr size_t kMaxPemSize = 64 * 1024;
inline constexpr size_t kMaxServerCertificates = 10;
// The longest master key id: what a wrapped-key text can name.
inline constexpr size_t kMaxMasterKeyIdSize = 256;

// The part of a provider a rule refused, in the order they are checked.
enum class Field {
  kNone,
  kProvider,
  kMasterKeyId,
  kType,
  kConnectionTimeout,
  kProxyHostname,
  kProxyPort,
  kServers,
  kServerName,
  kServerHostname,
  kServerPort,
};

struct Address {
  std::string hostname;
  long port = 0;
};

struct Server {
  std::string name;
  Address address;
};

// A provider's configuration without its trust material.
struct Provider {
  std::string name;
  std::string masterKeyId;
  std::string type = kKmipType;
  long connectionTimeout = -1;  // -1: not set
  std::optional<Address> proxy;
  std::vector<Server> servers;  // in configured order
};

bool IsValidPort(long port);
// 0 (the session layer's default) to kMaxConnectionTimeoutSeconds.
bool IsValidConnectionTimeout(long seconds);

// The first part of `provider` that breaks a rule, or kNone. For the
// servers, the list is checked first (not empty), then each server in order:
// its name (not empty, not repeated), its hostname (valid, not repeated, not
// the proxy's), its port.
Field Check(const Provider& provider);

// Checks every "providers" object among `objects` (others are not looked
// at): the types of its known values, that everything required is there,
// the rules above, and the bounds of its trust material. False, with the
// provider and what is wrong in `error`, at the first that fails.
bool CheckProviderRecords(const std::vector<ConfigStoreObjectPtr>& objects, std::string& error);

}  // namespace OrnaConfigStore::ProviderRules

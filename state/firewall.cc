/*
 * Keeps the host firewall ruleset in line with the hosts the configured providers use. Every
 * change goes through host_: the daemon's HostFirewall is PlatformHostFirewall, which forwards to
 * the platform calls. OpenAll and CloseAll act on the hosts of all providers, read from the store.
 * Update applies one provider's difference. It first drops hosts that are both added and removed,
 * and hosts another provider still uses, then undoes its own steps if one fails.
 */
#include "state/firewall.h"

#include <algorithm>

#include "config/provider_config.h"
#include "platform/ssl/firewall_utils.h"
#include "platform/util/log.h"

namespace Zyrd::State {
namespace {

// Forwards each call to the platform firewall utilities unchanged.
class PlatformHostFirewall final : public HostFirewall {
 public:
  bool AddOrRemoveServer(const std::string& ruleset, bool allow,
                         const std::string& hostname) override {
    return Kestrel::Common::FirewallUtils::AddOrRemoveServer(ruleset, allow, hostname);
  }
  bool ListHosts(const std::string& ruleset, std::vector<std::string>& hosts) override {
    return Kestrel::Common::FirewallUtils::ListHosts(ruleset, hosts);
  }
};

// Removes every occurrence of `host` from `list`.
void Erase(std::vector<std::string>& list, const std::string& host) {
  list.erase(std::remove(list.begin(), list.end(), host), list.end());
}

// The match is exact: the same host written differently counts as a different host.
bool Contains(const std::vector<std::string>& list, const std::string& host) {
  return std::find(list.begin(), list.end(), host) != list.end();
}

}  // namespace

// A function-local static is built once, on the first call, and lives until exit.
HostFirewall& PlatformFirewall() {
  static PlatformHostFirewall firewall;
  return firewall;
}

Firewall& GlobalFirewall() {
  // PlatformFirewall's static is built before this one, so it is destroyed after it, which meets
  // the constructor's rule that host_ must outlive the Firewall.
  static Firewall firewall(PlatformFirewall());
  return firewall;
}

bool Firewall::AddHost(const std::string& host) {
  return host_.AddOrRemoveServer(kFirewallRuleset, true, host);
}

bool Firewall::RemoveHost(const std::string& host) {
  return host_.AddOrRemoveServer(kFirewallRuleset, false, host);
}

// Appends to hosts without clearing it, so a host shared by two providers appears twice.
bool Firewall::CollectAllHosts(std::vector<std::string>& hosts) {
  std::vector<std::string> ids;
  int rc = Config::ListProviderIds(ids);
  if (rc != Config::kStoreOk) {
    Log_Level(2, "Error %d getting server ips, cannot get provider ids\n", rc);
    return false;
  }
  // A provider that fails is skipped, not fatal. The caller gets the other providers' hosts plus a
  // false that marks the list as incomplete.
  bool all = true;
  for (const auto& id : ids) {
    std::vector<std::string> providerHosts;
    rc = Config::GetAllProviderHosts(id, providerHosts);
    if (rc != Config::kStoreOk) {
      Log_Level(2, "Error %d getting server ips for provider %s\n", rc,
                Groundwork::LogText(id).c_str());
      all = false;
      continue;
    }
    hosts.insert(hosts.end(), providerHosts.begin(), providerHosts.end());
  }
  return all;
}

void Firewall::OpenAll() {
  std::vector<std::string> hosts;
  const bool all = CollectAllHosts(hosts);
  if (!all) Log_Level(3, "Error getting server ips for some or all providers\n");
  // Every collected host is allowed again, even one the ruleset already has, and AddHost's result
  // is not checked.
  for (const auto& host : hosts) AddHost(host);
  // A host of a provider that could not be read may look unused: without
  // every provider's hosts nothing is withdrawn.
  if (!all) return;
  std::vector<std::string> allowed;
  if (!host_.ListHosts(kFirewallRuleset, allowed)) {
    Log_Level(2, "Cannot read firewall ruleset %s to withdraw hosts no provider uses\n",
              kFirewallRuleset);
    return;
  }
  for (const auto& host : allowed) {
    // Example: providers use a and b, and the ruleset allows a, b and c; only c is withdrawn.
    if (Contains(hosts, host)) continue;
    Log_Level(3, "Removing host %s that no provider uses from firewall\n", host.c_str());
    if (!RemoveHost(host)) Log_Level(2, "Failed to remove host %s from firewall\n", host.c_str());
  }
}

void Firewall::CloseAll() {
  std::vector<std::string> hosts;
  if (!CollectAllHosts(hosts)) Log_Level(3, "Error getting server ips for some or all providers\n");
  // A host shared by two providers is removed once per occurrence, and failures are ignored.
  for (const auto& host : hosts) RemoveHost(host);
}

// Removes from add and remove every host that another provider uses, so Update neither withdraws a
// host still needed nor opens one already open for another provider. It returns false if the
// provider list or any other provider's hosts cannot be read, and the lists may then be only
// partly filtered.
bool Firewall::DropOtherProvidersHosts(const std::string& provider, std::vector<std::string>& add,
                                       std::vector<std::string>& remove) {
  std::vector<std::string> ids;
  int rc = Config::ListProviderIds(ids);
  if (rc != Config::kStoreOk) {
    Log_Level(2, "Failed to list providers %d\n", rc);
    Log_Level(2, "Update firewall failed to check providers\n");
    return false;
  }
  for (const auto& id : ids) {
    // Once both lists are empty, no further provider can change the outcome, so the store reads
    // stop early.
    if (add.empty() && remove.empty()) break;
    // The updated provider's own hosts are the ones being changed, so they must not cancel the
    // change.
    if (id == provider) continue;
    std::vector<std::string> hosts;
    rc = Config::GetAllProviderHosts(id, hosts);
    if (rc != Config::kStoreOk) {
      Log_Level(2, "Check providers ips failed to get provider %s %d\n",
                Groundwork::LogText(id).c_str(), rc);
      Log_Level(2, "Update firewall failed to check providers\n");
      return false;
    }
    for (const auto& host : hosts) {
      Erase(add, host);
      Erase(remove, host);
    }
  }
  return true;
}

bool Firewall::Update(const std::string& provider, bool checkOthers, std::vector<std::string> add,
                      std::vector<std::string> remove) {
  // With nothing to change, Update succeeds without reading the store.
  if (add.empty() && remove.empty()) return true;
  if (checkOthers) {
    // A host both added and removed stays as it is.
    std::vector<std::string> both;
    for (const auto& host : add) {
      if (Contains(remove, host)) both.push_back(host);
    }
    // Example: add {a,b} and remove {b,c} become add {a} and remove {c}.
    for (const auto& host : both) {
      Erase(add, host);
      Erase(remove, host);
    }
    if (add.empty() && remove.empty()) return true;
    // A store read failure aborts here, before any firewall change is made.
    if (!DropOtherProvidersHosts(provider, add, remove)) return false;
  }

  // Adds run first. If the i-th add fails, the i adds before it are withdrawn, and no removal has
  // happened yet.
  for (size_t i = 0; i < add.size(); ++i) {
    Log_Level(3, "Adding host %s to firewall\n", add[i].c_str());
    if (AddHost(add[i])) continue;
    Log_Level(2, "Failed to add host %s to firewall\n", add[i].c_str());
    for (size_t j = 0; j < i; ++j) {
      if (!RemoveHost(add[j]))
        Log_Level(2, "Failed to remove host %s from firewall\n", add[j].c_str());
    }
    return false;
  }
  // If a removal fails, every add, all of which succeeded, is withdrawn and the earlier removals
  // are allowed again. Example: add {a} and remove {b,c}, where c fails: a is withdrawn and b is
  // allowed again.
  for (size_t i = 0; i < remove.size(); ++i) {
    Log_Level(3, "Removing host %s from firewall\n", remove[i].c_str());
    if (RemoveHost(remove[i])) continue;
    Log_Level(2, "Failed to remove host %s from firewall\n", remove[i].c_str());
    for (const auto& host : add) {
      if (!RemoveHost(host)) Log_Level(2, "Failed to remove host %s from firewall\n", host.c_str());
    }
    for (size_t j = 0; j < i; ++j) {
      if (!AddHost(remove[j]))
        Log_Level(2, "Failed to add host %s to firewall\n", remove[j].c_str());
    }
    return false;
  }
  return true;
}

}  // namespace Zyrd::State

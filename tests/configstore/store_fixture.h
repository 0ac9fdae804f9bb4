// Helpers for tests of the store: a database in a scratch directory and a
// provider tree like the configuration layer writes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/configstore/export_codec.h"
#include "platform/configstore/sqlite_store.h"
#include "tests/support/temp_dir.h"

namespace ZyrdTest {

using namespace OrnaConfigStore;

// One provider instance under the providers key.
inline ConfigStoreObjectId ProviderId(const std::string& name) {
  return ConfigStoreObjectId("providers", "kms", "orna", name);
}

// No instance is given, so the filter matches every provider instance and nothing under other
// keys.
inline FilterSpecObject ProvidersFilter() {
  return FilterSpecObject(ConfigStoreObjectId("providers", "kms", "orna"));
}

// A provider with a key server, a proxy and two servers, in that order.
inline ConfigStoreObjectPtr SampleProvider(const std::string& name, long generation = 1) {
  // The generation goes into master_key_id, the time-out and every port, so two samples with the
  // same name differ only where the generation appears. The servers zeta and alpha are added in
  // that order.
  auto p = std::make_shared<ConfigStoreObject>(ProviderId(name));
  p->SetValue("master_key_id", "mk-" + name + "-" + std::to_string(generation));
  auto ks = p->CreateSubObject(SubObjectId("key_server"));
  ks->SetValue("type", std::string("KMIP"));
  ks->SetValue("connection_timeout", generation);
  ks->SetValue("server_cert", std::vector<std::string>{"cert-a", "cert-b"});
  auto proxy = ks->CreateSubObject(SubObjectId("proxy_server"));
  proxy->SetValue("hostname", std::string("proxy.example"));
  proxy->SetValue("port", generation);
  auto kmip = ks->CreateSubObject(SubObjectId("kmip_server"));
  kmip->SetValue("username", std::string("user"));
  for (const char* server : {"zeta", "alpha"}) {
    auto s = kmip->CreateSubObject(SubObjectId("servers", server));
    s->SetValue("name", std::string(server));
    s->SetValue("hostname", std::string(server) + ".example");
    s->SetValue("port", generation);
  }
  return p;
}

class StoreTest : public ::testing::Test {
 protected:
  // The database sits two directories below the scratch directory; store_test expects lib/zyrd to
  // exist after Open, with mode 0700.
  std::string DbPath() const { return dir_ / "lib/zyrd/configstore.db"; }
  SqliteConfigStore& Store() {
    // The store is opened on first use, so a test can reset store_ and the next Store() call opens
    // a fresh connection.
    if (!store_) store_ = SqliteConfigStore::Open(DbPath());
    return *store_;
  }
  std::string ExportProviders() { return Store().Export({ProvidersFilter()}); }

  TempDir dir_;
  std::shared_ptr<SqliteConfigStore> store_;
};

}  // namespace ZyrdTest

/*
 * Tests SqliteConfigStore directly, using the StoreTest fixture's lazily opened database. The
 * tests cover when writes, updates and deletes reach the store, and the order in which a filter
 * returns instances. Others check the durability settings and file modes on disk, and that two
 * connections writing at once both succeed. The last test checks that Open refuses paths that are
 * not a database, including a symlink, without touching the link's target.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "tests/configstore/store_fixture.h"

namespace {

using namespace ZyrdTest;

SubObjectId Sub(const char* name) { return SubObjectId(name); }

TEST_F(StoreTest, ObjectsReachTheStoreWholeAndOnlyWhenWrittenOrUpdated) {
  auto p = SampleProvider("p1");
  // Updating an object that is not stored throws, and any write option other than 0 is refused.
  EXPECT_THROW(Store().UpdateObject(p, 0), ConfigStoreException);  // not stored yet
  EXPECT_THROW(Store().WriteObject(p, 1), ConfigStoreException);   // unknown option
  EXPECT_EQ(Store().GetObject(ProviderId("p1")), nullptr);
  Store().WriteObject(p, 0);
  // Comparing the encodings shows the stored object matches in full, sub-objects included.
  EXPECT_EQ(Codec::EncodeObject(*Store().GetObject(ProviderId("p1"))), Codec::EncodeObject(*p));

  auto kmip = p->GetSubObject(Sub("key_server"))->GetSubObject(Sub("kmip_server"));
  kmip->SetValue("credential", std::string("secret"));
  std::string credential;
  auto stored = [&] {
    return Store()
        .GetObject(ProviderId("p1"))
        ->GetSubObject(Sub("key_server"))
        ->GetSubObject(Sub("kmip_server"));
  };
  // Changing the in-memory object does not affect the stored copy until UpdateObject is called.
  EXPECT_FALSE(stored()->GetValue("credential", &credential));
  Store().UpdateObject(p, 0);
  EXPECT_TRUE(stored()->GetValue("credential", &credential));
  EXPECT_EQ(credential, "secret");

  EXPECT_TRUE(Store().DeleteObject(ProviderId("p1")));
  // DeleteObject reports true only when there was something to delete.
  EXPECT_FALSE(Store().DeleteObject(ProviderId("p1")));
  EXPECT_THROW(Store().UpdateObject(p, 0), ConfigStoreException);  // deleted meanwhile
  EXPECT_EQ(Store().GetObject(ProviderId("p1")), nullptr);
}

TEST_F(StoreTest, FilterGivesEveryInstanceOfTheKeyInInstanceOrder) {
  for (const char* name : {"p2", "p10", "p1"}) Store().WriteObject(SampleProvider(name), 0);
  Store().WriteObject(std::make_shared<ConfigStoreObject>(
                          ConfigStoreObjectId("certificate", "attestation", "orna")),
                      0);
  std::vector<std::string> instances;
  for (const auto& o : Store().GetObjectsByFilter(ProvidersFilter())) {
    instances.push_back(o->GetConfigStoreObjectId().GetInstanceId());
  }
  // Instances come back in string order, so "p10" sorts before "p2"; the certificate object is
  // left out.
  EXPECT_EQ(instances, (std::vector<std::string>{"p1", "p10", "p2"}));
  // An empty instance returns every desired provider instance, while GetObject with an empty
  // instance throws.
  EXPECT_EQ(Store().GetDesiredUserConfigInstances(ProviderId(""), 0).size(), 3u);
  EXPECT_THROW(Store().GetObject(ConfigStoreObjectId("providers", "kms", "")),
               ConfigStoreException);
}

TEST_F(StoreTest, DatabaseIsPrivateDurableAndSharedBetweenConcurrentConnections) {
  // A change that returned has reached the disk; a deleted one is overwritten.
  const auto durability = Store().ReadDurability();
  EXPECT_EQ(durability.journalMode, "wal");
  EXPECT_EQ(durability.synchronous, 2);  // FULL
  EXPECT_TRUE(durability.secureDelete);
  struct stat st;
  ASSERT_EQ(stat(DbPath().c_str(), &st), 0);
  // The database file is readable by its owner only (0600), and its directory is 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ / "lib/zyrd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Two connections (as the daemon and cfgvault) write at once; the busy
  // timeout makes each wait for the other instead of failing.
  auto other = SqliteConfigStore::Open(DbPath());
  auto writer = [](SqliteConfigStore* store, const std::string& prefix) {
    for (int i = 0; i < 20; ++i) store->WriteObject(SampleProvider(prefix + std::to_string(i)), 0);
  };
  // The names do not overlap (a0 to a19 and b0 to b19), so a full run stores 40 providers.
  std::thread a(writer, store_.get(), "a");
  std::thread b(writer, other.get(), "b");
  a.join();
  b.join();
  // Both connections are closed, so the count comes from a fresh connection reading the disk.
  store_.reset();
  other.reset();
  EXPECT_EQ(Store().GetObjectsByFilter(ProvidersFilter()).size(), 40u);
}

TEST_F(StoreTest, OpeningSomethingElseFailsClearly) {
  EXPECT_THROW(SqliteConfigStore::Open(""), ConfigStoreException);
  // Open throws for an empty path, a directory and a text file.
  EXPECT_THROW(SqliteConfigStore::Open(dir_.Path()), ConfigStoreException);  // a directory
  std::ofstream(dir_ / "text.db") << "not a database, just text long enough to fill a header page";
  EXPECT_THROW(SqliteConfigStore::Open(dir_ / "text.db"), ConfigStoreException);
  // A link where the database belongs: neither followed nor its target's
  // mode changed.
  const std::string target = dir_ / "other-file";
  std::ofstream(target) << "someone else's";
  chmod(target.c_str(), 0644);
  symlink(target.c_str(), (dir_ / "linked.db").c_str());
  EXPECT_THROW(SqliteConfigStore::Open(dir_ / "linked.db"), ConfigStoreException);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // "someone else's" is 14 bytes; the unchanged size and 0644 mode show that Open neither wrote
  // through the link nor changed the target's mode.
  EXPECT_EQ(st.st_size, 14);
}

}  // namespace

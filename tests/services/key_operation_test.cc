/*
 * Tests the key operation service against fake KMS providers. generate_key and decrypt try a
 * provider's servers in order until one succeeds, logging one warning per failed server and
 * reporting the last server's error when all fail. Arguments are checked before any provider
 * lookup, and each call's outcome is counted in the key statistics. The fixture wires a
 * FakeProviders registry and a KeyStats on a fake clock into a KeyOperationImpl; Generate and
 * Decrypt run one operation through RunOp and return its MethodResult. The last test builds its
 * own impl with a hand-over function to see which operations are passed on for work on a key
 * server.
 */
#include <gtest/gtest.h>

#include "services/key_operation_impl.h"
#include "services/status_impl.h"
#include "tests/support/fake_kms.h"
#include "tests/support/fakes.h"
#include "tests/support/log_capture.h"
#include "tests/support/service_calls.h"

namespace {

using Com::Tarsel::Orna::Kms::KeyOperationSvc::DecryptResult;
using Com::Tarsel::Orna::Kms::KeyOperationSvc::EncryptResult;
using Com::Tarsel::Orna::Kms::KeyOperationSvc::GeneratedKey;
using Com::Tarsel::Orna::Kms::KeyOperationSvc::KeyOperationImpl;
using Lumo::Core::MethodResult;
using ZyrdTest::Describe;
using ZyrdTest::FakeKms;
using ZyrdTest::RunOp;
using namespace Zyrd::Kms;

class KeyOperationTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeKms> AddProvider(const std::string& name,
                                       std::vector<FakeKms::Server> servers) {
    auto kms = std::make_shared<FakeKms>(std::move(servers));
    providers_->Add(name, kms);
    return kms;
  }
  MethodResult Generate(const std::string& provider, int64_t size) {
    return RunOp<GeneratedKey>([&](auto r) { impl_.generate_key(provider, size, r); });
  }
  MethodResult Decrypt(const std::string& provider, const std::string& wrapped) {
    return RunOp<DecryptResult>([&](auto r) { impl_.decrypt(provider, wrapped, r); });
  }

  ZyrdTest::LogCapture log_;
  ZyrdTest::FakeClock clock_;
  Zyrd::Stats::KeyStats stats_{clock_};
  std::shared_ptr<ZyrdTest::FakeProviders> providers_ = std::make_shared<ZyrdTest::FakeProviders>();
  // Declared last so that providers_ and stats_ are built before the impl that refers to them.
  KeyOperationImpl impl_{providers_, stats_};
};

TEST_F(KeyOperationTest, FirstServerThatSucceedsAnswersAfterOneWarningPerFailure) {
  // s1 is scripted to time out and s2 succeeds, so only servers 0 and 1 are asked and s3 never is.
  // Both requests carry the asked-for length 32.
  auto kms = AddProvider("p1", {{"s1", KeyServerTimeout}, {"s2"}, {"s3"}});
  MethodResult r = Generate("p1", 32);
  EXPECT_EQ(Describe(r), R"(output {"wrappedKey":"wrapped-by-s2","key":"a2V5LWZyb20ts2"})");
  EXPECT_EQ(kms->asked, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(kms->keyLengths, (std::vector<uint32_t>{32, 32}));
  EXPECT_TRUE(log_.Has(
      3, "GenerateKey failed on provider p1 server s1 scripted failure, trying next server\n"));
  // Only the one failed server produces a warning.
  EXPECT_EQ(log_.Count("trying next server"), 1u);
  // Counted per call, not per server tried: 1 after the generate, 2 after the decrypt.
  EXPECT_EQ(stats_.Snapshot().successCount, 1u);

  EXPECT_EQ(Describe(Decrypt("p1", "w")), R"(output {"key":"plain-of-w"})");
  EXPECT_EQ(stats_.Snapshot().successCount, 2u);
}

TEST_F(KeyOperationTest, WhenEveryServerFailsTheLastServersErrorIsReported) {
  // Each server's scripted results are used one per call, in order: the first entries answer the
  // generate and the second entries answer the decrypt.
  auto kms = AddProvider("p1", {{"s1", KeyServerTimeout, KeyServerTimeout},
                                {"s2", MasterKeyNotFound, MetadataFailure}});
  EXPECT_EQ(Describe(Generate("p1", 32)),
            "com.tarsel.lumo.std.errors.error com.tarsel.orna.kms.master_key_not_found server=s2");
  // MetadataFailure from the last server is reported under the decrypt operation's own error name,
  // whereas MasterKeyNotFound kept its own name.
  EXPECT_EQ(Describe(Decrypt("p1", "garbage")),
            "com.tarsel.lumo.std.errors.error com.tarsel.orna.kms.keyoperationsvc.decrypt.error "
            "server=s2");
  EXPECT_TRUE(log_.Has(
      3, "Decrypt failed on provider p1 server s1 scripted failure, trying next server\n"));
  EXPECT_TRUE(log_.Has(
      3, "Decrypt failed on provider p1 server s2 scripted failure, trying next server\n"));
  // Both calls went through s1 and then s2.
  EXPECT_EQ(kms->asked, (std::vector<uint32_t>{0, 1, 0, 1}));
  // Each call that fails on every server counts once.
  EXPECT_EQ(stats_.Snapshot().failureCount, 2u);
}

TEST_F(KeyOperationTest, DeactivatedMasterKeyStillDecrypts) {
  // The generate gets MasterKeyUnusableForEncryption, while the decrypt gets the scripted Ok and
  // succeeds.
  AddProvider("p1", {{"s1", MasterKeyUnusableForEncryption, Ok}});
  EXPECT_EQ(
      Describe(Generate("p1", 16)),
      "com.tarsel.lumo.std.errors.error com.tarsel.orna.kms.master_key_unusable_for_encryption "
      "server=s1");
  EXPECT_TRUE(Decrypt("p1", "w").IsOutput());
}

// An empty provider is refused before any lookup; an unknown one is not
// found; one without servers fails without addressing a server.
TEST_F(KeyOperationTest, ProvidersThatCannotAnswer) {
  // Registered with no servers at all.
  auto kms = AddProvider("empty", {});
  const std::string invalid =
      "com.tarsel.lumo.std.errors.invalid_argument com.tarsel.orna.kms.providers.invalid_argument "
      "parameter=provider";
  const std::string notFound =
      "com.tarsel.lumo.std.errors.not_found com.tarsel.orna.kms.providers.not_found provider=nope";
  EXPECT_EQ(Describe(Generate("", 32)), invalid);
  EXPECT_EQ(Describe(Decrypt("", "w")), invalid);
  // The empty name is refused before the registry is asked.
  EXPECT_EQ(providers_->lookups, 0u);

  MethodResult r = Generate("nope", 32);
  EXPECT_EQ(Describe(r), notFound);
  EXPECT_EQ(r.error->Messages()[0].defaultMessage, "The provider 'nope' does not exist.");
  EXPECT_EQ(Describe(Decrypt("nope", "w")), notFound);

  // A provider without servers gives the operation's generic error with no server attached, and no
  // server is asked.
  EXPECT_EQ(
      Describe(Generate("empty", 32)),
      "com.tarsel.lumo.std.errors.error com.tarsel.orna.kms.keyoperationsvc.generatekey.error");
  EXPECT_EQ(Describe(Decrypt("empty", "w")),
            "com.tarsel.lumo.std.errors.error com.tarsel.orna.kms.keyoperationsvc.decrypt.error");
  EXPECT_TRUE(kms->asked.empty());
  // All six calls above count as failures, including the two refused before lookup.
  EXPECT_EQ(stats_.Snapshot().failureCount, 6u);
}

TEST_F(KeyOperationTest, KeySizeOutsideOneTo65535IsRefusedBeforeAnyServer) {
  auto kms = AddProvider("p1", {{"s1"}});
  // 0 and -1 fall below 1, and 65536 falls above 65535. 4294967296 is 2^32, which would wrap to 0
  // if cut to a uint32. All four are refused before lookup.
  for (int64_t size : {int64_t{0}, int64_t{-1}, int64_t{65536}, int64_t{4294967296}}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(Describe(Generate("p1", size)),
              "com.tarsel.lumo.std.errors.invalid_argument "
              "com.tarsel.orna.kms.providers.invalid_argument "
              "parameter=keySize");
  }
  EXPECT_EQ(providers_->lookups, 0u);
  EXPECT_TRUE(kms->asked.empty());
  EXPECT_EQ(stats_.Snapshot().failureCount, 4u);

  // Both ends of the range are accepted and reach the server unchanged.
  EXPECT_TRUE(Generate("p1", 1).IsOutput());
  EXPECT_TRUE(Generate("p1", 65535).IsOutput());
  EXPECT_EQ(kms->keyLengths, (std::vector<uint32_t>{1, 65535}));
}

TEST_F(KeyOperationTest, EncryptIsTheBareErrorAndIsNotCounted) {
  // encrypt takes no arguments and completes with the generic error, with no messages.
  MethodResult r = RunOp<EncryptResult>([&](auto res) { impl_.encrypt(res); });
  ASSERT_FALSE(r.IsOutput());
  EXPECT_EQ(r.error->Name(), "com.tarsel.lumo.std.errors.error");
  EXPECT_EQ(*r.error->Type(), Lumo::Data::ErrorType::kError);
  EXPECT_TRUE(r.error->Messages().empty());
  // Neither counter moves.
  EXPECT_EQ(stats_.Snapshot().failureCount + stats_.Snapshot().successCount, 0u);
}

TEST(StatusImplTest, AlwaysHealthyWithoutMessages) {
  Com::Tarsel::Orna::Kms::StatusSvc::StatusImpl impl;
  MethodResult r = RunOp<Com::Tarsel::Orna::Kms::StatusSvc::Info>([&](auto res) { impl.get(res); });
  EXPECT_EQ(Describe(r), R"(output {"health":"HEALTHY","details":"","messages":[]})");
}

}  // namespace

namespace {

// Operations that must reach a key server are handed over, with the
// provider's name; those answered from the cache complete on the caller's
// thread.
TEST_F(KeyOperationTest, OnlyOperationsThatNeedAServerAreHandedToTheKeyServerWork) {
  // Records each handed-over task instead of running it, so the test decides when that work runs.
  std::vector<std::pair<std::string, std::function<void()>>> handed;
  KeyOperationImpl impl(providers_, stats_, [&](const std::string& provider, auto task) {
    handed.emplace_back(provider, std::move(task));
  });
  auto kms = AddProvider("p1", {{"s1"}});
  std::vector<MethodResult> results;
  auto keep = [&](MethodResult r) { results.push_back(std::move(r)); };
  auto generate = [&] {
    impl.generate_key("p1", 16,
                      Lumo::AsyncResult<GeneratedKey>(Lumo::Core::Completion(nullptr, keep)));
  };
  auto decrypt = [&] {
    impl.decrypt("p1", "w",
                 Lumo::AsyncResult<DecryptResult>(Lumo::Core::Completion(nullptr, keep)));
  };

  // With needsServer unset the fake answers without a server, so both results arrive during the
  // calls and nothing is handed over.
  generate();
  decrypt();
  EXPECT_TRUE(handed.empty());
  EXPECT_EQ(results.size(), 2u);

  // Now both calls are handed over with the provider name, and no result arrives until the
  // recorded tasks run.
  kms->needsServer = true;
  generate();
  decrypt();
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(results.size(), 2u);
  for (auto& [provider, task] : handed) {
    EXPECT_EQ(provider, "p1");
    // Running the tasks in order completes the two calls, so the decrypt's result comes last.
    task();
  }
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(Describe(results[3]), R"(output {"key":"plain-of-w"})");
  // All four calls count as successes, whether they were answered at once or after hand-over.
  EXPECT_EQ(stats_.Snapshot().successCount, 4u);
}

}  // namespace

// Cost of one call through the assembled provider chain, from JSON-RPC body
// to serialized response, with the key server client faked: what the daemon
// adds to each key operation besides the network and the key servers.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/audit/audit.h"
#include "tests/api/token_signer.h"
#include "tests/support/api_chain.h"
#include "tests/support/fake_kms.h"

namespace {

// Audit sink that accepts and drops every record, so the timed calls still build their audit
// record but never write it anywhere.
class NullAuditSink : public Tsl::Audit::AuditSink {
 public:
  bool Write(std::string_view) override { return true; }
};

// One assembled chain shared by all four benchmarks; the attestation token is signed once here, so
// signing stays out of the timed loops, and its expiry an hour ahead outlasts a normal run.
struct Chain {
  Chain() : chain(Dependencies()) {
    attestation = ZyrdTest::TokenBuilder::Valid(time(nullptr)).Exp(time(nullptr) + 3600).Sign();
  }

  // Runs inside the member initializer, so the log threshold and the discarding audit sink are in
  // place before ApiChain is built; the single fake provider "p1" with one server "s1" is the one
  // the request bodies name.
  static Zyrd::ZyrApi::ProviderDependencies Dependencies() {
    Groundwork::SetLogThreshold(2);
    static NullAuditSink sink;
    Tsl::Audit::SetAuditSink(&sink);
    auto providers = std::make_shared<ZyrdTest::FakeProviders>();
    providers->Add(
        "p1", std::make_shared<ZyrdTest::FakeKms>(std::vector<ZyrdTest::FakeKms::Server>{{"s1"}}));
    Zyrd::ZyrApi::ProviderDependencies deps;
    deps.providers = providers;
    // Hands the chain the test vouchd public key, so tokens from TokenBuilder pass the attestation
    // filter.
    deps.readVouchdPublicKey = [](std::string& key) {
      key = ZyrdTest::VouchdKey().publicPem;
      return true;
    };
    return deps;
  }

  // Adds up the response body sizes and feeds the sum to DoNotOptimize, so the compiler cannot
  // drop the calls whose cost is being measured.
  void Run(benchmark::State& state, const std::string& token, const std::string& body) {
    size_t bytes = 0;
    for (auto _ : state) bytes += chain.Send(body, token).body.size();
    benchmark::DoNotOptimize(bytes);
  }

  ZyrdTest::ApiChain chain;
  std::string attestation;
};

// A function-local static, so the chain is built on first use by whichever benchmark runs first
// and then reused by the rest.
Chain& TheChain() {
  static Chain chain;
  return chain;
}

const std::string kGenerate =
    R"({"jsonrpc":"2.0","id":1,"method":"com.tarsel.orna.kms.key_operation.generate_key",)"
    R"("params":{"provider":"p1","keySize":32}})";

void BM_GenerateKeyWithAttestationToken(benchmark::State& state) {
  TheChain().Run(state, TheChain().attestation, kGenerate);
}
BENCHMARK(BM_GenerateKeyWithAttestationToken);

void BM_GenerateKeyWithAdminToken(benchmark::State& state) {
  TheChain().Run(state, TheChain().chain.AdminToken(), kGenerate);
}
BENCHMARK(BM_GenerateKeyWithAdminToken);

void BM_HostStatusWithAdminToken(benchmark::State& state) {
  TheChain().Run(state, TheChain().chain.AdminToken(),
                 R"({"jsonrpc":"2.0","id":1,"method":"com.tarsel.orna.kms.status.get"})");
}
BENCHMARK(BM_HostStatusWithAdminToken);

// The same call with its record appended to a real audit log (under a
// scratch root), as the daemon writes it.
void BM_HostStatusWithAdminTokenAuditedToFile(benchmark::State& state) {
  // mkdtemp replaces the XXXXXX in place; the root is set in ZYRD_ROOT before the sink is cleared
  // and the log reopened, so records go to a file under the scratch root. Afterwards the
  // discarding sink and the unset variable are restored, so later benchmarks are unaffected.
  Chain& chain = TheChain();
  std::string root = (std::filesystem::temp_directory_path() / "zyrd-bench-XXXXXX").string();
  if (mkdtemp(root.data()) == nullptr) {
    state.SkipWithError("cannot make a scratch root");
    return;
  }
  setenv("ZYRD_ROOT", root.c_str(), 1);
  Tsl::Audit::SetAuditSink(nullptr);
  Tsl::Audit::ReopenAuditLog();
  chain.Run(state, chain.chain.AdminToken(),
            R"({"jsonrpc":"2.0","id":1,"method":"com.tarsel.orna.kms.status.get"})");
  static NullAuditSink sink;
  Tsl::Audit::SetAuditSink(&sink);
  unsetenv("ZYRD_ROOT");
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}
BENCHMARK(BM_HostStatusWithAdminTokenAuditedToFile);

}  // namespace

BENCHMARK_MAIN();

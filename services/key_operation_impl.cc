/*
 * Carries out generate_key and decrypt for a provider. Each request is checked first, then its
 * provider's client is found through the lookup. The work then runs at once, or through
 * keyServerWork when the client says a key server is needed. Generate and Unwrap hand each server
 * in turn to TryServers until one answers Ok, then answer and record one Count entry. Every
 * generate_key and decrypt call, refused or served, is counted exactly once in the stats and the
 * metrics.
 */
#include "services/key_operation_impl.h"

#include "errors/error_builders.h"
#include "errors/kms_result.h"
#include "platform/metrics/series.h"
#include "platform/util/log.h"

namespace Com::Tarsel::Orna::Kms::KeyOperationSvc {
namespace {

using Zyrd::ZyrApi::Message;

constexpr std::string_view kGenerate = "generate_key";
constexpr std::string_view kDecrypt = "decrypt";

// Outcomes in the metrics: a malformed request (bad arguments, a wrapped key
// that does not read or does not authenticate) is the caller's fault, not a
// failure of the provider.
constexpr std::string_view kSuccess = "success";
constexpr std::string_view kFailure = "failure";
constexpr std::string_view kMalformed = "malformed";

// Counts one answered operation in the statistics and the metrics. A call
// refused before its provider was found counts under provider "": the name
// is the caller's and must not make series of its own.
void Count(Zyrd::Stats::KeyStats& stats, std::string_view operation, std::string_view provider,
           std::string_view outcome, uint64_t start) {
  // The stats record only success or not, while the metrics keep the three-way outcome. The
  // duration is converted from microseconds: a call started 2,500 µs before NowUs() observes
  // 0.0025 seconds.
  stats.Record(outcome == kSuccess, start);
  auto& metrics = Zyrd::Metrics::Global();
  metrics.keyOperations.With({operation, provider, outcome}).Inc();
  metrics.keyOperationSeconds.With({operation})
      .Observe(static_cast<double>(stats.NowUs() - start) / 1e6);
}

// The walk over a provider's servers shared by generate_key and decrypt.
// `attempt(index, reason)` tries one server. Returns the error to answer
// with, or null when a server succeeded.
template <typename Attempt>
::Lumo::Data::ErrorValuePtr TryServers(Zyrd::Kms::Kms& client, const std::string& provider,
                                       const char* failedLine, const char* operation,
                                       Attempt attempt) {
  uint32_t count = client.GetServerCount();
  // With no servers, the answer is the generic <operation>.error message rather than a
  // server-specific one, since there is no server to name.
  if (count == 0) {
    Log_Level(2, "Provider %s has no key servers\n", Groundwork::LogText(provider).c_str());
    return Zyrd::ZyrApi::MakeError(
        {Message("com.tarsel.orna.kms." + std::string(operation) + ".error")});
  }
  Zyrd::Kms::KmsResult last = Zyrd::Kms::Ok;
  std::string name;
  // `last` and `name` outlive the loop, so when every server fails, the error is built from the
  // last server's result and names that server. For example, with servers A then B both failing, B
  // is named.
  for (uint32_t i = 0; i < count; ++i) {
    name.clear();
    client.GetServerName(i, name);
    std::string reason;
    last = attempt(i, reason);
    // The first Ok ends the walk: later servers are not tried, and null tells the caller to answer
    // with its own result.
    if (last == Zyrd::Kms::Ok) return nullptr;
    Log_Level(3, failedLine, Groundwork::LogText(provider).c_str(),
              Groundwork::LogText(name).c_str(), Groundwork::LogText(reason, 1024).c_str());
  }
  return Zyrd::ZyrApi::MakeError(
      {Message(Zyrd::ZyrApi::KmsErrorId(last, operation), {{"server", name}})});
}

void Generate(Zyrd::Kms::Kms& client, const std::string& provider, int64_t keySize,
              const ::Lumo::AsyncResult<GeneratedKey>& result, Zyrd::Stats::KeyStats& stats,
              uint64_t start) {
  GeneratedKey key;
  key.key.emplace();
  ::Lumo::Data::ErrorValuePtr error = TryServers(
      client, provider, "GenerateKey failed on provider %s server %s %s, trying next server\n",
      "keyoperationsvc.generatekey", [&](uint32_t index, std::string& reason) {
        // Each attempt starts from an empty wrapped key and a wiped key, so output left by a
        // server that failed cannot reach the answer of the next one.
        key.wrappedKey.clear();
        key.key->Wipe();
        return client.GenerateKey(index, static_cast<uint32_t>(keySize), *key.key, key.wrappedKey,
                                  reason);
      });
  const bool ok = error == nullptr;
  if (ok) {
    result.SetResult(key);
  } else {
    result.SetError(std::move(error));
  }
  Count(stats, kGenerate, provider, ok ? kSuccess : kFailure, start);
}

void Unwrap(Zyrd::Kms::Kms& client, const std::string& provider, const std::string& wrappedKey,
            const ::Lumo::AsyncResult<DecryptResult>& result, Zyrd::Stats::KeyStats& stats,
            uint64_t start) {
  DecryptResult plain;
  bool malformed = false;
  ::Lumo::Data::ErrorValuePtr error = TryServers(
      client, provider, "Decrypt failed on provider %s server %s %s, trying next server\n",
      "keyoperationsvc.decrypt", [&](uint32_t index, std::string& reason) {
        plain.key.Wipe();
        const Zyrd::Kms::KmsResult r = client.Decrypt(index, wrappedKey, plain.key, reason);
        // This is overwritten on every attempt, so only the last server's result decides. If A
        // reports CryptoFailure and B then fails in another way, the call counts as failure, not
        // malformed.
        malformed = r == Zyrd::Kms::MetadataFailure || r == Zyrd::Kms::CryptoFailure;
        return r;
      });
  const bool ok = error == nullptr;
  if (ok) {
    result.SetResult(plain);
  } else {
    result.SetError(std::move(error));
  }
  Count(stats, kDecrypt, provider, ok ? kSuccess : (malformed ? kMalformed : kFailure), start);
}

}  // namespace

KeyOperationImpl::KeyOperationImpl(std::shared_ptr<Zyrd::State::ProviderLookup> providers,
                                   Zyrd::Stats::KeyStats& stats,
                                   Zyrd::State::KeyServerWork keyServerWork)
    : providers_(std::move(providers)), stats_(stats), keyServerWork_(std::move(keyServerWork)) {}

void KeyOperationImpl::generate_key(const std::string& provider, int64_t keySize,
                                    ::Lumo::AsyncResult<GeneratedKey> result) {
  const uint64_t start = stats_.NowUs();
  // The default outcome, malformed, covers bad arguments; only the unknown-provider refusal passes
  // kFailure.
  auto fail = [&](::Lumo::Data::ErrorValuePtr error, std::string_view outcome = kMalformed) {
    result.SetError(std::move(error));
    Count(stats_, kGenerate, "", outcome, start);
  };
  if (provider.empty()) {
    Log_Level(2, "Generate key called on an empty provider\n");
    return fail(Zyrd::ZyrApi::MakeInvalidParameterError("provider"));
  }
  // The key size is the number of bytes to generate: a zero-length key is no
  // key, and a huge one would only exhaust memory.
  if (keySize < 1 || keySize > kMaxKeySize) {
    Log_Level(2, "Generate key called with an invalid key size %lld on provider %s\n",
              static_cast<long long>(keySize), Groundwork::LogText(provider).c_str());
    return fail(Zyrd::ZyrApi::MakeInvalidParameterError("keySize"));
  }
  std::shared_ptr<Zyrd::Kms::Kms> client = providers_->GetProvider(provider);
  if (client == nullptr) {
    Log_Level(2, "Provider %s does not exist\n", Groundwork::LogText(provider).c_str());
    return fail(Zyrd::ZyrApi::MakeProviderNotFoundError(provider), kFailure);
  }
  // Generation passes no wrapped key to KeyOperationNeedsServer, while decrypt passes its wrapped
  // key.
  if (!client->KeyOperationNeedsServer(nullptr)) {
    return Generate(*client, provider, keySize, result, stats_, start);
  }
  // The deferred task copies the client pointer, provider, size and result, so they stay valid
  // after this call returns. stats is captured by reference, which is why it must outlive this
  // object.
  keyServerWork_(provider, [client, provider, keySize, result, &stats = stats_, start] {
    Generate(*client, provider, keySize, result, stats, start);
  });
}

void KeyOperationImpl::encrypt(::Lumo::AsyncResult<EncryptResult> result) {
  Log_Level(2, "Encrypt is not supported.\n");
  result.SetError(Zyrd::ZyrApi::MakeError({}));
}

void KeyOperationImpl::decrypt(const std::string& provider, const std::string& wrappedKey,
                               ::Lumo::AsyncResult<DecryptResult> result) {
  const uint64_t start = stats_.NowUs();
  auto fail = [&](::Lumo::Data::ErrorValuePtr error, std::string_view outcome = kMalformed) {
    result.SetError(std::move(error));
    Count(stats_, kDecrypt, "", outcome, start);
  };
  if (provider.empty()) {
    Log_Level(2, "Decrypt called on an empty provider\n");
    return fail(Zyrd::ZyrApi::MakeInvalidParameterError("provider"));
  }
  std::shared_ptr<Zyrd::Kms::Kms> client = providers_->GetProvider(provider);
  if (client == nullptr) {
    Log_Level(2, "Provider %s does not exist\n", Groundwork::LogText(provider).c_str());
    return fail(Zyrd::ZyrApi::MakeProviderNotFoundError(provider), kFailure);
  }
  if (!client->KeyOperationNeedsServer(&wrappedKey)) {
    return Unwrap(*client, provider, wrappedKey, result, stats_, start);
  }
  // The capture rules are the same as in generate_key: the wrapped key is copied into the task,
  // not referenced.
  keyServerWork_(provider, [client, provider, wrappedKey, result, &stats = stats_, start] {
    Unwrap(*client, provider, wrappedKey, result, stats, start);
  });
}

}  // namespace Com::Tarsel::Orna::Kms::KeyOperationSvc

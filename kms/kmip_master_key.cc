// KmipKms: the master key (cache, retrieval, state checks) and the two key
// operations that use it.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>

#include "kms/kmip_kms.h"
#include "platform/kmip/qlkmipsimple.h"
#include "platform/metrics/series.h"
#include "platform/ssl/aes_gcm.h"
#include "platform/util/base64.h"
#include "platform/util/log.h"
#include "platform/zyrcommon/kmip_metadata_parser.h"

namespace Zyrd::Kms {
namespace {

using Zyr::KeyProviders::Metadata::KmipMetadataParser;

// Command templates for Perform: the `%s` receives the key id, and Perform appends the credential
// options after the template when a user name is configured.
constexpr const char* kGetKey = "Get, Object, Id=%s";
constexpr const char* kGetState = "Get, Attributes, Id=%s, Names=State";

// What a Get answer says of its key, besides the bytes.
MasterKeyAnswer ReadAnswer(const qlc_result* result) {
  // The return codes of these lookups are not checked, so a missing attribute leaves that field as
  // MasterKeyAnswer initialises it, and AcceptMasterKey then refuses the answer on a mismatch.
  MasterKeyAnswer answer;
  qlc_value_of("Object_Type", result, "d", &answer.objectType);
  qlc_value_of("Symmetric_Key/Format", result, "d", &answer.format);
  qlc_value_of("Symmetric_Key/Algorithm", result, "d", &answer.algorithm);
  qlc_value_of("Symmetric_Key/Length", result, "d", &answer.length);
  unsigned char* id = nullptr;
  int size = 0;
  // The "bs" lookup hands back a library-allocated buffer and its size. The buffer is freed only
  // when the lookup succeeded, and a negative size copies nothing.
  if (qlc_value_of("Unique_Identifier", result, "bs", &id, &size) == 0) {
    answer.uniqueIdentifier.assign(reinterpret_cast<const char*>(id), size > 0 ? size : 0);
    qlc_free(id);
  }
  return answer;
}

}  // namespace

// Maps a KMIP key state to a result and sets a reason for each listed state. Any state not listed
// returns Ok and leaves `reason` untouched. GenerateKey treats MasterKeyUnusableForEncryption as
// fatal, while Decrypt still goes on with such a key.
KmsResult CheckKeyState(int32_t state, std::string& reason) {
  switch (state) {
    case 1:
      reason = "The Key is in pre-active state and needs to be activated";
      return MasterKeyPreActive;
    case 3:
    case 4:
      reason = "The key is in deactivated or compromised state";
      return MasterKeyUnusableForEncryption;
    case 5:
    case 6:
      reason = "The key is in destroyed or destroyed compromised state";
      return MasterKeyUnusable;
    // Callers preset the state to kKeyStateUnknown before reading it, so a state that was never
    // read from a server ends here as KmipFailure.
    case kKeyStateUnknown:
      reason = "The key state is unknown";
      return KmipFailure;
    default:
      return Ok;
  }
}

// Runs the checks in a fixed order, and only the first failing check writes `reason`. On true,
// `reason` is left as it was. For example, an answer that announces 256 bits but holds 16 bytes
// fails the length check with "announces 256 bits and holds 128".
bool AcceptMasterKey(const std::string& keyId, const MasterKeyAnswer& answer, std::string& reason) {
  constexpr int kSymmetricKey = 2, kRaw = 1, kTransparentSymmetric = 7, kAes = 3;
  if (answer.objectType != kSymmetricKey) {
    reason =
        "the object is not a symmetric key (object type " + std::to_string(answer.objectType) + ")";
  } else if (answer.uniqueIdentifier != keyId) {
    reason = "the answer names another key, '" + answer.uniqueIdentifier + "'";
  } else if (answer.format != kRaw && answer.format != kTransparentSymmetric) {
    reason = "the key is in format " + std::to_string(answer.format) +
             ", not Raw or Transparent Symmetric";
  } else if (answer.algorithm != kAes) {
    reason = "the key is not an AES key (algorithm " + std::to_string(answer.algorithm) + ")";
  } else if (answer.length < 0 || static_cast<size_t>(answer.length) != answer.key.size() * 8) {
    reason = "the key announces " + std::to_string(answer.length) + " bits and holds " +
             std::to_string(answer.key.size() * 8);
  } else if (std::all_of(answer.key.begin(), answer.key.end(), [](uint8_t b) { return b == 0; })) {
    reason = "the key is all zeros";
  } else {
    return true;
  }
  return false;
}

// kSupportedKeySizes is in bits while the argument is in bytes. For example, a 32-byte key is
// looked up as 256.
bool IsSupportedKeySize(size_t bytes) {
  return std::find(std::begin(kSupportedKeySizes), std::end(kSupportedKeySizes), bytes * 8) !=
         std::end(kSupportedKeySizes);
}

// Judges a key of `length` bytes in three stages: found (non-zero length), then usable
// (CheckKeyState passes), then sizeSupported. A flag is set only when every earlier stage passed.
// The flags are reset on entry, so a reused MasterKeyFlags carries nothing over from an earlier
// call.
KmsResult CheckMasterKey(size_t length, int32_t state, MasterKeyFlags& flags, std::string& reason) {
  flags = {};
  if (length == 0) {
    reason = "Key not found";
    return MasterKeyNotFound;
  }
  flags.found = true;
  // A state failure returns before `usable` is set. A pre-active key therefore reports found but
  // not usable, with MasterKeyPreActive.
  if (KmsResult r = CheckKeyState(state, reason); r != Ok) return r;
  flags.usable = true;
  if (IsSupportedKeySize(length)) {
    flags.sizeSupported = true;
    return Ok;
  }
  // The reason states the size in bits and then lists every supported size, comma separated. For a
  // 20-byte key that is not listed, it begins "Key size 160 bits".
  reason = "Key size " + std::to_string(length * 8) + " bits is not in supported key sizes ";
  for (size_t i = 0; i < std::size(kSupportedKeySizes); ++i) {
    if (i > 0) reason += ", ";
    reason += std::to_string(kSupportedKeySizes[i]);
  }
  return MasterKeyLengthUnsupported;
}

// Reads only the State attribute of `keyId` over an open session. The library result is released
// before returning on every path after Perform succeeds.
KmsResult KmipKms::GetKeyState(qlc_session* session, const std::string& keyId, int32_t& state,
                               std::string& reason, int* cause) {
  qlc_result* result = nullptr;
  // When Perform fails, it has already set `reason` and released its result, so nothing is left to
  // free here.
  KmsResult r = Perform(session, keyId, kGetState, reason, &result, cause);
  if (r != Ok) return r;
  // If the State attribute is missing, `state` stays kKeyStateUnknown and the lookup's own error
  // code is mapped and returned.
  int value = kKeyStateUnknown;
  int m = qlc_value_of("Attributes/State", result, "d", &value);
  if (m != 0) {
    Log_Level(3, "Failed to find key state in the response %d\n", m);
    reason = qlc_explain(result);
    state = kKeyStateUnknown;
  } else {
    state = value;
  }
  qlc_release(result);
  // Returns Ok only when the State attribute was found.
  return MapKmipError(m);
}

// One read of the configured master key, and those who wait for it.
struct KmipKms::KeyRead {
  // `done` is written under readsMutex_ only after every other field is filled. A waiter that
  // observes `done` can therefore read the rest without the mutex.
  bool done = false;
  KmsResult result = Ok;
  Groundwork::SecureBytes key;
  int32_t state = kKeyStateUnknown;
  std::string reason;
};

// For the configured key, tries the cache first. A cached key with a known state is returned
// directly unless `refreshState` is set. A cached key with an unknown state, or a refresh, copies
// the cached bytes and re-reads only the state. A cache miss during a key operation shares one
// server read among concurrent callers. Every other key id is read from the server each time. Key
// operations also refuse any key size the wrapping does not take.
KmsResult KmipKms::GetMasterKey(uint32_t server, const std::string& keyId, bool refreshState,
                                Groundwork::SecureBytes& key, int32_t& state, std::string& reason,
                                int* cause) {
  const char* provider = logName_.c_str();
  // Presetting `state` means no early return can leave the caller's previous value in place.
  state = kKeyStateUnknown;
  if (!HasServer(server, reason)) return OtherFailure;
  const bool configured = keyId == info_->masterKeyId;
  if (configured) {
    // ExpireGrace takes the write lock itself, so it must run before the read guard is taken.
    ExpireGrace();
    UserLock::ReadGuard guard(*lock_);
    if (!cachedKey_.empty()) {
      key = cachedKey_;
      if (!refreshState && cachedState_ != kKeyStateUnknown) {
        state = cachedState_;
        Log_Level(6, "Provider %s using cached key and state\n", provider);
        Metrics::Global().masterKeyCacheHits.Inc();
        return Ok;
      }
      Log_Level(6, "Provider %s using cached key\n", provider);
    }
  }
  // A key operation that reads from a key server missed the cache; a status
  // refresh reads by design and is not counted.
  if (!refreshState) Metrics::Global().masterKeyCacheMisses.Inc();
  // Chooses how to read. A key operation that found no cached configured key uses the shared read.
  // Everything else uses a direct read, which fetches only the state when `key` already holds the
  // cached bytes and fetches key and state when it is empty.
  KmsResult r = configured && !refreshState && key.empty()
                    ? ReadSharedMasterKey(server, key, state, reason)
                    : ReadMasterKey(server, keyId, key, state, reason, cause);
  // A key operation cannot wrap with a key of another size; the status
  // probe judges the size itself (CheckMasterKey).
  if (r == Ok && !refreshState && !IsSupportedKeySize(key.size())) {
    MasterKeyFlags flags;
    // CheckMasterKey supplies the specific result and reason: an empty key gives
    // MasterKeyNotFound, a bad state gives that state's result, and otherwise the unsupported-size
    // reason lists the accepted sizes.
    r = CheckMasterKey(key.size(), state, flags, reason);
    if (r == Ok) r = MasterKeyLengthUnsupported;
    // The wrong-sized key is wiped, so the caller never receives bytes it cannot use.
    Groundwork::Wipe(key);
  }
  return r;
}

// The first caller for a server creates the KeyRead and performs the read. Concurrent callers for
// the same server wait on readDone_ and copy the same outcome. The slot is erased once the read is
// done, so the next cache miss starts a fresh read.
KmsResult KmipKms::ReadSharedMasterKey(uint32_t server, Groundwork::SecureBytes& key,
                                       int32_t& state, std::string& reason) {
  std::shared_ptr<KeyRead> read;
  bool reader = false;
  {
    std::lock_guard<std::mutex> guard(readsMutex_);
    // operator[] creates an empty slot for a new server index, which the null check below detects.
    std::shared_ptr<KeyRead>& slot = reads_[server];
    if (!slot) {
      slot = std::make_shared<KeyRead>();
      reader = true;
    }
    read = slot;
  }
  if (reader) {
    // The read runs outside readsMutex_. Other servers' readers and new arrivals are not blocked,
    // and waiters block only on the condition variable.
    read->result = ReadMasterKey(server, info_->masterKeyId, read->key, read->state, read->reason);
    // Kept under the rules of a status refresh: a key found, not destroyed,
    // of a size the wrapping takes.
    if (read->result == Ok && read->state != kKeyStateUnknown && !IsKeyDestroyed(read->state) &&
        IsSupportedKeySize(read->key.size())) {
      std::string ignored;
      const bool usable = CheckKeyState(read->state, ignored) == Ok;
      // The cache is filled only if it is still empty, so a key installed meanwhile by
      // UpdateStatus is kept. A state that CheckKeyState does not accept, such as pre-active,
      // leaves confirmedAtUs_ at zero, and UpdateStatus never counts such a key toward an offline
      // grace.
      UserLock::WriteGuard guard(*lock_);
      if (cachedKey_.empty()) {
        cachedKey_ = read->key;
        cachedState_ = read->state;
        confirmedAtUs_ = usable ? clock_.MonotonicUs() : 0;
      }
    }
    {
      std::lock_guard<std::mutex> guard(readsMutex_);
      // Setting `done` and erasing the slot under the same mutex that guards the waiters'
      // predicate means no waiter can miss the notification.
      read->done = true;
      reads_.erase(server);
    }
    readDone_.notify_all();
  } else {
    Log_Level(6, "Provider %s waiting for the master key read in flight\n", logName_.c_str());
    std::unique_lock<std::mutex> guard(readsMutex_);
    // Each waiter holds its own shared_ptr, so the KeyRead outlives the erased slot.
    readDone_.wait(guard, [&] { return read->done; });
  }
  // Reader and waiters copy the same result. The fields are not written again after `done` is set.
  key = read->key;
  state = read->state;
  reason = read->reason;
  return read->result;
}

// With a non-empty `key`, only the key state is read. With an empty `key`, the key is fetched,
// vetted by AcceptMasterKey, and followed by a state read over the same session. Every connected
// session is disconnected before returning, and generic KMIP failures are reported as
// MasterKeyNotFound.
KmsResult KmipKms::ReadMasterKey(uint32_t server, const std::string& keyId,
                                 Groundwork::SecureBytes& key, int32_t& state, std::string& reason,
                                 int* cause) {
  const char* provider = logName_.c_str();
  qlc_session* session = nullptr;
  KmsResult r = Connect(session, server, reason, cause);
  if (r != Ok) {
    // On a connection failure, the bytes already in `key` are zeroed in place.
    OPENSSL_cleanse(key.data(), key.size());
  } else if (!key.empty()) {
    Log_Level(6, "Provider %s getting key state from server\n", provider);
    r = GetKeyState(session, keyId, state, reason, cause);
  } else {
    Log_Level(6, "Provider %s getting key from server\n", provider);
    qlc_result* result = nullptr;
    r = Perform(session, keyId, kGetKey, reason, &result, cause);
    if (r == Ok) {
      unsigned char* bytes = nullptr;
      int length = 0;
      // The key bytes come back in a library buffer, which is cleansed and freed below on this
      // path.
      int m = qlc_value_of("Symmetric_Key/Key", result, "bs", &bytes, &length);
      if (m != 0) {
        Log_Level(3, "Failed to find key in the response %d\n", m);
        reason = qlc_explain(result);
        qlc_release(result);
        r = MapKmipError(m);
      } else {
        const size_t size = static_cast<size_t>(length > 0 ? length : 0);
        MasterKeyAnswer answer = ReadAnswer(result);
        answer.key = std::span<const uint8_t>(bytes, size);
        // `key` is filled only when the answer is accepted. An empty `key` afterwards therefore
        // means refusal, with `reason` set by AcceptMasterKey.
        if (AcceptMasterKey(keyId, answer, reason)) key.assign(bytes, bytes + size);
        OPENSSL_cleanse(bytes, size);
        qlc_free(bytes);
        qlc_release(result);
        if (key.empty()) {
          Log_Level(2, "Refused the master key %s from server %s of provider %s: %s\n",
                    Groundwork::LogText(keyId).c_str(), LogServerName(server).c_str(), provider,
                    Groundwork::LogText(reason, 1024).c_str());
          // A refused answer leaves `cause` untouched. MasterKeyReason then reports a missing
          // master key for the status probe.
          r = MasterKeyNotFound;
        } else {
          // The state is read only after the key bytes were accepted, using the session still
          // open.
          r = GetKeyState(session, keyId, state, reason, cause);
        }
      }
    }
  }
  if (session != nullptr) qlc_disconnect_key_manager(session);

  // Only communication and timeout errors keep their own results. Every other KMIP failure,
  // including a missing attribute, reaches callers as MasterKeyNotFound.
  if (r == KmipFailure) {
    Log_Level(3, "Overriding the result to NotFound for server %s of provider %s\n",
              LogServerName(server).c_str(), provider);
    r = MasterKeyNotFound;
  }
  return r;
}

// With a wrapped key, text that does not parse needs no server, and a key id other than the
// configured one always does. With no wrapped key (GenerateKey) or the configured id, a server is
// needed unless the cache holds a key with a known state. ExpireGrace runs first, so an expired
// grace counts as an empty cache.
bool KmipKms::KeyOperationNeedsServer(const std::string* wrappedKey) {
  if (wrappedKey != nullptr) {
    KmipMetadataParser parser;
    // Text that does not parse is refused without a server.
    if (!parser.Parse(*wrappedKey)) return false;
    // The parser gives the key id as raw bytes plus a size, compared here without a copy.
    std::string_view keyId(reinterpret_cast<const char*>(parser.GetKeyId()), parser.GetKeyIdSize());
    if (keyId != info_->masterKeyId) return true;  // only the configured key is cached
  }
  ExpireGrace();
  UserLock::ReadGuard guard(*lock_);
  return cachedKey_.empty() || cachedState_ == kKeyStateUnknown;
}

// Always wraps under the configured master key. A deactivated or compromised key is refused here,
// although Decrypt still accepts it.
KmsResult KmipKms::GenerateKey(uint32_t server, uint32_t keyLength,
                               Groundwork::SecureString& plainKey, std::string& wrappedKey,
                               std::string& reason) {
  if (!HasServer(server, reason)) return OtherFailure;
  const std::string& keyId = info_->masterKeyId;
  Groundwork::SecureBytes masterKey;
  int32_t state = kKeyStateUnknown;
  KmsResult r = GetMasterKey(server, keyId, false, masterKey, state, reason);
  // GetMasterKey does not judge the state of a key it read, so the state is checked here.
  if (r == Ok) r = CheckKeyState(state, reason);
  if (r != Ok) {
    Groundwork::Wipe(masterKey);
    Log_Level(2,
              "Failed to generate key. Could not fetch master key or it is not usable. Key %s, "
              "provider %s, server %s, reason %s\n",
              Groundwork::LogText(keyId).c_str(), logName_.c_str(), LogServerName(server).c_str(),
              Groundwork::LogText(reason, 1024).c_str());
    return r;
  }

  // The data key and the IV that seals it, from one draw of the generator.
  constexpr size_t kIvLength = Kestrel::Common::SslUtils::kAesGcmIvLength;
  // The widening to size_t happens before the addition, so a large uint32_t keyLength cannot wrap.
  // For example, keyLength 32 draws 32 + kIvLength bytes.
  Groundwork::SecureBytes random(size_t{keyLength} + kIvLength);
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    Groundwork::Wipe(masterKey);
    reason = "Failed to generate random bytes";
    Log_Level(2, "Generate key failed, %s\n", reason.c_str());
    return CryptoFailure;
  }
  // The first keyLength bytes become the data key, and the kIvLength bytes after them become the
  // IV.
  const std::span<const uint8_t> dataKey(random.data(), keyLength);
  const std::span<const uint8_t> freshIv(random.data() + keyLength, kIvLength);
  std::vector<uint8_t> iv, ciphertext, tag;
  // The data key is sealed with AES-GCM under the master key with empty additional data, and the
  // master key is wiped right after, whatever the outcome.
  bool sealed = Kestrel::Common::SslUtils::AesGcmEncryptWithIv(dataKey, masterKey, freshIv, {}, iv,
                                                               ciphertext, tag);
  Groundwork::Wipe(masterKey);
  if (!sealed) {
    reason = "Failed to encrypt data key";
    Log_Level(2, "Generate key failed, %s\n", reason.c_str());
    return CryptoFailure;
  }
  // The caller receives the data key in base64. `wrappedKey` carries the key id, IV, tag and
  // ciphertext that Decrypt parses back.
  plainKey = Groundwork::Base64EncodeSecret(dataKey.data(), dataKey.size());
  if (!KmipMetadataParser::Add(keyId, iv, tag, ciphertext.data(), ciphertext.size(), wrappedKey)) {
    reason = "Failed to add metadata";
    Log_Level(2, "Generate key failed, %s\n", reason.c_str());
    return MetadataFailure;
  }
  Log_Level(0, "Operation : 'GenerateKey', masterKeyId : '%s'\n", logKeyId_.c_str());
  return Ok;
}

// The master key id comes from the wrapped metadata, so a key other than the configured one is
// fetched from a server on each call.
KmsResult KmipKms::Decrypt(uint32_t server, const std::string& wrappedKey,
                           Groundwork::SecureString& plainKey, std::string& reason) {
  if (!HasServer(server, reason)) return OtherFailure;
  KmipMetadataParser parser;
  if (!parser.Parse(wrappedKey)) {
    reason = "Failed to read metadata";
    return MetadataFailure;
  }
  std::string keyId(reinterpret_cast<const char*>(parser.GetKeyId()), parser.GetKeyIdSize());
  Groundwork::SecureBytes masterKey;
  int32_t state = kKeyStateUnknown;
  KmsResult r = GetMasterKey(server, keyId, false, masterKey, state, reason);
  if (r == Ok) r = CheckKeyState(state, reason);
  const char* configuredKey = logKeyId_.c_str();
  // A deactivated or compromised master key may still unwrap existing keys. Only a warning is
  // logged, and the key stays in use.
  if (r == MasterKeyUnusableForEncryption) {
    Log_Level(3,
              "Proceeding to decrpt with a key which is deactivated or compromised. Key %s, "
              "provider %s, server %s\n",
              configuredKey, logName_.c_str(), LogServerName(server).c_str());
  } else if (r != Ok) {
    Groundwork::Wipe(masterKey);
    Log_Level(2,
              "Failed to decrypt. Could not fetch master key or it is not usable. Key %s, "
              "provider %s, server %s, reason %s\n",
              configuredKey, logName_.c_str(), LogServerName(server).c_str(),
              Groundwork::LogText(reason, 1024).c_str());
    return r;
  }

  Groundwork::SecureBytes plaintext;
  // Uses the same empty additional data as GenerateKey. A wrong key or a tampered ciphertext or
  // tag makes authentication fail, which gives CryptoFailure.
  bool opened = Kestrel::Common::SslUtils::AesGcmDecrypt(
      {parser.GetCiphertext(), parser.GetCiphertextSize()}, masterKey,
      {parser.GetIv(), parser.GetIvSize()}, {}, {parser.GetMac(), parser.GetMacSize()}, plaintext);
  Groundwork::Wipe(masterKey);
  if (!opened) {
    reason = "Failed to decrypt ciphertext";
    Log_Level(2, "Decrypt failed, %s\n", reason.c_str());
    return CryptoFailure;
  }
  plainKey = Groundwork::Base64EncodeSecret(plaintext.data(), plaintext.size());
  Log_Level(0, "Operation : 'Decrypt'\n");
  return Ok;
}

}  // namespace Zyrd::Kms

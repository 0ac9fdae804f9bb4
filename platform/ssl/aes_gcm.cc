/*
 * Seals and opens data with AES-GCM through OpenSSL's EVP interface, picking the cipher by key
 * length from two ciphers fetched once. AesGcmEncrypt draws a random IV and hands off to
 * AesGcmEncryptWithIv. Both encryption and AesGcmDecrypt check lengths first, then run the init,
 * AAD, data and final steps as one short-circuit chain. They fill their outputs only when every
 * step has returned 1.
 */
#include "platform/ssl/aes_gcm.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

#include "platform/ssl/openssl_ptr.h"

namespace Kestrel::Common::SslUtils {
namespace {

using CipherCtx = Ssl::EvpCipherCtxPtr;

// The ciphers are looked up in the provider once: a lookup on every use takes
// the method store's lock, which the HTTP workers would contend for.
const EVP_CIPHER* CipherFor(size_t keyLength) {
  // Function-local statics are initialised once, even when first called from several threads. A
  // failed fetch leaves null, which makes every call with that key length fail.
  static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  switch (keyLength) {
    case 16: return aes128;
    case 32: return aes256;
    default: return nullptr;
  }
}

// The EVP calls take lengths as int, so larger inputs are refused instead of being cut short by
// the casts below.
bool FitsInt(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

}  // namespace

bool AesGcmEncrypt(std::span<const uint8_t> plaintext, std::span<const uint8_t> key,
                   std::span<const uint8_t> aad, std::vector<uint8_t>& iv,
                   std::vector<uint8_t>& ciphertext, std::vector<uint8_t>& tag) {
  std::vector<uint8_t> freshIv(kAesGcmIvLength);
  // RAND_bytes returns 1 only when it has produced all 12 bytes; on any other result no encryption
  // runs.
  if (RAND_bytes(freshIv.data(), static_cast<int>(freshIv.size())) != 1) {
    iv.clear();
    ciphertext.clear();
    tag.clear();
    return false;
  }
  return AesGcmEncryptWithIv(plaintext, key, freshIv, aad, iv, ciphertext, tag);
}

bool AesGcmEncryptWithIv(std::span<const uint8_t> plaintext, std::span<const uint8_t> key,
                         std::span<const uint8_t> freshIv, std::span<const uint8_t> aad,
                         std::vector<uint8_t>& iv, std::vector<uint8_t>& ciphertext,
                         std::vector<uint8_t>& tag) {
  // The outputs are cleared first, so every early false leaves them empty.
  iv.clear();
  ciphertext.clear();
  tag.clear();
  const EVP_CIPHER* cipher = CipherFor(key.size());
  if (cipher == nullptr || freshIv.size() != kAesGcmIvLength || !FitsInt(plaintext.size()) ||
      !FitsInt(aad.size())) {
    return false;
  }

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  int len = 0;
  // GCM is a stream mode, so the ciphertext is exactly as long as the plaintext and the final step
  // writes no bytes. That keeps out.data() + len inside the buffer.
  std::vector<uint8_t> out(plaintext.size());
  std::vector<uint8_t> outTag(kAesGcmTagLength);
  // The cipher is set first without a key, then the IV length, then the key and IV. The AAD goes
  // through an update with a null output and is skipped when empty. The tag can only be read after
  // the final step.
  bool ok =
      EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(freshIv.size()),
                          nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), freshIv.data()) == 1 &&
      (aad.empty() ||
       EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) ==
           1) &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                        static_cast<int>(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(outTag.size()),
                          outTag.data()) == 1;
  if (!ok) return false;
  // The outputs are written only after every step has succeeded.
  iv.assign(freshIv.begin(), freshIv.end());
  ciphertext = std::move(out);
  tag = std::move(outTag);
  return true;
}

bool AesGcmDecrypt(std::span<const uint8_t> ciphertext, std::span<const uint8_t> key,
                   std::span<const uint8_t> iv, std::span<const uint8_t> aad,
                   std::span<const uint8_t> tag, Groundwork::SecureBytes& plaintext) {
  plaintext.clear();
  const EVP_CIPHER* cipher = CipherFor(key.size());
  // Only the IV and tag lengths that encryption produces are accepted: a
  // truncated tag would make forgeries cheaper.
  if (cipher == nullptr || iv.size() != kAesGcmIvLength || tag.size() != kAesGcmTagLength ||
      !FitsInt(ciphertext.size()) || !FitsInt(aad.size())) {
    return false;
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  Groundwork::SecureBytes out(ciphertext.size());
  int len = 0;
  // The tag is passed through a copy: the control call takes a non-const
  // pointer.
  std::vector<uint8_t> expectedTag(tag.begin(), tag.end());
  // A wrong key, IV or AAD, or a changed ciphertext or tag, makes the final step fail. The 12-byte
  // IV checked above is GCM's default length, so no IV-length call is made here.
  bool ok =
      EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) == 1 &&
      (aad.empty() ||
       EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) ==
           1) &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(),
                        static_cast<int>(ciphertext.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(expectedTag.size()),
                          expectedTag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) == 1;
  if (!ok) return false;  // `out` wipes itself
  plaintext = std::move(out);
  return true;
}

}  // namespace Kestrel::Common::SslUtils

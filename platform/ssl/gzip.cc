#include "platform/ssl/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace Kestrel::Common::Gzip {
namespace {

// windowBits for deflateInit2/inflateInit2: a 32 KiB window, gzip wrapper.
constexpr int kGzipWindowBits = 15 + 16;
constexpr size_t kChunk = 64 * 1024;

// zlib counts in uInt; feed it at most this much at a time.
constexpr size_t kMaxFeed = UINT_MAX;

}  // namespace

bool CompressFromString(std::string_view in, Groundwork::SecureString& out) {
  out.Wipe();
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return false;
  }
  auto& buffer = out.str();
  // deflateBound gives a size that one call is sure to fit into, so the
  // buffer (which may hold the text compressed) is allocated once.
  buffer.resize(deflateBound(&z, static_cast<uLong>(std::min(in.size(), size_t{ULONG_MAX}))));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  size_t remaining = in.size();
  size_t produced = 0;
  int rc = Z_OK;
  while (rc == Z_OK) {
    size_t feed = std::min(remaining, kMaxFeed);
    z.avail_in = static_cast<uInt>(feed);
    if (produced == buffer.size()) buffer.resize(buffer.size() + kChunk);
    z.next_out = reinterpret_cast<Bytef*>(buffer.data() + produced);
    z.avail_out = static_cast<uInt>(std::min(buffer.size() - produced, kMaxFeed));
    const size_t before = z.avail_out;
    rc = deflate(&z, feed == remaining ? Z_FINISH : Z_NO_FLUSH);
    produced += before - z.avail_out;
    remaining -= feed - z.avail_in;
  }
  deflateEnd(&z);
  if (rc != Z_STREAM_END) {
    out.Wipe();
    return false;
  }
  buffer.resize(produced);
  return true;
}

bool Decompress(std::string_view in, const Sink& sink, size_t maxSize, std::string* reason) {
  auto fail = [reason](const char* why) {
    if (reason != nullptr) *reason = why;
    return false;
  };
  if (in.empty()) return fail("no data");
  z_stream z{};
  if (inflateInit2(&z, kGzipWindowBits) != Z_OK) return fail("zlib failed");
  Groundwork::SecureBytes piece(kChunk);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  size_t remaining = in.size();
  size_t produced = 0;
  const char* failure = nullptr;
  for (;;) {
    size_t feed = std::min(remaining, kMaxFeed);
    z.avail_in = static_cast<uInt>(feed);
    z.next_out = piece.data();
    z.avail_out = static_cast<uInt>(piece.size());
    int rc = inflate(&z, Z_NO_FLUSH);
    const size_t made = piece.size() - z.avail_out;
    remaining -= feed - z.avail_in;
    produced += made;
    if (produced > maxSize) {
      failure = "the text exceeds the size limit";
      break;
    }
    if (made > 0 && !sink(std::string_view(reinterpret_cast<const char*>(piece.data()), made))) {
      failure = "stopped by its reader";
      break;
    }
    if (rc == Z_STREAM_END) {
      if (remaining == 0) break;
      // Another member follows (gzip writes one per appended file).
      if (inflateReset(&z) != Z_OK) {
        failure = "zlib failed";
        break;
      }
      continue;
    }
    if (rc == Z_BUF_ERROR && remaining == 0 && made == 0) {
      failure = "the gzip data is truncated";
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      failure = rc == Z_MEM_ERROR ? "zlib ran out of memory" : "not gzip data";
      break;
    }
  }
  inflateEnd(&z);
  return failure == nullptr || fail(failure);
}

bool DecompressToString(std::string_view in, Groundwork::SecureString& out, size_t maxSize,
                        std::string* reason) {
  out.Wipe();
  auto& text = out.str();  // a wiping string: what it outgrows is overwritten
  if (!Decompress(
          in,
          [&text](std::string_view piece) {
            text.append(piece);
            return true;
          },
          maxSize, reason)) {
    out.Wipe();
    return false;
  }
  return true;
}

}  // namespace Kestrel::Common::Gzip

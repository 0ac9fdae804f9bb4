// Runs a fuzz target's entry point on each file named on the command line
// (a directory stands for the files in it), and on every prefix of each, so
// that the everyday build keeps the targets compiling and replays their
// seeds and past crash inputs with every test run. Exploring is left to the
// libFuzzer build (scripts/run-fuzzers).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Prefixes are replayed up to this length; longer inputs are replayed whole.
constexpr size_t kMaxPrefixes = 4096;

size_t Replay(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t prefixes = std::min(bytes.size(), kMaxPrefixes);
  for (size_t n = 0; n < prefixes; ++n) {
    // A copy of exactly n bytes, so that reading past the end is an error the
    // sanitizers see.
    std::vector<uint8_t> prefix(data, data + n);
    LLVMFuzzerTestOneInput(prefix.data(), prefix.size());
  }
  LLVMFuzzerTestOneInput(data, bytes.size());
  return prefixes + 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    if (std::filesystem::is_directory(argv[i])) {
      for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    } else {
      files.emplace_back(argv[i]);
    }
  }
  std::sort(files.begin(), files.end());
  size_t runs = 0;
  for (const auto& file : files) runs += Replay(file);
  std::printf("%zu files, %zu inputs replayed\n", files.size(), runs);
  return files.empty() ? 1 : 0;
}

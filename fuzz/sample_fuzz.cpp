// libFuzzer target: one file's bytes through the sample loader. The bytes
// become a sample in memory and, through a temporary file, a loaded sample;
// both go through header and entry-point detection and the byte index, and
// the results must agree and stay inside the data.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "context/sample_loader.h"

namespace {

std::string g_file;

// Aborts (a finding for the fuzzer) when the condition does not hold.
void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "sample_fuzz: violated: %s\n", what);
  std::abort();
}

void CheckSample(RomSample& sample, size_t size) {
  Require(sample.file_size == size && sample.data.size() == size, "file_size and data match the input");
  DetectHeader(sample);
  Require(sample.payload_offset >= 0, "payload offset not negative");
  Require(static_cast<uint64_t>(sample.payload_offset) + sample.payload_size <= sample.file_size,
          "payload inside the file");
  DetectEntryPoints(sample);
  Require((sample.entry_count >= 1 && sample.entry_count <= kMaxEntryPoints) || sample.payload_size < 4,
          "entry count within the table");
  BuildBytePositionIndex(sample);
  uint64_t counted = 0;
  for (int b = 0; b < 256; ++b) {
    counted += sample.byte_counts[b];
    Require(sample.byte_positions[b].size() == sample.byte_counts[b], "index agrees with the counts");
  }
  Require(counted == sample.payload_size, "counts cover the payload");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char name[] = "/tmp/ostrix_sample_fuzz_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) std::abort();
  close(fd);
  g_file = name;
  std::atexit([] { unlink(g_file.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in_memory = SampleFromBytes(data, size, "fuzz.bin");
  Require((in_memory != nullptr) == (size > 0), "a sample exactly for non-empty bytes");

  std::FILE* out = std::fopen(g_file.c_str(), "wb");
  if (out == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, out) != size) std::abort();
  if (std::fclose(out) != 0) std::abort();
  std::string reason;
  auto loaded = LoadSampleFile(g_file, &reason);
  Require((loaded != nullptr) == (size > 0), "the file loads exactly when it is not empty");
  if (!loaded) return 0;

  CheckSample(*in_memory, size);
  CheckSample(*loaded, size);
  Require(std::memcmp(in_memory->data.data(), loaded->data.data(), size) == 0, "same bytes both ways");
  Require(std::strcmp(in_memory->format_name, loaded->format_name) == 0 &&
              in_memory->payload_offset == loaded->payload_offset && in_memory->payload_size == loaded->payload_size &&
              in_memory->entry_count == loaded->entry_count,
          "same header and entry points both ways");
  return 0;
}

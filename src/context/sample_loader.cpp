#include "context/sample_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <vector>

namespace {

const char* const kRomExtensions[] = {".nes", ".NES", ".gb",  ".gbc", ".smd", ".bin",
                                      ".rom", ".gba", ".nds", ".a26", ".sms", ".gg"};

bool HasRomExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string extension = name.substr(dot);
  for (const char* known : kRomExtensions) {
    if (extension == known) return true;
  }
  return false;
}

// Names of the regular files directly inside the directory, sorted byte-wise
// so that every run sees the samples in the same order.
bool ListRegularFiles(const std::string& directory, std::vector<std::string>& names) {
  std::error_code error;
  std::filesystem::directory_iterator it(directory, error);
  if (error) return false;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    std::error_code kind_error;
    if (!it->is_regular_file(kind_error)) continue;
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return true;
}

uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

void AppendSample(InductionContext& context, std::unique_ptr<RomSample> sample) {
  DetectHeader(*sample);
  DetectEntryPoints(*sample);
  try {
    if (context.sample_count < kIndexedSamples) BuildBytePositionIndex(*sample);
    else CountPayloadBytes(*sample);
    context.samples.push_back(std::move(sample));
  } catch (const std::bad_alloc&) {
    return;  // no memory for this sample: it is skipped
  }
  ++context.sample_count;
}

}  // namespace

std::unique_ptr<RomSample> LoadSampleFile(const std::string& path) {
  // Non-blocking open so that a named pipe cannot stall the loader; anything
  // but a regular file is refused after the open.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 1 ||
      static_cast<uint64_t>(info.st_size) > kMaxSampleFileSize) {
    close(fd);
    return nullptr;
  }
  const size_t size = static_cast<size_t>(info.st_size);
  std::unique_ptr<RomSample> sample;
  try {
    sample = std::make_unique<RomSample>();
    sample->data.resize(size);
  } catch (const std::bad_alloc&) {
    close(fd);
    return nullptr;  // skipped like an unreadable file
  }
  size_t done = 0;
  while (done < size) {
    const ssize_t got = read(fd, sample->data.data() + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  close(fd);
  if (done != size) return nullptr;
  sample->file_size = size;
  SetText(sample->path, "%s", path.c_str());
  return sample;
}

void DetectHeader(RomSample& sample) {
  const uint8_t* d = sample.data.data();
  const uint64_t size = sample.file_size;
  static const uint8_t kInes[4] = {0x4E, 0x45, 0x53, 0x1A};
  static const uint8_t kGameBoy[6] = {0xCE, 0xED, 0x66, 0x66, 0xCC, 0x0D};

  if (size < 16) {
    SetText(sample.format_name, "Unknown");
    sample.payload_offset = 0;
    sample.payload_size = size;
  } else if (size > 16 && std::memcmp(d, kInes, 4) == 0) {
    SetText(sample.format_name, "iNES");
    sample.payload_offset = 16;
    const uint64_t program_rom = static_cast<uint64_t>(d[4]) * 16384;
    sample.payload_size = (program_rom != 0 && program_rom + 16 <= size) ? program_rom : size - 16;
  } else if (size >= 336 && std::memcmp(d + 0x104, kGameBoy, 6) == 0) {
    SetText(sample.format_name, "GameBoy");
    sample.payload_offset = 336;
    sample.payload_size = size - 336;
  } else if (size >= 512 && std::memcmp(d + 0x100, "SEGA", 4) == 0) {
    // A smaller file with the signature would have no payload behind the
    // 512-byte header; it stays raw.
    SetText(sample.format_name, "SMD_Genesis");
    sample.payload_offset = 512;
    sample.payload_size = size - 512;
  } else {
    SetText(sample.format_name, "Raw");
    sample.payload_offset = 0;
    sample.payload_size = size;
  }
}

void DetectEntryPoints(RomSample& sample) {
  sample.entry_count = 0;
  const uint64_t n = sample.payload_size;
  if (n < 4) return;
  const uint8_t* p = sample.payload();

  if (n >= 6) {
    // Vector-like words at the payload's end, bounded by the payload size
    // taken as a 16-bit address.
    const uint32_t limit = static_cast<uint32_t>(n & 0xFFFF);
    const uint16_t v1 = ReadU16(p + n - 6);
    const uint16_t v2 = ReadU16(p + n - 4);
    const uint16_t v3 = ReadU16(p + n - 2);
    if (v1 != 0 && v1 < limit) sample.entry_points[sample.entry_count++] = v1;
    if (v2 != 0 && v2 < limit && v2 != v1) sample.entry_points[sample.entry_count++] = v2;
    if (v3 != 0 && v3 < limit && v3 != v1 && v3 != v2) sample.entry_points[sample.entry_count++] = v3;
    if (sample.entry_count > 0) return;
  }

  if (n >= 32) {
    for (int i = 0; i < 8; ++i) {
      const uint32_t word = ReadU32(p + 4 * i);
      if (word != 0 && word < n && word % 2 == 0) sample.entry_points[sample.entry_count++] = word;
    }
    if (sample.entry_count > 0) return;
  }

  sample.entry_points[0] = 0;
  sample.entry_count = 1;
}

bool LoadSamples(const std::string& directory, InductionContext* context) {
  if (!context) return false;
  std::vector<std::string> names;
  if (!ListRegularFiles(directory, names)) return false;

  for (const std::string& name : names) {
    if (context->sample_count >= context->sample_capacity) break;
    if (!HasRomExtension(name)) continue;
    auto sample = LoadSampleFile(directory + "/" + name);
    if (sample) AppendSample(*context, std::move(sample));
  }
  if (context->sample_count > 0) return true;

  // No file with a ROM extension loaded: take every file big enough to hold code.
  for (const std::string& name : names) {
    if (context->sample_count >= context->sample_capacity) break;
    auto sample = LoadSampleFile(directory + "/" + name);
    if (sample && sample->file_size >= 256) AppendSample(*context, std::move(sample));
  }
  return context->sample_count > 0;
}

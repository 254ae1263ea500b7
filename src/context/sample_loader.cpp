#include "context/sample_loader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <vector>

namespace {

const char* const kRomExtensions[] = {".nes", ".NES", ".gb",  ".gbc", ".smd", ".bin",
                                      ".rom", ".gba", ".nds", ".a26", ".sms", ".gg"};

// Smallest file the second pass (any extension) takes: less cannot hold a program.
constexpr uint64_t kMinFallbackFileSize = 256;

LoaderReadHook g_read_hook = nullptr;

bool HasRomExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string extension = name.substr(dot);
  for (const char* known : kRomExtensions) {
    if (extension == known) return true;
  }
  return false;
}

// One name in the input directory with what stat() says about its target.
struct DirEntry {
  std::string name;
  bool regular = false;
  bool directory = false;
  uint64_t size = 0;
  std::string problem;  // why it cannot be a sample, before reading it; empty for a regular file
};

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// Every name directly inside the directory ("." and ".." aside), sorted
// byte-wise so that every run sees the samples in the same order. Links are
// followed; a link loop or a dangling link is kept with its problem.
bool ListEntries(const std::string& directory, std::vector<DirEntry>& entries) {
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return false;
  while (const dirent* item = readdir(dir)) {
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry;
    entry.name = name;
    struct stat info {};
    const std::string path = directory + "/" + name;
    if (stat(path.c_str(), &info) != 0) {
      const int error = errno;
      if (error == ELOOP)
        entry.problem = "symbolic link loop";
      else if (error == ENOENT)
        entry.problem = "dangling symbolic link";
      else
        entry.problem = std::string("cannot inspect: ") + std::strerror(error);
    } else if (S_ISREG(info.st_mode)) {
      entry.regular = true;
      entry.size = static_cast<uint64_t>(info.st_size);
    } else {
      entry.directory = S_ISDIR(info.st_mode);
      entry.problem = std::string("not a regular file: ") + KindOf(info.st_mode);
    }
    entries.push_back(std::move(entry));
  }
  closedir(dir);
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return true;
}

std::string TooLarge(uint64_t size, uint64_t limit) {
  char text[96];
  std::snprintf(text, sizeof text, "%" PRIu64 " bytes, above the limit of %" PRIu64 " bytes", size, limit);
  return text;
}

double Mebibytes(uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// First line of a file as a number; 0 when missing or not a number ("max").
uint64_t ReadNumberFile(const char* path) {
  std::ifstream in(path);
  uint64_t value = 0;
  if (!(in >> value)) return 0;
  return value;
}

// Bytes the machine can still give this process: free physical memory from
// sysconf, raised to MemAvailable (which counts reclaimable page cache) when
// /proc tells it, and lowered to what a control-group limit leaves.
uint64_t AvailableMemory() {
  const long pages = sysconf(_SC_AVPHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  uint64_t available =
      (pages > 0 && page_size > 0) ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size) : UINT64_MAX;
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  std::string unit;
  while (meminfo >> key >> kib >> unit) {
    if (key == "MemAvailable:") {
      if (available == UINT64_MAX || kib * 1024 > available) available = kib * 1024;
      break;
    }
  }
  const uint64_t cgroup_max = ReadNumberFile("/sys/fs/cgroup/memory.max");
  if (cgroup_max > 0) {
    const uint64_t used = ReadNumberFile("/sys/fs/cgroup/memory.current");
    const uint64_t left = cgroup_max > used ? cgroup_max - used : 0;
    available = std::min(available, left);
  }
  return available;
}

// Why files were passed over, for the warnings at the end of LoadSamples.
struct SkipLog {
  std::vector<std::string> lines;
  int32_t count = 0;

  void Add(const std::string& directory, const std::string& name, const std::string& reason) {
    ++count;
    if (count <= kMaxSkipWarnings) lines.push_back("[WARNING] Skipped " + directory + "/" + name + ": " + reason);
  }

  void Print() const {
    for (const std::string& line : lines) std::fprintf(stderr, "%s\n", line.c_str());
    if (count > kMaxSkipWarnings) {
      std::fprintf(stderr, "[WARNING] %d more files skipped (%d in all)\n", count - kMaxSkipWarnings, count);
    } else if (count > 0) {
      std::fprintf(stderr, "[WARNING] %d file%s skipped\n", count, count == 1 ? "" : "s");
    }
  }
};

uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Whether the sample at the given position, with a payload of the given
// size, gets the byte-position index; index_bytes is what the indexes of the
// samples before it take, UINT64_MAX once one of them went without. Indexing
// stops at the first sample that does not fit: only leading samples have one.
bool TakesIndex(int32_t position, uint64_t payload_size, uint64_t index_bytes) {
  return index_bytes != UINT64_MAX && position < kIndexedSamples &&
         index_bytes + payload_size * sizeof(uint32_t) <= kIndexMemoryBudget;
}

// False when there was no memory for the sample's index or its slot.
// index_bytes counts the bytes of the indexes built so far.
bool AppendSample(InductionContext& context, std::unique_ptr<RomSample> sample, uint64_t& index_bytes) {
  DetectHeader(*sample);
  DetectEntryPoints(*sample);
  try {
    if (TakesIndex(context.sample_count, sample->payload_size, index_bytes)) {
      BuildBytePositionIndex(*sample);
      index_bytes += sample->payload_size * sizeof(uint32_t);
    } else {
      CountPayloadBytes(*sample);
      index_bytes = UINT64_MAX;
    }
    context.samples.push_back(std::move(sample));
  } catch (const std::bad_alloc&) {
    return false;
  }
  ++context.sample_count;
  return true;
}

// One pass over the candidates: takes the leading ones that fit the sample
// table and the memory budget, loads them and logs the ones it cannot take.
void LoadCandidates(const std::string& directory, const std::vector<const DirEntry*>& candidates,
                    InductionContext& context, const LoadLimits& limits, uint64_t min_size, SkipLog& skips,
                    uint64_t& index_bytes) {
  // Files that can be read at all, by their size before reading.
  std::vector<const DirEntry*> loadable;
  for (const DirEntry* entry : candidates) {
    if (!entry->problem.empty())
      skips.Add(directory, entry->name, entry->problem);
    else if (entry->size == 0)
      skips.Add(directory, entry->name, "empty file");
    else if (entry->size > limits.max_file_size)
      skips.Add(directory, entry->name, TooLarge(entry->size, limits.max_file_size));
    else if (entry->size < min_size)
      skips.Add(directory, entry->name, "smaller than 256 bytes");
    else
      loadable.push_back(entry);
  }

  // Room in the sample table.
  const size_t room = static_cast<size_t>(std::max(context.sample_capacity - context.sample_count, 0));
  if (loadable.size() > room) {
    std::fprintf(stderr, "[WARNING] %zu files to load, the sample table holds %d: taking the first %zu\n",
                 loadable.size(), context.sample_capacity, room);
    loadable.resize(room);
  }

  // Room in memory, summed over the files before any is read. The first file
  // is always tried; a failed allocation skips it.
  // The index is reckoned on the whole file: the header is not known yet.
  uint64_t total = 0;
  uint64_t planned_index = index_bytes;
  size_t fit = loadable.size();
  for (size_t i = 0; i < loadable.size(); ++i) {
    const bool indexed = TakesIndex(context.sample_count + static_cast<int32_t>(i), loadable[i]->size, planned_index);
    planned_index = indexed ? planned_index + loadable[i]->size * sizeof(uint32_t) : UINT64_MAX;
    total += SampleMemoryCost(loadable[i]->size, indexed);
    if (total > limits.memory_budget && i > 0 && fit == loadable.size()) fit = i;
  }
  if (fit < loadable.size()) {
    std::fprintf(stderr,
                 "[WARNING] %zu files need %.0f MiB of memory, %.0f MiB are available for samples: "
                 "taking the first %zu\n",
                 loadable.size(), Mebibytes(total), Mebibytes(limits.memory_budget), fit);
    loadable.resize(fit);
  }

  for (const DirEntry* entry : loadable) {
    std::string reason;
    auto sample = LoadSampleFile(directory + "/" + entry->name, &reason, limits.max_file_size);
    if (sample && sample->file_size < min_size) {
      sample.reset();
      reason = "smaller than 256 bytes";
    }
    if (!sample) {
      skips.Add(directory, entry->name, reason);
      continue;
    }
    if (!AppendSample(context, std::move(sample), index_bytes)) skips.Add(directory, entry->name, "out of memory");
  }
}

}  // namespace

uint64_t SampleMemoryCost(uint64_t file_size, bool indexed) {
  return sizeof(RomSample) + file_size + (indexed ? file_size * sizeof(uint32_t) : 0);
}

LoadLimits DefaultLoadLimits() {
  LoadLimits limits;
  const uint64_t available = AvailableMemory();
  // A machine with less than twice the reserve free gives the samples half of it.
  limits.memory_budget = available > 2 * kLoaderMemoryReserve ? available - kLoaderMemoryReserve : available / 2;
  return limits;
}

void SetLoaderReadHookForTesting(LoaderReadHook hook) { g_read_hook = hook; }

std::unique_ptr<RomSample> LoadSampleFile(const std::string& path) { return LoadSampleFile(path, nullptr); }

std::unique_ptr<RomSample> LoadSampleFile(const std::string& path, std::string* reason, uint64_t max_file_size) {
  std::string ignored;
  std::string& why = reason ? *reason : ignored;
  // Non-blocking open so that a named pipe cannot stall the loader; anything
  // but a regular file is refused after the open.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = errno == ELOOP ? "symbolic link loop" : std::string("cannot open: ") + std::strerror(errno);
    return nullptr;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 1 ||
      static_cast<uint64_t>(info.st_size) > max_file_size) {
    if (!S_ISREG(info.st_mode))
      why = std::string("not a regular file: ") + KindOf(info.st_mode);
    else if (info.st_size < 1)
      why = "empty file";
    else
      why = TooLarge(static_cast<uint64_t>(info.st_size), max_file_size);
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
    why = "out of memory";
    return nullptr;
  }
  if (g_read_hook) g_read_hook(path.c_str());
  size_t done = 0;
  int read_error = 0;
  while (done < size) {
    const ssize_t got = read(fd, sample->data.data() + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) read_error = errno;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  // One byte more than the size taken at the open means the file grew.
  uint8_t extra = 0;
  ssize_t more = 0;
  if (read_error == 0 && done == size) {
    do more = read(fd, &extra, 1);
    while (more < 0 && errno == EINTR);
    if (more < 0) read_error = errno;
  }
  close(fd);
  if (read_error != 0) {
    why = std::string("read error: ") + std::strerror(read_error);
    return nullptr;
  }
  if (done != size || more > 0) {
    why = "size changed while the file was read (" + std::to_string(size) + " bytes at the start, " +
          (more > 0 ? "more" : std::to_string(done)) + " bytes read)";
    return nullptr;
  }
  sample->file_size = size;
  SetText(sample->path, "%s", path.c_str());
  return sample;
}

std::unique_ptr<RomSample> SampleFromBytes(const uint8_t* data, size_t size, const std::string& path) {
  if (data == nullptr || size == 0) return nullptr;
  auto sample = std::make_unique<RomSample>();
  sample->data.assign(data, data + size);
  sample->file_size = size;
  SetText(sample->path, "%s", path.c_str());
  return sample;
}

void DetectHeader(RomSample& sample) {
  const uint8_t* d = sample.data.data();
  const uint64_t size = sample.file_size;
  static const uint8_t kInes[4] = {0x4E, 0x45, 0x53, 0x1A};
  static const uint8_t kGameBoy[6] = {0xCE, 0xED, 0x66, 0x66, 0xCC, 0x0D};
  sample.mapped_header = 0;
  sample.header_entry = -1;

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
    sample.mapped_header = 336;
    sample.header_entry = 0x100;
    sample.payload_size = size - 336;
  } else if (size >= 512 && std::memcmp(d + 0x100, "SEGA", 4) == 0) {
    // A smaller file with the signature would have no payload behind the
    // 512-byte header; it stays raw.
    SetText(sample.format_name, "SMD_Genesis");
    sample.payload_offset = 512;
    sample.mapped_header = 512;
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
  return LoadSamples(directory, context, DefaultLoadLimits());
}

bool LoadSamples(const std::string& directory, InductionContext* context, const LoadLimits& limits) {
  if (!context) return false;
  std::vector<DirEntry> entries;
  if (!ListEntries(directory, entries)) return false;
  SkipLog skips;
  uint64_t index_bytes = 0;  // UINT64_MAX once a sample went without an index

  std::vector<const DirEntry*> candidates;
  for (const DirEntry& entry : entries) {
    if (HasRomExtension(entry.name)) candidates.push_back(&entry);
  }
  LoadCandidates(directory, candidates, *context, limits, 0, skips, index_bytes);

  if (context->sample_count == 0) {
    // No file with a ROM extension loaded: take every other file big enough
    // to hold code. Subdirectories are not entered and not reported.
    candidates.clear();
    for (const DirEntry& entry : entries) {
      if (!HasRomExtension(entry.name) && !entry.directory) candidates.push_back(&entry);
    }
    LoadCandidates(directory, candidates, *context, limits, kMinFallbackFileSize, skips, index_bytes);
  }
  skips.Print();
  return context->sample_count > 0;
}

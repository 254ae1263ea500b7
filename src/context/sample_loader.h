#pragma once

// Phase 1: reads the ROM images of the input directory into samples,
// recognises their container headers and guesses entry points.

#include <cstddef>
#include <memory>
#include <string>

#include "context/context.h"

// Files larger than this are not loaded.
constexpr uint64_t kMaxSampleFileSize = 268435456;

// Room kept free beside the samples when the memory budget is taken from
// the machine's available memory.
constexpr uint64_t kLoaderMemoryReserve = 256ull << 20;

// Skipped files named one by one on standard error; the rest are only counted.
constexpr int32_t kMaxSkipWarnings = 20;

// Bounds of one LoadSamples call. The defaults are the program's; tests lower them.
struct LoadLimits {
  uint64_t max_file_size = kMaxSampleFileSize;
  // Bytes the samples may take in memory (see SampleMemoryCost).
  uint64_t memory_budget = UINT64_MAX;
};

// The program's limits: the size limit above and, as the memory budget, the
// machine's available memory less kLoaderMemoryReserve.
LoadLimits DefaultLoadLimits();

// Bytes the byte-position indexes of the loaded samples may take together.
// The index (four bytes per payload byte) speeds up the position scans; the
// leading samples (at most kIndexedSamples) are indexed while their indexes
// fit, so that a corpus of large files does not need four times its size
// again. Later samples are scanned from their payload, with the same results.
constexpr uint64_t kIndexMemoryBudget = 4ull << 20;

// Bytes a file of the given size takes once loaded as a sample: its record
// and data, plus the byte-position index (four bytes per byte) when it is indexed.
uint64_t SampleMemoryCost(uint64_t file_size, bool indexed);

// Loads the directory's files (sorted by name, subdirectories ignored) into the
// context: first every file with a known ROM extension, or, when none of
// those loads, every other file of at least 256 bytes. True when a sample was
// loaded. A candidate that cannot be taken (not a regular file, a link loop,
// unreadable, empty, too large, changing while read) gets a "[WARNING]" line
// on standard error naming it and the reason, at most kMaxSkipWarnings of
// them, then a count. When the files need more memory than the budget or
// more than context->sample_capacity samples, the leading files are taken and
// a "[WARNING]" line says how many.
bool LoadSamples(const std::string& directory, InductionContext* context);
bool LoadSamples(const std::string& directory, InductionContext* context, const LoadLimits& limits);

// The whole file as a new sample with path, data and file_size set; nothing
// for an unreadable, empty, too large or not regular file, or one whose size
// changed while it was read. The overload with a reason says why in a few words.
std::unique_ptr<RomSample> LoadSampleFile(const std::string& path);
std::unique_ptr<RomSample> LoadSampleFile(const std::string& path, std::string* reason,
                                          uint64_t max_file_size = kMaxSampleFileSize);

// A sample made from bytes in memory, as LoadSampleFile makes it from a file
// of those bytes: path, data and file_size set; nothing for no bytes.
std::unique_ptr<RomSample> SampleFromBytes(const uint8_t* data, size_t size, const std::string& path);

// Called by LoadSampleFile after it took the file's size and before it reads
// the bytes, with the file's path; lets a test change the file in between.
// Null (the default) calls nothing.
using LoaderReadHook = void (*)(const char* path);
void SetLoaderReadHookForTesting(LoaderReadHook hook);

// Sets format_name, payload_offset and payload_size from the file's header.
void DetectHeader(RomSample& sample);

// Sets entry_points and entry_count from the payload.
void DetectEntryPoints(RomSample& sample);

#pragma once

// Phase 1: reads the ROM images of the input directory into samples,
// recognises their container headers and guesses entry points.

#include <memory>
#include <string>

#include "context/context.h"

// Files larger than this are not loaded.
constexpr uint64_t kMaxSampleFileSize = 268435456;

// Loads the directory's files (sorted by name, subdirectories ignored) into the
// context: first every file with a known ROM extension, or, when none of
// those loads, every file of at least 256 bytes. True when a sample was loaded.
bool LoadSamples(const std::string& directory, InductionContext* context);

// The whole file as a new sample with path, data and file_size set; nothing
// for an unreadable, empty or too large file.
std::unique_ptr<RomSample> LoadSampleFile(const std::string& path);

// Sets format_name, payload_offset and payload_size from the file's header.
void DetectHeader(RomSample& sample);

// Sets entry_points and entry_count from the payload.
void DetectEntryPoints(RomSample& sample);

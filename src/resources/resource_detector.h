#pragma once

// Resource detection decides where the samples hold embedded pictures, sound,
// fonts, tile graphics and text: file signatures, tile-graphics density and
// runs of printable bytes in the first sample, and the tile banks of every
// iNES image. It then divides the first sample into navigation regions
// (header, code, data or text, resource, empty) for the reports.

#include <cstddef>
#include <cstdint>

#include "context/context.h"

// Text runs recorded per sample scan: a file of many short text runs would
// otherwise give one record per 33 bytes. Later runs are not recorded.
constexpr int32_t kMaxTextRunRecords = 65536;

// Replaces the resources and navigation regions of the context; always true.
bool DetectResources(InductionContext& context);

// Estimated size of a resource of res_type whose signature starts at offset
// (always positive; reads stay below length).
int64_t EstimateResourceSize(const uint8_t* data, size_t length, size_t offset, int32_t res_type);

// Number of whole 16-byte blocks holding 5 to 14 distinct byte values.
int32_t CountTileLikeBlocks(const uint8_t* data, size_t length);

// True when an MPEG audio Layer III frame header starts at offset and a second
// frame with the same header byte follows right behind it.
bool IsMp3FrameSync(const uint8_t* data, size_t length, size_t offset);

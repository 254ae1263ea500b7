#pragma once

#include <string_view>
#include <vector>

// Text of a file from src/output/assets, compiled into the engine at build
// time. Returns an empty view for an unknown name.
std::string_view EmbeddedAsset(std::string_view name);

// Names of every embedded asset file, sorted by name.
std::vector<std::string_view> EmbeddedAssetNames();

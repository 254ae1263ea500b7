#pragma once

// Reads an evidence-mode listing back into the bytes its lines stand for.

#include <cctype>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

struct ListedByte {
  uint32_t address;
  uint8_t value;
};

// Reads back every byte the listing's lines stand for: the hex column of an
// instruction, the values of a .byte row, the characters of a .text row.
inline std::vector<ListedByte> ListedBytes(const std::string& listing) {
  std::vector<ListedByte> bytes;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("    ", 0) != 0 || line.size() < 10 || !std::isxdigit(static_cast<unsigned char>(line[4]))) continue;
    size_t pos = 4;
    const uint32_t address = static_cast<uint32_t>(std::stoul(line.substr(pos), &pos, 16));
    pos += 4 + 2;
    const std::string body = line.substr(pos);
    if (const size_t text = body.find(".text   \""); text != std::string::npos) {
      const size_t close = body.find('"', text + 9);
      for (size_t k = text + 9; k < close; ++k)
        bytes.push_back({static_cast<uint32_t>(address + k - text - 9), static_cast<uint8_t>(body[k])});
    } else if (const size_t row = body.find(".byte   "); row != std::string::npos) {
      std::istringstream values(body.substr(row + 8, body.find(' ', row + 8) - row - 8));
      uint32_t k = 0;
      for (std::string value; std::getline(values, value, ',');)
        bytes.push_back({address + k++, static_cast<uint8_t>(std::stoul(value.substr(1), nullptr, 16))});
    } else {
      std::istringstream hex(body);
      uint32_t k = 0;
      for (std::string token; hex >> token && token.size() == 2 && std::isxdigit(static_cast<unsigned char>(token[0]));)
        bytes.push_back({address + k++, static_cast<uint8_t>(std::stoul(token, nullptr, 16))});
    }
  }
  return bytes;
}


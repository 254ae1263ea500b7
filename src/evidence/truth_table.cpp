/*
 * Turns JSON text into 256 slots indexed by first byte, then walks the same 256 byte values to
 * compare those slots with an opcode table. Loading wraps parsing, and parsing stops at the first
 * bad entry, so a table should be used only after a true result. Scoring collects raw counts first
 * and derives the ratios from them once the walk is over; formatting then only prints what the
 * scorecard holds.
 */
#include "evidence/truth_table.h"

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace {

using Json = nlohmann::json;

// Truth files are a few hundred kilobytes; a much larger file is not one.
constexpr std::streamoff kMaxTruthFile = 16 * 1024 * 1024;

// Indexed by the kScored class codes, so the order must follow their values: both the reading of
// "cf" texts and the printed rows rely on it.
const char* const kClassNames[kScoredClasses] = {"ret", "call", "jmp", "jcc"};

// The byte a "0x.." text names, or -1.
int32_t ParseHexByte(const std::string& text) {
  // One or two digits only, which keeps the result within 0 to 255 and fit as an index: "0x5" and
  // "0xA9" (10 * 16 + 9 = 169) pass, "0x" and "0x100" do not.
  if (text.size() < 3 || text.size() > 4 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return -1;
  int32_t v = 0;
  for (size_t i = 2; i < text.size(); ++i) {
    const char c = text[i];
    int32_t d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The type test must come first, since get throws on a value that is not a number. A fraction such
// as 2.0 is refused too.
bool ValidLength(const Json& v) { return v.is_number_integer() && v.get<int64_t>() >= 1 && v.get<int64_t>() <= 16; }

// Builds the opcode in a local and stores it only after every check has passed, so a rejected
// entry leaves its slot untouched. Entries stored before it remain in the table.
bool ReadEntry(const Json& entry, size_t index, TruthTable& table, std::string& error) {
  const std::string where = "opcodes[" + std::to_string(index) + "]";
  if (!entry.is_object()) {
    error = where + " is not an object";
    return false;
  }
  const auto hex = entry.find("hex");
  const int32_t byte = hex != entry.end() && hex->is_string() ? ParseHexByte(hex->get<std::string>()) : -1;
  if (byte < 0) {
    error = where + ": \"hex\" must be a byte written as \"0x..\"";
    return false;
  }
  const auto official = entry.find("official");
  if (official != entry.end() && !official->is_boolean()) {
    error = where + ": \"official\" must be true or false";
    return false;
  }
  TruthOpcode op;
  op.official = official != entry.end() && official->get<bool>();
  // A mnemonic of another type is passed over without an error, unlike the fields that affect the
  // score.
  if (const auto m = entry.find("mnemonic"); m != entry.end() && m->is_string()) op.mnemonic = m->get<std::string>();
  const auto length = entry.find("length");
  if (length != entry.end() && !ValidLength(*length)) {
    error = where + ": \"length\" must be a whole number from 1 to 16";
    return false;
  }
  if (length != entry.end()) op.length = length->get<int32_t>();
  if (const auto alt = entry.find("length_alt"); alt != entry.end()) {
    if (!alt->is_array()) {
      error = where + ": \"length_alt\" must be a list of lengths";
      return false;
    }
    for (const Json& l : *alt) {
      if (!ValidLength(l)) {
        error = where + ": \"length_alt\" must hold whole numbers from 1 to 16";
        return false;
      }
      op.length_alt.push_back(l.get<int32_t>());
    }
  }
  const auto cf = entry.find("cf");
  if (cf != entry.end() && !cf->is_string()) {
    error = where + ": \"cf\" must be a text";
    return false;
  }
  // "other" matches no scored class, so an entry without "cf" counts as one that transfers no
  // control.
  op.cf = cf != entry.end() ? cf->get<std::string>() : "other";
  // Zero can only mean that the length was absent, because ValidLength refuses a written 0.
  if (op.official && op.length == 0) {
    error = where + ": an official opcode needs a \"length\"";
    return false;
  }
  if (op.official && table.opcodes[static_cast<size_t>(byte)].official) {
    error = where + ": byte " + hex->get<std::string>() + " is listed as official twice";
    return false;
  }
  // An official entry replaces an unofficial one for the same byte and is never replaced by one,
  // whichever comes first in the file. Among unofficial entries the last one stays.
  if (op.official || !table.opcodes[static_cast<size_t>(byte)].official) table.opcodes[static_cast<size_t>(byte)] = op;
  return true;
}

int32_t ClassOfCategory(int32_t category) {
  switch (category) {
    case kCatReturn: return kScoredReturn;
    case kCatCall: return kScoredCall;
    case kCatJump: return kScoredJump;
    case kCatBranch: return kScoredBranch;
    default: return -1;
  }
}

// Gives -1 for every text outside kClassNames, the same code ClassOfCategory uses for no scored
// class, so the two results can be compared directly.
int32_t ClassOfTruth(const std::string& cf) {
  for (int32_t c = 0; c < kScoredClasses; ++c)
    if (cf == kClassNames[c]) return c;
  return -1;
}

// Fills the ratios from the counts. With 8 right, 2 wrong and 8 missed, precision is 0.8, recall
// 0.5 and F1 0.8 / 1.3, about 0.615. A class that neither side contains scores 1.0 throughout; one
// that is present but never predicted gets 0.0.
void Finish(ClassScore& s) {
  const int32_t predicted = s.true_positives + s.false_positives;
  const int32_t actual = s.true_positives + s.false_negatives;
  s.precision = predicted == 0 ? (actual == 0 ? 1.0 : 0.0) : static_cast<double>(s.true_positives) / predicted;
  s.recall = actual == 0 ? 1.0 : static_cast<double>(s.true_positives) / actual;
  s.f1 = s.precision + s.recall == 0.0 ? 0.0 : 2.0 * s.precision * s.recall / (s.precision + s.recall);
}

}  // namespace

// The try block spans the whole function, so exceptions from the JSON library also end as an error
// text. The table is cleared first, which drops its earlier content even when parsing fails.
bool ParseTruthTable(const std::string& text, TruthTable& table, std::string& error) try {
  table = TruthTable();
  // The last argument turns off exceptions for syntax errors; they come back as a discarded value
  // instead.
  const Json root = Json::parse(text, nullptr, false);
  if (root.is_discarded()) {
    error = "not valid JSON";
    return false;
  }
  if (!root.is_object()) {
    error = "the top level is not an object";
    return false;
  }
  if (const auto isa = root.find("isa"); isa != root.end() && isa->is_string()) table.isa = isa->get<std::string>();
  if (const auto cpu = root.find("cpu"); cpu != root.end() && cpu->is_string()) table.cpu = cpu->get<std::string>();
  const auto opcodes = root.find("opcodes");
  if (opcodes == root.end() || !opcodes->is_array()) {
    error = "no \"opcodes\" list";
    return false;
  }
  for (size_t i = 0; i < opcodes->size(); ++i)
    if (!ReadEntry((*opcodes)[i], i, table, error)) return false;
  return true;
} catch (const std::exception& e) {
  error = e.what();
  return false;
}

bool LoadTruthTable(const std::string& path, TruthTable& table, std::string& error) {
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      error = "cannot read truth table " + path;
      return false;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // A failed seek or tell gives -1. Checking the size here keeps an oversized file from being
    // read into memory.
    if (size < 0 || size > kMaxTruthFile) {
      error = "truth table " + path + " is not a readable file of at most 16 MiB";
      return false;
    }
    in.seekg(0, std::ios::beg);
    std::ostringstream text;
    // An empty file arrives at the parser as empty text and is reported as invalid JSON.
    text << in.rdbuf();
    std::string reason;
    if (!ParseTruthTable(text.str(), table, reason)) {
      error = "truth table " + path + ": " + reason;
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    error = "truth table " + path + ": " + e.what();
    return false;
  }
}

Scorecard ScoreOpcodeTable(const OpcodeTable& table, const TruthTable& truth) {
  Scorecard card;
  std::array<bool, 256> listed{};
  for (const OpcodeInfo& info : table)
    if (info.opcode_byte_count >= 1) listed[info.opcode_bytes[0]] = true;
  for (int b = 0; b < 256; ++b) {
    const TruthOpcode& t = truth.opcodes[static_cast<size_t>(b)];
    // An entry the truth lists as unofficial is treated like an absent one: finding its byte in
    // the table counts as wrong.
    const bool documented = t.official;
    // Entries that share a first byte count once, through the one ForByte returns.
    const OpcodeInfo* info = listed[static_cast<size_t>(b)] ? table.ForByte(static_cast<uint8_t>(b)) : nullptr;
    if (info && documented) ++card.opcode_set.true_positives;
    if (info && !documented) {
      ++card.opcode_set.false_positives;
      card.wrong.push_back(static_cast<uint8_t>(b));
    }
    if (!info && documented) {
      ++card.opcode_set.false_negatives;
      card.missed.push_back(static_cast<uint8_t>(b));
    }
    if (info && documented) {
      ++card.length_scored;
      // With length 2 and length_alt [3], a table length of 2 or 3 is right and 4 is wrong.
      bool right = info->length == t.length;
      for (int32_t l : t.length_alt) right |= info->length == l;
      if (right) ++card.length_right;
      else card.wrong_length.push_back(static_cast<uint8_t>(b));
    }
    // A byte absent from one side gets -1 there, so a documented call the table lacks still costs
    // the call class recall, and a jump claimed for an undocumented byte costs the jump class
    // precision.
    const int32_t predicted = info ? ClassOfCategory(info->category) : -1;
    const int32_t actual = documented ? ClassOfTruth(t.cf) : -1;
    if (info && documented && predicted != actual) card.wrong_class.push_back(static_cast<uint8_t>(b));
    // A return taken for a call counts twice: as a false positive for call and a false negative
    // for return.
    for (int32_t c = 0; c < kScoredClasses; ++c) {
      if (predicted == c && actual == c) ++card.classes[static_cast<size_t>(c)].true_positives;
      if (predicted == c && actual != c) ++card.classes[static_cast<size_t>(c)].false_positives;
      if (predicted != c && actual == c) ++card.classes[static_cast<size_t>(c)].false_negatives;
    }
  }
  Finish(card.opcode_set);
  // With no byte in common there is nothing to judge, and the accuracy is 0.0, not the 1.0 Finish
  // gives an empty class.
  card.length_accuracy =
      card.length_scored == 0 ? 0.0 : static_cast<double>(card.length_right) / static_cast<double>(card.length_scored);
  double sum = 0.0;
  for (ClassScore& c : card.classes) {
    Finish(c);
    sum += c.f1;
  }
  // Each class weighs the same however few opcodes it has.
  card.flow_mean_f1 = sum / static_cast<double>(card.classes.size());
  return card;
}

std::string FormatScorecard(const Scorecard& card) {
  std::string out;
  char line[256];
  // Every value brings its own leading space, so 0A and FF give " 0A FF"; an empty list shows as "
  // -".
  const auto bytes = [](const std::vector<uint8_t>& list) {
    std::string s;
    char hex[8];
    for (uint8_t b : list) {
      std::snprintf(hex, sizeof hex, " %02X", b);
      s += hex;
    }
    return s.empty() ? std::string(" -") : s;
  };
  std::snprintf(line, sizeof line, "opcode set  P %.3f  R %.3f  F1 %.3f  (%d right, %d wrong, %d missed)\n",
                card.opcode_set.precision, card.opcode_set.recall, card.opcode_set.f1, card.opcode_set.true_positives,
                card.opcode_set.false_positives, card.opcode_set.false_negatives);
  out += line;
  std::snprintf(line, sizeof line, "length      %.3f  (%d of %d)\n", card.length_accuracy, card.length_right,
                card.length_scored);
  out += line;
  for (int32_t c = 0; c < kScoredClasses; ++c) {
    const ClassScore& s = card.classes[static_cast<size_t>(c)];
    std::snprintf(line, sizeof line, "%-4s        P %.3f  R %.3f  F1 %.3f  (%d/%d/%d)\n", kClassNames[c], s.precision,
                  s.recall, s.f1, s.true_positives, s.false_positives, s.false_negatives);
    out += line;
  }
  std::snprintf(line, sizeof line, "control flow mean F1 %.3f\n", card.flow_mean_f1);
  out += line;
  out += "wrong:" + bytes(card.wrong) + "\nmissed:" + bytes(card.missed) + "\nwrong length:" + bytes(card.wrong_length) +
         "\nwrong class:" + bytes(card.wrong_class) + "\n";
  return out;
}

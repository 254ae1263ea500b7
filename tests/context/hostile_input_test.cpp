// The sample loader on directories a reverse engineer might point it at:
// entries that are not regular files, unreadable, empty, too large or
// changing while read, more files than the sample table or the memory budget
// holds, and the fixture files kept from fuzzing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "context/sample_loader.h"

namespace fs = std::filesystem;

namespace {

void WriteBytes(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A small code-like image; seed makes the files differ.
std::string Rom(size_t size, int seed = 0) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + seed) % 251);
  return bytes;
}

std::string FileName(const char* path) { return fs::path(path).filename().string(); }

class HostileInput : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ostrix_hostile_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    SetLoaderReadHookForTesting(nullptr);
    fs::remove_all(dir_);
  }

  // Loads the directory and keeps the loaded names and the warning lines.
  bool Load(const LoadLimits& limits = LoadLimits{}, int32_t capacity = kSampleCapacity) {
    auto context = CreateInductionContext();
    context->sample_capacity = capacity;
    testing::internal::CaptureStderr();
    const bool loaded = LoadSamples(dir_.string(), context.get(), limits);
    std::istringstream err(testing::internal::GetCapturedStderr());
    warnings_.clear();
    for (std::string line; std::getline(err, line);) warnings_.push_back(line);
    names_.clear();
    for (int32_t i = 0; i < context->sample_count; ++i) names_.push_back(FileName(context->samples[i]->path));
    return loaded;
  }

  std::string Skipped(const std::string& name, const std::string& reason) const {
    return "[WARNING] Skipped " + dir_.string() + "/" + name + ": " + reason;
  }

  fs::path dir_;
  std::vector<std::string> names_;
  std::vector<std::string> warnings_;
};

// Every kind of entry that cannot be a sample, beside two good files: each
// gets one warning line with its reason, in name order, then the count.
TEST_F(HostileInput, SkippedEntriesAreNamedWithTheirReason) {
  WriteBytes(dir_ / "a_good.nes", Rom(600));
  WriteBytes(dir_ / "z_good.bin", Rom(700, 3));
  fs::create_directory(dir_ / "b_dir.nes");
  ASSERT_EQ(mkfifo((dir_ / "c_pipe.nes").c_str(), 0644), 0);
  fs::create_symlink("d_loop.gb", dir_ / "d_loop.gb");
  fs::create_symlink("nowhere", dir_ / "e_dangling.rom");
  WriteBytes(dir_ / "f_empty.bin", "");
  {
    // Sparse: one byte above the limit takes no space.
    std::ofstream huge(dir_ / "g_huge.bin", std::ios::binary);
    huge.seekp(static_cast<std::streamoff>(kMaxSampleFileSize));
    huge.put('x');
  }
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir_ / "h_sock.gg").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  WriteBytes(dir_ / "readme.txt", "not a candidate while ROM files load");

  ASSERT_TRUE(Load());
  EXPECT_EQ(names_, (std::vector<std::string>{"a_good.nes", "z_good.bin"}));
  EXPECT_EQ(warnings_, (std::vector<std::string>{
                           Skipped("b_dir.nes", "not a regular file: a directory"),
                           Skipped("c_pipe.nes", "not a regular file: a named pipe"),
                           Skipped("d_loop.gb", "symbolic link loop"),
                           Skipped("e_dangling.rom", "dangling symbolic link"),
                           Skipped("f_empty.bin", "empty file"),
                           Skipped("g_huge.bin", "268435457 bytes, above the limit of 268435456 bytes"),
                           Skipped("h_sock.gg", "not a regular file: a socket"),
                           "[WARNING] 7 files skipped",
                       }));
  close(sock);
}

// A regular file that even root cannot read: a write-only sysfs attribute,
// reached through a link with a ROM extension.
TEST_F(HostileInput, UnreadableFileIsSkipped) {
  const char* const attributes[] = {"/sys/bus/cpu/drivers/processor/bind", "/sys/bus/platform/drivers_probe",
                                    "/sys/kernel/uevent_helper"};
  std::string target;
  for (const char* attribute : attributes) {
    const int fd = open(attribute, O_RDONLY);
    if (fd >= 0) {
      close(fd);
      continue;
    }
    if (errno == EACCES) {
      target = attribute;
      break;
    }
  }
  if (target.empty()) GTEST_SKIP() << "no sysfs file that refuses reading";
  fs::create_symlink(target, dir_ / "locked.nes");
  WriteBytes(dir_ / "open.nes", Rom(400));
  ASSERT_TRUE(Load());
  EXPECT_EQ(names_, std::vector<std::string>{"open.nes"});
  EXPECT_EQ(warnings_, (std::vector<std::string>{Skipped("locked.nes", "cannot open: Permission denied"),
                                                 "[WARNING] 1 file skipped"}));
}

// The file changes between the size taken at the open and the read.
std::string g_changed_file;
void Shrink(const char* path) {
  if (FileName(path) == g_changed_file) fs::resize_file(path, 100);
}
void Grow(const char* path) {
  if (FileName(path) == g_changed_file) std::ofstream(path, std::ios::binary | std::ios::app) << "more";
}

TEST_F(HostileInput, FileChangingSizeWhileReadIsSkipped) {
  struct Case {
    LoaderReadHook hook;
    const char* reason;
  } cases[] = {
      {Shrink, "size changed while the file was read (1000 bytes at the start, 100 bytes read)"},
      {Grow, "size changed while the file was read (1000 bytes at the start, more bytes read)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    WriteBytes(dir_ / "moving.nes", Rom(1000));
    WriteBytes(dir_ / "steady.nes", Rom(1000, 1));
    g_changed_file = "moving.nes";
    SetLoaderReadHookForTesting(c.hook);
    ASSERT_TRUE(Load());
    EXPECT_EQ(names_, std::vector<std::string>{"steady.nes"});
    EXPECT_EQ(warnings_, (std::vector<std::string>{Skipped("moving.nes", c.reason), "[WARNING] 1 file skipped"}));
  }
}

// Twenty named warnings at most, then how many more; the files that load
// still load.
TEST_F(HostileInput, SkipWarningsStopAtTwentyThenCount) {
  for (int i = 0; i < 25; ++i) WriteBytes(dir_ / ("empty" + std::to_string(100 + i) + ".nes"), "");
  WriteBytes(dir_ / "good.nes", Rom(300));
  ASSERT_TRUE(Load());
  EXPECT_EQ(names_, std::vector<std::string>{"good.nes"});
  ASSERT_EQ(warnings_.size(), 21u);
  EXPECT_EQ(warnings_[0], Skipped("empty100.nes", "empty file"));
  EXPECT_EQ(warnings_[19], Skipped("empty119.nes", "empty file"));
  EXPECT_EQ(warnings_[20], "[WARNING] 5 more files skipped (25 in all)");
}

// Without loadable ROM files every other file is a candidate: small ones are
// named, subdirectories are not.
TEST_F(HostileInput, SecondPassNamesFilesTooSmallForCode) {
  WriteBytes(dir_ / "broken.nes", "");
  WriteBytes(dir_ / "notes.txt", "short");
  WriteBytes(dir_ / "dump.raw", Rom(256));
  fs::create_directory(dir_ / "sources");
  ASSERT_TRUE(Load());
  EXPECT_EQ(names_, std::vector<std::string>{"dump.raw"});
  EXPECT_EQ(warnings_,
            (std::vector<std::string>{Skipped("broken.nes", "empty file"),
                                      Skipped("notes.txt", "smaller than 256 bytes"), "[WARNING] 2 files skipped"}));
}

// More files than the sample table or the memory budget holds: the leading
// files in name order are taken and one warning says how many.
TEST_F(HostileInput, SampleTableAndMemoryBudgetTakeTheLeadingFiles) {
  for (int i = 0; i < 5; ++i) WriteBytes(dir_ / ("f" + std::to_string(i) + ".bin"), Rom(1000, i));
  const uint64_t indexed_cost = SampleMemoryCost(1000, true);
  struct Case {
    int32_t capacity;
    uint64_t budget;
    std::vector<std::string> names;
    std::string warning;
  } cases[] = {
      {3,
       UINT64_MAX,
       {"f0.bin", "f1.bin", "f2.bin"},
       "[WARNING] 5 files to load, the sample table holds 3: taking the first 3"},
      {kSampleCapacity,
       2 * indexed_cost + 1,
       {"f0.bin", "f1.bin"},
       "[WARNING] 5 files need 0 MiB of memory, 0 MiB are available for samples: taking the first 2"},
      // The first file is always tried.
      {kSampleCapacity,
       1,
       {"f0.bin"},
       "[WARNING] 5 files need 0 MiB of memory, 0 MiB are available for samples: taking the first 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    LoadLimits limits;
    limits.memory_budget = c.budget;
    ASSERT_TRUE(Load(limits, c.capacity));
    EXPECT_EQ(names_, c.names);
    EXPECT_EQ(warnings_, std::vector<std::string>{c.warning});
  }
}

// Indexes are built for the leading samples while they fit the index budget;
// from the first sample that does not fit on, none is indexed.
TEST_F(HostileInput, ByteIndexStopsAtItsMemoryBudget) {
  const size_t fits = kIndexMemoryBudget / sizeof(uint32_t) / 2;
  WriteBytes(dir_ / "a.bin", Rom(fits));
  WriteBytes(dir_ / "b.bin", Rom(fits + 1, 1));
  WriteBytes(dir_ / "c.bin", Rom(300, 2));
  auto context = CreateInductionContext();
  ASSERT_TRUE(LoadSamples(dir_.string(), context.get()));
  ASSERT_EQ(context->sample_count, 3);
  EXPECT_TRUE(context->samples[0]->positions_indexed);
  EXPECT_FALSE(context->samples[1]->positions_indexed);
  EXPECT_FALSE(context->samples[2]->positions_indexed);
  EXPECT_EQ(context->samples[2]->byte_counts[0], 1u);  // every sample gets its histogram
}

TEST(SampleFromBytes, MatchesTheLoadedFile) {
  const fs::path path = fs::temp_directory_path() / ("ostrix_from_bytes_" + std::to_string(getpid()) + ".nes");
  const std::string bytes = std::string("NES\x1A\x01", 5) + std::string(11, '\0') + Rom(500);
  WriteBytes(path, bytes);
  auto loaded = LoadSampleFile(path.string());
  auto made = SampleFromBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), path.string());
  fs::remove(path);
  ASSERT_TRUE(loaded && made);
  EXPECT_EQ(made->data, loaded->data);
  EXPECT_EQ(made->file_size, loaded->file_size);
  EXPECT_STREQ(made->path, loaded->path);
  EXPECT_EQ(SampleFromBytes(reinterpret_cast<const uint8_t*>(bytes.data()), 0, "x"), nullptr);
}

// Inputs kept from fuzzing and hostile cases (tests/context/fixtures): each
// goes through the loader as a file and from memory, and its header and entry
// points stay inside the data.
TEST(LoaderFixtures, StayInsideTheData) {
  const fs::path fixtures = fs::path(OSTRIX_SOURCE_DIR) / "tests" / "context" / "fixtures";
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(fixtures)) {
    if (entry.path().extension() == ".md") continue;
    SCOPED_TRACE(entry.path().filename().string());
    auto sample = LoadSampleFile(entry.path().string());
    ASSERT_TRUE(sample);
    DetectHeader(*sample);
    DetectEntryPoints(*sample);
    EXPECT_LE(static_cast<uint64_t>(sample->payload_offset) + sample->payload_size, sample->file_size);
    EXPECT_LE(sample->entry_count, kMaxEntryPoints);
    for (int32_t i = 0; i < sample->entry_count; ++i) {
      EXPECT_TRUE(sample->entry_points[i] == 0 || sample->entry_points[i] < sample->payload_size);
    }
    BuildBytePositionIndex(*sample);
    uint64_t counted = 0;
    for (uint64_t count : sample->byte_counts) counted += count;
    EXPECT_EQ(counted, sample->payload_size);
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

}  // namespace

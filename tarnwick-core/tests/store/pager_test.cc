/*
 * Checks a file-backed Pager and the PageCache it reads through, mostly by setting what the file
 * holds against what the cache holds. The fixture puts bytes in a file with poke, opens a Pager on
 * the same path, reads to fill the cache, then writes, truncates or pokes again. A later read then
 * tells whether bytes came from memory or from disk, and EngineTesting::cached_pages gives the
 * page numbers left in the cache, least recently used first. The PageCache tests at the end drive
 * the cache directly, without a file, to pin its eviction order and its arithmetic near
 * UINT64_MAX.
 */
#include "store/pager.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform_file.h"
#include "store/page_cache.h"
#include "test_entry_points.h"
#include "record_test_util.h"

namespace tarnwick {
namespace {

// The case tables below write 16383 for the last byte of page 0 and 20000 for an offset inside
// page 1, so they hold only while the default page size is 16384.
constexpr uint64_t kPage = Pager::kDefaultPageSize;

std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  // i * 7 alone repeats every 256 bytes, which would make all pages identical, since page sizes
  // here are multiples of 256. The i / 251 term shifts them apart: with seed 1, byte 0 is 1 and
  // byte 16384 is 66, so a page served in place of another is noticed.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return v;
}

using testing_util::io_kind;
using testing_util::io_text;

class PagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarnwick-pager-XXXXXX").string();
    // mkdtemp replaces the X characters in tmpl itself, so dir_ may be set only after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/db";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes `bytes` at `offset` through a descriptor of its own, behind any Pager's back.
  void poke(uint64_t offset, const std::vector<uint8_t>& bytes) {
    auto f = PlatformFile::open(path_, FileAccess::ReadWrite, FileCreation::CreateIfMissing);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(f->write_all_at(offset, bytes).has_value());
  }
  Pager open_pager(uint64_t page_size = kPage, uint64_t capacity = Pager::kDefaultCacheCapacity,
                   FileAccess access = FileAccess::ReadWrite) {
    auto f = PlatformFile::open(path_, access, FileCreation::CreateIfMissing);
    EXPECT_TRUE(f.has_value());
    return Pager(std::move(*f), page_size, capacity);
  }
  // The buffer starts as 0xEE so that a read which reports success but leaves bytes unfilled fails
  // the caller's comparison instead of passing as zeros.
  static std::vector<uint8_t> read(const Pager& p, uint64_t offset, size_t n) {
    std::vector<uint8_t> out(n, 0xEE);
    auto r = p.read_at(offset, out);
    EXPECT_TRUE(r.has_value()) << (r ? "" : io_text(r.error()));
    return out;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(PagerTest, ReadsAtTheEndSucceedOnlyForZeroBytes) {
  poke(0, pattern(100));
  Pager p = open_pager();
  std::vector<uint8_t> none;
  EXPECT_TRUE(p.read_at(100, none).has_value());
  std::vector<uint8_t> one(1);
  auto r = p.read_at(100, one);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(io_text(r.error()), "read past end of store");
  EXPECT_EQ(io_kind(r.error()), IoErrorKind::UnexpectedEof);
  // Bytes 95 to 99 exist, but the range ends at 105 in a file of 100, so the whole read fails
  // rather than returning the five bytes there are.
  std::vector<uint8_t> straddling(10);
  EXPECT_EQ(io_text(p.read_at(95, straddling).error()), "read past end of store");
}

TEST_F(PagerTest, ReadWhoseEndOverflowsFailsWithOverflow) {
  poke(0, pattern(10));
  Pager p = open_pager();
  std::vector<uint8_t> two(2);
  // UINT64_MAX + 2 wraps to 1, which lies inside the 10-byte file; an end check on the wrapped sum
  // would accept this range, hence the separate error.
  auto r = p.read_at(UINT64_MAX, two);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(io_text(r.error()), "overflow");
  EXPECT_EQ(io_kind(r.error()), IoErrorKind::InvalidInput);
}

TEST_F(PagerTest, ReadAcrossThreePagesIsServedFromTheCacheTheSecondTime) {
  const auto bytes = pattern(3 * kPage);
  poke(0, bytes);
  Pager p = open_pager();
  // The range runs from 16374 to 32778: ten bytes of page 0, the whole of page 1 and ten bytes of
  // page 2.
  const uint64_t off = kPage - 10;
  const size_t n = kPage + 20;  // the end of page 0, all of page 1, the start of page 2
  EXPECT_EQ(read(p, off, n), std::vector<uint8_t>(bytes.begin() + off, bytes.begin() + off + n));
  EXPECT_EQ(EngineTesting::cached_pages(p), (std::vector<uint64_t>{0, 1, 2}));

  // Changed behind the Pager's back: a cached read does not see it, which shows it was not read.
  poke(0, std::vector<uint8_t>(3 * kPage, 0));
  EXPECT_EQ(read(p, off, n), std::vector<uint8_t>(bytes.begin() + off, bytes.begin() + off + n));
}

TEST_F(PagerTest, BulkReadGoesToTheFileAndLeavesTheCacheAsItWas) {
  const uint64_t page = Pager::kMinPageSize;
  const size_t n = Pager::kDirectReadPages * page;
  const auto bytes = pattern(n + page);
  poke(0, bytes);
  Pager p = open_pager(page);
  read(p, 0, 1);  // caches page 0
  // Starting at offset 1 makes the bulk read unaligned, so it touches one page more than
  // kDirectReadPages and overlaps the cached page 0.
  EXPECT_EQ(read(p, 1, n), std::vector<uint8_t>(bytes.begin() + 1, bytes.begin() + 1 + n));
  EXPECT_EQ(EngineTesting::cached_pages(p), (std::vector<uint64_t>{0}));

  // Changed behind the Pager's back: a bulk read sees it, even over the cached page.
  poke(0, std::vector<uint8_t>(n, 0x5A));
  EXPECT_EQ(read(p, 0, n), std::vector<uint8_t>(n, 0x5A));
  // One page short of a bulk read: through the cache, whose page 0 still holds the old bytes.
  EXPECT_EQ(read(p, 0, n - page)[0], bytes[0]);
}

// A mapped range holds the file's bytes from any offset, not only from the start of a page, and
// fails as a read does past the end.
TEST_F(PagerTest, AMappedRangeHoldsTheFilesBytesAndFailsAsAReadPastTheEnd) {
  const auto bytes = pattern(3 * kPage + 7);
  poke(0, bytes);
  Pager p = open_pager();
  // The ranges are the whole file with its 7-byte last page, an unaligned one that starts 3 bytes
  // before page 1 and ends 7 bytes into page 2, and a single byte inside page 0.
  for (const auto& [offset, n] :
       {std::pair<uint64_t, size_t>{0, bytes.size()}, {kPage - 3, kPage + 10}, {5, 1}}) {
    auto mapped = p.map_range(offset, n);
    ASSERT_TRUE(mapped.has_value()) << io_text(mapped.error());
    EXPECT_TRUE(std::ranges::equal(mapped->bytes(), std::span(bytes).subspan(offset, n))) << offset;
  }
  EXPECT_EQ(io_text(p.map_range(10, bytes.size()).error()), "read past end of store");
  EXPECT_EQ(io_text(p.map_range(UINT64_MAX, 2).error()), "overflow");
}

TEST_F(PagerTest, WriteIntoTheShortLastPageIsSeenByTheNextRead) {
  const auto head = pattern(100);
  poke(0, head);
  Pager p = open_pager();
  EXPECT_EQ(read(p, 0, 100), head);  // caches page 0, zero-padded

  const auto tail = pattern(50, 9);
  ASSERT_TRUE(p.write_at(100, tail).has_value());
  // The write at 100 lands in cached page 0, whose copy has zeros from byte 100 on. Had the page
  // stayed, the read below would return those zeros in place of the tail.
  EXPECT_TRUE(EngineTesting::cached_pages(p).empty());
  auto expected = head;
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(read(p, 0, 150), expected);
}

TEST_F(PagerTest, GrowingTheFilePastAShortCachedPageReadsZerosInTheGap) {
  const auto head = pattern(100);
  poke(0, head);
  Pager p = open_pager();
  EXPECT_EQ(read(p, 0, 100), head);

  const auto far = pattern(4, 3);
  // Offset 20000 is in page 1, so page 0 stays cached although its bytes from 100 on have just
  // become part of the file. That is correct because the gap reads as zeros and the cached copy
  // was already padded with zeros.
  ASSERT_TRUE(p.write_at(20000, far).has_value());
  EXPECT_EQ(EngineTesting::cached_pages(p), (std::vector<uint64_t>{0}));  // page 1 only was written
  auto expected = head;
  expected.resize(20000, 0);
  expected.insert(expected.end(), far.begin(), far.end());
  EXPECT_EQ(read(p, 0, 20004), expected);

  ASSERT_TRUE(p.truncate(3 * kPage).has_value());  // set-length growth: zeros as well
  std::vector<uint8_t> zeros(3 * kPage - 20004, 0);
  EXPECT_EQ(read(p, 20004, zeros.size()), zeros);
}

// One write against a cache holding pages 0, 1 and 2, with the pages that must survive it in use
// order.
struct WriteInvalidationCase {
  uint64_t offset;
  size_t len;
  std::vector<uint64_t> still_cached;
};

TEST_F(PagerTest, WritesDropExactlyThePagesTheyTouch) {
  // An empty write drops nothing. Two bytes at 16383 straddle pages 0 and 1, so both go. The write
  // of three pages at 10 ends at 49162, ten bytes past the old end, and the one at page 5 touches
  // no cached page but leaves a gap of zeros before it.
  const std::vector<WriteInvalidationCase> cases = {
      {100, 0, {0, 1, 2}},    {16383, 1, {1, 2}},  {16383, 2, {2}},
      {kPage, kPage, {0, 2}}, {10, 3 * kPage, {}}, {5 * kPage, 1, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "write of " << c.len << " at " << c.offset);
    // poke overwrites without shortening the file. The fifth case leaves 49162 bytes, and its last
    // ten would otherwise sit where the sixth expects zeros.
    std::filesystem::remove(path_);
    const auto original = pattern(3 * kPage);
    poke(0, original);
    Pager p = open_pager();
    // This has to stay shorter than a bulk read, which would leave the cache empty and the
    // invalidation check without meaning.
    read(p, 0, 3 * kPage);
    const auto data = pattern(c.len, 77);
    ASSERT_TRUE(p.write_at(c.offset, data).has_value());
    EXPECT_EQ(EngineTesting::cached_pages(p), c.still_cached);

    auto expected = original;
    if (c.offset + c.len > expected.size()) expected.resize(c.offset + c.len, 0);
    std::copy(data.begin(), data.end(), expected.begin() + static_cast<std::ptrdiff_t>(c.offset));
    EXPECT_EQ(read(p, 0, expected.size()), expected);
  }
}

struct TruncateCase {
  uint64_t new_length;
  std::vector<uint64_t> still_cached;
};

TEST_F(PagerTest, TruncationDropsThePageHoldingTheNewEndAndAllAfterIt) {
  // A page stays only if it ends at or before the new length. At 16384 page 0 is still whole and
  // stays; at 16383 it has lost its last byte and goes; at 20000 page 1 is cut and goes with page
  // 2. Truncating to the current length drops nothing.
  const std::vector<TruncateCase> cases = {
      {20000, {0}}, {kPage, {0}}, {kPage - 1, {}}, {0, {}}, {3 * kPage, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "truncate to " << c.new_length);
    std::filesystem::remove(path_);
    poke(0, pattern(3 * kPage));
    Pager p = open_pager();
    read(p, 0, 3 * kPage);
    ASSERT_TRUE(p.truncate(c.new_length).has_value());
    EXPECT_EQ(EngineTesting::cached_pages(p), c.still_cached);
    EXPECT_EQ(*p.len(), c.new_length);
    std::vector<uint8_t> one(1);
    EXPECT_EQ(io_text(p.read_at(c.new_length, one).error()), "read past end of store");
  }
}

TEST_F(PagerTest, BytesCutByTruncationNeverComeBackWhenTheFileRegrows) {
  const auto original = pattern(3 * kPage);
  poke(0, original);
  Pager p = open_pager();
  read(p, 0, 3 * kPage);
  ASSERT_TRUE(p.truncate(100).has_value());
  const auto later = pattern(4, 200);
  // Regrowing to 32777 bytes puts zeros from 100 up to 32773. Any page kept from before the cut
  // would show its old pattern there.
  ASSERT_TRUE(p.write_at(2 * kPage + 5, later).has_value());

  std::vector<uint8_t> expected(original.begin(), original.begin() + 100);
  expected.resize(2 * kPage + 5, 0);
  expected.insert(expected.end(), later.begin(), later.end());
  EXPECT_EQ(read(p, 0, expected.size()), expected);
}

// Reads run side by side on several threads, through the cache of a few pages and past it, and
// each gives the file's bytes.
TEST_F(PagerTest, ReadsOnSeveralThreadsAtOnceEachGiveTheFilesBytes) {
  const uint64_t n = (Pager::kDirectReadPages + 4) * kPage + 100;
  const std::vector<uint8_t> bytes = pattern(n);
  poke(0, bytes);
  // With room for two pages, the range of three page lengths at kPage - 5 touches pages 0 to 3, so
  // pages are evicted while other threads are reading.
  const Pager p = open_pager(kPage, 2);
  struct Range {
    uint64_t offset;
    size_t length;
  };
  // Within one page, across pages of the small cache, and bulk reads that go to the file.
  const Range ranges[] = {
      {1, 10}, {kPage - 5, 3 * kPage}, {0, n}, {kPage + 7, Pager::kDirectReadPages * kPage}};
  // Each thread appends to its own inner vector, so the threads share no result storage and need
  // no lock.
  std::vector<std::vector<bool>> same(8);
  {
    // The jthreads join when this block ends, so the results are complete before they are
    // compared: 20 rounds of 4 ranges, 80 entries for each thread.
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < same.size(); ++t)
      threads.emplace_back([&, t] {
        for (int round = 0; round < 20; ++round)
          for (const Range& r : ranges) {
            std::vector<uint8_t> out(r.length);
            same[t].push_back(p.read_at(r.offset, out).has_value() &&
                              std::equal(out.begin(), out.end(),
                                         bytes.begin() + static_cast<std::ptrdiff_t>(r.offset)));
          }
      });
  }
  for (const std::vector<bool>& s : same)
    EXPECT_EQ(s, std::vector<bool>(20 * std::size(ranges), true));
}

TEST_F(PagerTest, CacheOfOnePageKeepsOnlyTheLastPageRead) {
  const auto bytes = pattern(2 * kPage);
  poke(0, bytes);
  Pager p = open_pager(kPage, 1);
  read(p, 0, 1);
  read(p, kPage, 1);
  EXPECT_EQ(EngineTesting::cached_pages(p), (std::vector<uint64_t>{1}));

  poke(0, {0xAB});
  EXPECT_EQ(read(p, 0, 1), (std::vector<uint8_t>{0xAB}));  // evicted, so read from the file
}

TEST_F(PagerTest, EvictionIsLeastRecentlyUsed) {
  poke(0, pattern(4 * kPage));
  Pager p = open_pager(kPage, 3);
  // After 0, 1, 2 the second read of 0 gives the order 1, 2, 0; page 3 then pushes out 1 and
  // leaves 2, 0, 3. Eviction by age of insertion would have dropped page 0 instead.
  for (uint64_t page : {0, 1, 2, 0, 3}) read(p, page * kPage, 1);
  // Page 1 was the least recently used when page 3 needed room.
  EXPECT_EQ(EngineTesting::cached_pages(p), (std::vector<uint64_t>{2, 0, 3}));
}

TEST_F(PagerTest, PageSizeIsNeverBelow512) {
  poke(0, pattern(2000));
  Pager p = open_pager(100, 8);
  EXPECT_EQ(p.page_size(), 512u);
  const auto bytes = pattern(2000);
  EXPECT_EQ(read(p, 0, 2000), bytes);
  // At 512 bytes a page, 2000 bytes fill three pages and put 464 bytes in the fourth.
  EXPECT_EQ(EngineTesting::cached_pages(p), (std::vector<uint64_t>{0, 1, 2, 3}));
}

TEST_F(PagerTest, ReadOnlyPagerRefusesWritesAndTruncationAndChangesNothing) {
  const auto bytes = pattern(1000);
  poke(0, bytes);
  Pager p = open_pager(kPage, 8, FileAccess::ReadOnly);
  EXPECT_EQ(read(p, 0, 1000), bytes);
  auto w = p.write_at(0, pattern(10, 50));
  ASSERT_FALSE(w.has_value());
  // Error 13 is EACCES on Linux, whereas write(2) on a descriptor not open for writing reports
  // EBADF, so this text is not simply that call's own error.
  EXPECT_EQ(io_text(w.error()), "Permission denied (os error 13)");
  auto t = p.truncate(10);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(io_text(t.error()), "Permission denied (os error 13)");
  EXPECT_EQ(*p.len(), 1000u);
  EXPECT_EQ(read(p, 0, 1000), bytes);
}

TEST_F(PagerTest, SyncAndLenFollowTheFile) {
  Pager p = open_pager();
  EXPECT_EQ(*p.len(), 0u);
  ASSERT_TRUE(p.write_at(40000, pattern(8)).has_value());
  EXPECT_EQ(*p.len(), 40008u);
  EXPECT_TRUE(p.sync().has_value());
}

// A write that the file system cuts short has put part of its bytes in the file; the pages it
// touched must not be served from the cache afterwards. The file size limit produces exactly such
// a write; it runs in a child so that the limit stays there.
TEST_F(PagerTest, FailedPartialWriteStillDropsThePagesItTouched) {
  const auto original = pattern(kPage + 100);
  poke(0, original);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default SIGXFSZ kills the process at the limit; ignored, the write returns an error that
    // the Pager has to handle.
    std::signal(SIGXFSZ, SIG_IGN);
    Pager p = open_pager();
    std::vector<uint8_t> seen(kPage + 100);
    // Caches pages 0 and 1, both of which the write below touches. The child reports through exit
    // codes, one per step, and uses _exit so that the fixture's TearDown does not run in it and
    // delete the directory.
    if (!p.read_at(0, seen).has_value()) ::_exit(10);
    struct rlimit limit{20000, 20000};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(11);
    const std::vector<uint8_t> big(8000, 0x5A);
    // Of the 8000 bytes from 16000, the first 4000 fit below the limit and the rest cannot be
    // written. The file grows from 16484 to 20000 bytes, which is why the read of 20000 bytes
    // below can succeed.
    if (p.write_at(16000, big).has_value()) ::_exit(12);  // must fail past 20000
    std::vector<uint8_t> now(20000);
    if (!p.read_at(0, now).has_value()) ::_exit(13);
    for (size_t i = 16000; i < 20000; ++i)
      if (now[i] != 0x5A) ::_exit(14);  // stale bytes from the cache
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status, so this must hold before WEXITSTATUS is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(PagerTest, MoveAssignmentClosesTheOldFileAndKeepsTheNewCache) {
  const auto bytes = pattern(100);
  poke(0, bytes);
  Pager a = open_pager();
  read(a, 0, 10);
  Pager b = open_pager();
  const int old_fd = b.file().descriptor();
  b = std::move(a);
  // b had read nothing before the assignment, so a cached page 0 can only have come from a.
  EXPECT_EQ(EngineTesting::cached_pages(b), (std::vector<uint64_t>{0}));
  EXPECT_EQ(read(b, 0, 100), bytes);
  EXPECT_NE(b.file().descriptor(), old_fd);
}

// ---------------------------------------------------------------------------------------------

PageBytes page_of(uint8_t fill) {
  // Four bytes are enough here: the cache tests look at page numbers and single bytes, the
  // furthest being index 3.
  auto p = std::make_shared<uint8_t[]>(4);
  std::fill_n(p.get(), 4, fill);
  return p;
}

TEST(PageCacheTest, CapacityIsAtLeastOne) {
  PageCache cache(0);
  EXPECT_EQ(cache.capacity(), 1u);
  cache.insert(1, page_of(1));
  cache.insert(2, page_of(2));
  EXPECT_EQ(cache.use_order(), (std::vector<uint64_t>{2}));
}

TEST(PageCacheTest, ReinsertingReplacesTheBytesAndMakesThePageMostRecent) {
  PageCache cache(3);
  cache.insert(1, page_of(1));
  cache.insert(2, page_of(2));
  cache.insert(1, page_of(9));
  EXPECT_EQ(cache.use_order(), (std::vector<uint64_t>{2, 1}));
  // This hit leaves the order as it was, because page 1 is already the most recent; the next check
  // therefore shows the effect of the miss alone.
  EXPECT_EQ(cache.get(1)[0], 9);
  EXPECT_EQ(cache.get(7), nullptr);
  EXPECT_EQ(cache.use_order(), (std::vector<uint64_t>{2, 1}));  // a miss changes nothing
}

TEST(PageCacheTest, AHeldPageOutlivesItsEviction) {
  PageCache cache(1);
  cache.insert(1, page_of(1));
  // The handle shares ownership of the bytes, so evicting page 1 drops the cache's reference and
  // the memory lives on until held is gone.
  PageBytes held = cache.get(1);
  cache.insert(2, page_of(2));
  EXPECT_FALSE(cache.contains(1));
  EXPECT_EQ(held[3], 1);
}

TEST(PageCacheTest, RangeRemovalCoversHugeAndTopRanges) {
  PageCache cache(8);
  for (uint64_t p : std::vector<uint64_t>{0, 5, 1000, UINT64_MAX}) cache.insert(p, page_of(1));
  // Both bounds are inclusive: 1000 goes, while 5 and UINT64_MAX stay just outside. The range is
  // far too wide to visit number by number, so the work has to follow the stored pages.
  cache.remove_range(6, UINT64_MAX - 1);
  EXPECT_EQ(cache.use_order(), (std::vector<uint64_t>{0, 5, UINT64_MAX}));
  // An exclusive end computed as last + 1 would wrap to 0 here and remove nothing.
  cache.remove_range(UINT64_MAX, UINT64_MAX);
  cache.remove_range(0, 0);
  EXPECT_EQ(cache.use_order(), (std::vector<uint64_t>{5}));
}

TEST(PageCacheTest, RetainBelowDropsPagesWhoseStartOverflows) {
  PageCache cache(8);
  // The last number is 2^55, and 2^55 * 512 is 2^64, which wraps to 0. Taken at face value, that
  // start would seem to lie below every limit and the page would be kept.
  for (uint64_t p : std::vector<uint64_t>{0, 1, UINT64_MAX / 512 + 1}) cache.insert(p, page_of(1));
  cache.retain_below(UINT64_MAX, 512);
  EXPECT_EQ(cache.use_order(), (std::vector<uint64_t>{0, 1}));
  // Page 1 covers bytes 512 to 1023 and so ends at 1024, one past the limit. It is dropped
  // although it starts below 1023, the same rule that truncation relies on.
  cache.retain_below(1023, 512);
  EXPECT_EQ(cache.use_order(), (std::vector<uint64_t>{0}));
}

}  // namespace
}  // namespace tarnwick

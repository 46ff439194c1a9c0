// Pager reads served from the page cache and appends that bypass it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform_file.h"
#include "store/pager.h"

namespace {

using tarnwick::FileAccess;
using tarnwick::FileCreation;
using tarnwick::Pager;
using tarnwick::PlatformFile;

struct TempFile {
  TempFile() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarnwick-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    path = dir + "/db";
  }
  ~TempFile() { std::filesystem::remove_all(dir); }
  Pager pager() {
    auto f = PlatformFile::open(path, FileAccess::ReadWrite, FileCreation::CreateIfMissing);
    if (!f) std::abort();
    return Pager(std::move(*f));
  }
  std::string dir, path;
};

// A scan of 4 MiB in reads of `range(0)` bytes, every page already cached.
void BM_CachedSequentialRead(benchmark::State& state) {
  TempFile tmp;
  Pager p = tmp.pager();
  const uint64_t total = 4u << 20;
  if (!p.write_at(0, std::vector<uint8_t>(total, 7))) std::abort();
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)));
  for (uint64_t off = 0; off + buf.size() <= total; off += buf.size()) (void)p.read_at(off, buf);
  for (auto _ : state) {
    for (uint64_t off = 0; off + buf.size() <= total; off += buf.size()) {
      if (!p.read_at(off, buf)) std::abort();
      benchmark::DoNotOptimize(buf.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_CachedSequentialRead)->Arg(32)->Arg(4096)->Arg(65536);

// Appends of `range(0)` bytes at the end of the file, as the log grows (no sync).
void BM_Append(benchmark::State& state) {
  TempFile tmp;
  Pager p = tmp.pager();
  const std::vector<uint8_t> chunk(static_cast<size_t>(state.range(0)), 1);
  uint64_t end = 0;
  for (auto _ : state) {
    if (!p.write_at(end, chunk)) std::abort();
    end += chunk.size();
    if (end > (64u << 20)) {
      state.PauseTiming();
      if (!p.truncate(0)) std::abort();
      end = 0;
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_Append)->Arg(64)->Arg(4096);

}  // namespace

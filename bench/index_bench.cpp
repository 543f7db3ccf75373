// Insertion, lookup and deletion of a million keys (ZUVEDEZ_BENCH_KEYS) in
// one index of an index file, through the engine as the run starts it (15
// node buffers, 8 sectors). Keys are those of bench/bench_keys.h, the same
// keys that bench/sqlite_bench.cpp enters into sqlite3.
//
// Every change reaches the operating system at once, with no sync: the
// index file is made with CREATE_INDEX_FILE under another name, copied by
// the host and the copy opened in place, the way a pack opens the member
// file's index, so the host layer writes each changed node through (a file
// that this program created would keep its writes back in memory instead).
// That is the durability sqlite3 has with synchronous=OFF and
// journal_mode=OFF in autocommit.
//
// With ZUVEDEZ_BENCH_KEEP set to a directory, each benchmark leaves a copy
// of its index file there (insert-0.IDX, delete-12.IDX, ...), for comparing
// the bytes that two builds leave.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "indexes/index_file.h"
#include "indexes/key_delete.h"
#include "indexes/key_insert.h"
#include "indexes/key_search.h"
#include "bench/bench_keys.h"
#include "engine/engine.h"
#include "engine/files.h"

namespace {

using bench::key_length;
using bench::MAKE_KEY;

const int32_t key_count = bench::KEY_COUNT();

class IndexFile {
 public:
  IndexFile(const char* step, uint8_t key_type) : kept_(kept_name(step, key_type)) {
    char pattern[] = "/tmp/zuvedez-bench-XXXXXX";
    dir_ = mkdtemp(pattern);
    path_ = dir_ + "/BENCH.IDX";
    const std::string made = dir_ + "/MADE.IDX";
    if (START_ENGINE(15, 4, 8) != 0) std::abort();
    const IndexSpec shape{key_length, key_type, false};
    if (CREATE_INDEX_FILE(0, made.c_str(), 1024, 4096, 2, 1, &shape) != 0) std::abort();
    if (CLOSE_FILE(0) != 0) std::abort();
    std::filesystem::copy_file(made, path_);
    std::remove(made.c_str());
    if (OPEN_FILE(0, path_.c_str(), 2) != 0) std::abort();
  }
  ~IndexFile() {
    CLOSE_FILE(0);
    STOP_ENGINE();
    if (!kept_.empty()) std::filesystem::copy_file(path_, kept_, std::filesystem::copy_options::overwrite_existing);
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }

 private:
  static std::string kept_name(const char* step, uint8_t key_type) {
    const char* keep = std::getenv("ZUVEDEZ_BENCH_KEEP");
    if (!keep || !*keep) return {};
    return std::string(keep) + "/" + step + "-" + std::to_string(key_type) + ".IDX";
  }

  std::string kept_;
  std::string dir_;
  std::string path_;
};

void fill(int32_t count) {
  uint8_t key[key_length];
  for (int32_t i = 0; i < count; ++i) {
    MAKE_KEY(static_cast<uint32_t>(i), key);
    if (ADD_KEY(0, key, static_cast<RecordPosition>(i + 1), 0) != 0) std::abort();
  }
}

void BM_insert(benchmark::State& state) {
  for (auto _ : state) {
    IndexFile file("insert", static_cast<uint8_t>(state.range(0)));
    fill(key_count);
  }
  state.SetItemsProcessed(state.iterations() * key_count);
}

void BM_lookup(benchmark::State& state) {
  IndexFile file("lookup", static_cast<uint8_t>(state.range(0)));
  fill(key_count);
  uint8_t key[key_length];
  for (auto _ : state) {
    for (int32_t i = 0; i < key_count; ++i) {
      MAKE_KEY(static_cast<uint32_t>(i), key);
      if (FIND_EQUAL(0, key) != static_cast<RecordPosition>(i + 1)) std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations() * key_count);
}

void BM_delete(benchmark::State& state) {
  uint8_t key[key_length];
  for (auto _ : state) {
    state.PauseTiming();
    IndexFile file("delete", static_cast<uint8_t>(state.range(0)));
    fill(key_count);
    state.ResumeTiming();
    for (int32_t i = 0; i < key_count; ++i) {
      MAKE_KEY(static_cast<uint32_t>(i), key);
      if (DELETE_KEY(0, key, static_cast<RecordPosition>(i + 1)) != 0) std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations() * key_count);
}

// Argument: the key type (0 none, 12 lead and pad compression).
BENCHMARK(BM_insert)->Arg(0)->Arg(12)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_lookup)->Arg(0)->Arg(12)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_delete)->Arg(0)->Arg(12)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

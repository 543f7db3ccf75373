// The index benchmark's keys entered into sqlite3, the yardstick of the
// engine's inserts, lookups and deletes: the same million keys
// (ZUVEDEZ_BENCH_KEYS) of bench/bench_keys.h in the same order, each with
// its record position, in a table keyed by them (WITHOUT ROWID, so that the
// key's B-tree is the table), through prepared statements of the C API.
//
// synchronous=OFF and journal_mode=OFF: every change is handed to the
// operating system, nothing is synced and nothing is journalled, as the
// engine writes its nodes. Argument 0: autocommit, each statement its own
// transaction (the engine's case, judged); 1: all of a benchmark's
// statements in one transaction (for comparison).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_keys.h"

namespace {

using bench::key_length;
using bench::MAKE_KEY;

const int32_t key_count = bench::KEY_COUNT();

void CHECK(int code, sqlite3* db, int expected = SQLITE_OK) {
  if (code == expected) return;
  std::fprintf(stderr, "sqlite_bench: %s\n", db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
  std::abort();
}

class KeyTable {
 public:
  KeyTable() {
    char pattern[] = "/tmp/zuvedez-sqlite-bench-XXXXXX";
    dir_ = mkdtemp(pattern);
    path_ = dir_ + "/bench.db";
    CHECK(sqlite3_open(path_.c_str(), &db_), db_);
    EXECUTE("PRAGMA synchronous=OFF");
    EXECUTE("PRAGMA journal_mode=OFF");
    EXECUTE("CREATE TABLE keys(key BLOB PRIMARY KEY, position INTEGER) WITHOUT ROWID");
    CHECK(sqlite3_prepare_v2(db_, "INSERT INTO keys VALUES(?, ?)", -1, &insert_, nullptr), db_);
    CHECK(sqlite3_prepare_v2(db_, "SELECT position FROM keys WHERE key = ?", -1, &lookup_, nullptr), db_);
    CHECK(sqlite3_prepare_v2(db_, "DELETE FROM keys WHERE key = ?", -1, &delete_, nullptr), db_);
  }
  ~KeyTable() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(lookup_);
    sqlite3_finalize(delete_);
    sqlite3_close(db_);
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }

  void EXECUTE(const char* sql) { CHECK(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), db_); }

  void INSERT(const uint8_t* key, int64_t position) {
    sqlite3_bind_blob(insert_, 1, key, key_length, SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 2, position);
    CHECK(sqlite3_step(insert_), db_, SQLITE_DONE);
    sqlite3_reset(insert_);
  }

  int64_t LOOKUP(const uint8_t* key) {
    sqlite3_bind_blob(lookup_, 1, key, key_length, SQLITE_STATIC);
    const int64_t found = sqlite3_step(lookup_) == SQLITE_ROW ? sqlite3_column_int64(lookup_, 0) : 0;
    sqlite3_reset(lookup_);
    return found;
  }

  void DELETE(const uint8_t* key) {
    sqlite3_bind_blob(delete_, 1, key, key_length, SQLITE_STATIC);
    CHECK(sqlite3_step(delete_), db_, SQLITE_DONE);
    if (sqlite3_changes(db_) != 1) std::abort();
    sqlite3_reset(delete_);
  }

 private:
  std::string dir_;
  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* lookup_ = nullptr;
  sqlite3_stmt* delete_ = nullptr;
};

// The statements of one benchmark, in one transaction when asked.
class Batch {
 public:
  Batch(KeyTable& table, bool one_transaction) : table_(table), open_(one_transaction) {
    if (open_) table_.EXECUTE("BEGIN");
  }
  ~Batch() {
    if (open_) table_.EXECUTE("COMMIT");
  }

 private:
  KeyTable& table_;
  bool open_;
};

// Always in one transaction: the set-up of the lookups and the deletes.
void FILL(KeyTable& table) {
  uint8_t key[key_length];
  Batch batch(table, true);
  for (int32_t i = 0; i < key_count; ++i) {
    MAKE_KEY(static_cast<uint32_t>(i), key);
    table.INSERT(key, i + 1);
  }
}

void BM_sqlite_insert(benchmark::State& state) {
  uint8_t key[key_length];
  for (auto _ : state) {
    KeyTable table;
    Batch batch(table, state.range(0) != 0);
    for (int32_t i = 0; i < key_count; ++i) {
      MAKE_KEY(static_cast<uint32_t>(i), key);
      table.INSERT(key, i + 1);
    }
  }
  state.SetItemsProcessed(state.iterations() * key_count);
}

void BM_sqlite_lookup(benchmark::State& state) {
  KeyTable table;
  FILL(table);
  uint8_t key[key_length];
  for (auto _ : state) {
    Batch batch(table, state.range(0) != 0);
    for (int32_t i = 0; i < key_count; ++i) {
      MAKE_KEY(static_cast<uint32_t>(i), key);
      if (table.LOOKUP(key) != i + 1) std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations() * key_count);
}

void BM_sqlite_delete(benchmark::State& state) {
  uint8_t key[key_length];
  for (auto _ : state) {
    state.PauseTiming();
    KeyTable table;
    FILL(table);
    state.ResumeTiming();
    Batch batch(table, state.range(0) != 0);
    for (int32_t i = 0; i < key_count; ++i) {
      MAKE_KEY(static_cast<uint32_t>(i), key);
      table.DELETE(key);
    }
  }
  state.SetItemsProcessed(state.iterations() * key_count);
}

// Argument: 0 autocommit, 1 one transaction.
BENCHMARK(BM_sqlite_insert)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_sqlite_lookup)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_sqlite_delete)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

// Session-sized tree streams through the 64 KB buffers over a real file, and the AVL tree.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "engine/foundation/KWBaseClasses.h"

using namespace kw;

namespace {

// A leaf with a string and two numbers as its payload, so the tree benchmarks exercise both text
// and integer fields on the way out and back.
class TSL_BenchFile : public TStaticLeaf {
public:
  static const TStaticClass Class;
  explicit TSL_BenchFile(TStaticTree* Owner) : TStaticLeaf(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  // The fields carry no tags here, so LoadFromStream must read them in exactly this order and with
  // the matching calls; a change on one side needs the same change on the other.
  void SaveToStream(TStream& S) const override {
    StreamWriteWideString(S, Name);
    StreamWriteInt64(S, Size);
    StreamWriteInteger(S, Cardinal(Sector));
  }
  void LoadFromStream(TStream& S, const TOnGetClassVersion&) override {
    Name = StreamReadWideString(S);
    Size = StreamReadInt64(S);
    Sector = static_cast<Cardinal>(StreamReadInteger(S));
  }
  std::u16string Name;
  Int64 Size = 0;
  Cardinal Sector = 0;
};
const TStaticClass TSL_BenchFile::Class = {"TSL_BenchFile", 900, 0, "Bench File", &TStaticLeaf::Class,
                                           &CreateStaticObject<TSL_BenchFile>};

class TST_BenchFolder : public TStaticTree {
public:
  static const TStaticClass Class;
  explicit TST_BenchFolder(TStaticTree* Owner) : TStaticTree(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
};
const TStaticClass TST_BenchFolder::Class = {"TST_BenchFolder", 901, 0, "Bench Folder", &TStaticTree::Class,
                                             &CreateStaticObject<TST_BenchFolder>};

// The static local runs the lambda once per process, so both tree benchmarks can call this freely.
// The base classes go in first because the two records registered after them point to base class
// records.
void EnsureRegistered() {
  static const bool done = [] {
    RegisterKWBaseClasses();
    RegisterStaticClass(TSL_BenchFile::Class);
    RegisterStaticClass(TST_BenchFolder::Class);
    return true;
  }();
  (void)done;
}

// 1000 folders of 100 files each under one root.
std::unique_ptr<TStaticRoot> MakeTree() {
  // Each node is handed to its owner in its constructor and the raw pointers are dropped; only the
  // root is returned.
  auto root = std::make_unique<TStaticRoot>();
  for (int f = 0; f < 1000; ++f) {
    auto* folder = new TST_BenchFolder(root.get());
    for (int i = 0; i < 100; ++i) {
      auto* file = new TSL_BenchFile(folder);
      // Names repeat every ten files within a folder, while Sector stays distinct: folder 2, file
      // 37 gives IMG_7.JPG, size 151552 and sector 2037.
      file->Name = u"IMG_" + std::u16string(1, char16_t(u'0' + i % 10)) + u".JPG";
      file->Size = i * 4096;
      file->Sector = static_cast<Cardinal>(f * 1000 + i);
    }
  }
  return root;
}

std::string FilePath() {
  // The process id keeps two simultaneous runs apart. Both tree benchmarks share this path, so
  // each removes the file when it finishes.
  return (std::filesystem::temp_directory_path() / ("kw-bench-tree-" + std::to_string(getpid()))).string();
}

void BM_WriteTreeToFile(benchmark::State& state) {
  EnsureRegistered();
  auto tree = MakeTree();
  const std::string path = FilePath();
  for (auto _ : state) {
    // Creating and closing the file fall inside the timed loop. The buffer is declared after the
    // file it writes to, so it is destroyed first.
    TFileStream64 file(path, fmCreate);
    TBufferedWriteStream buffered(file);
    TStaticWriter(buffered).Write(*tree);
    if (!buffered.Flush()) state.SkipWithError("flush failed");
  }
  state.SetItemsProcessed(state.iterations() * tree->TotalItemsCount());
  // Each iteration rewrites the same tree, so the size of the last file stands for all of them.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(path)));
  std::filesystem::remove(path);
}
BENCHMARK(BM_WriteTreeToFile)->Unit(benchmark::kMillisecond);

void BM_ReadTreeFromFile(benchmark::State& state) {
  EnsureRegistered();
  const std::string path = FilePath();
  // Kept outside the block because the tree is freed and the file closed there, before timing
  // starts.
  Integer items;
  {
    auto tree = MakeTree();
    items = tree->TotalItemsCount();
    TFileStream64 file(path, fmCreate);
    TBufferedWriteStream buffered(file);
    TStaticWriter(buffered).Write(*tree);
    if (!buffered.Flush()) state.SkipWithError("the tree could not be written");
  }
  for (auto _ : state) {
    TFileStream64 file(path, fmOpenRead);
    TBufferedFileStream buffered(file);
    // The rebuilt tree is destroyed at the end of each iteration, so the figure covers freeing it
    // as well as reading it.
    auto back = TStaticReader(buffered).Read();
    benchmark::DoNotOptimize(back.get());
  }
  state.SetItemsProcessed(state.iterations() * items);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(path)));
  std::filesystem::remove(path);
}
BENCHMARK(BM_ReadTreeFromFile)->Unit(benchmark::kMillisecond);

void BM_AVLInsertFindRemove(benchmark::State& state) {
  const auto n = static_cast<Cardinal>(state.range(0));
  for (auto _ : state) {
    TAVLTree tree;
    // The multiplier is odd, so the 32-bit product wraps without collisions and the keys are
    // distinct but scattered: 0 gives 0x5bd1e995, 1 gives 0xc5e69024.
    for (Cardinal i = 0; i < n; ++i) tree.Insert(new TCardinalAVLNode((i * 2654435761u) ^ 0x5bd1e995u));
    TCardinalAVLNode key;
    for (Cardinal i = 0; i < n; ++i) {
      key.Value = (i * 2654435761u) ^ 0x5bd1e995u;
      benchmark::DoNotOptimize(tree.Find(key));
    }
    for (Cardinal i = 0; i < n; i += 2) {
      key.Value = (i * 2654435761u) ^ 0x5bd1e995u;
      // Remove hands the node back and the caller frees it. Every second key goes, 50000 of
      // 100000; the rest stay until the tree leaves scope, still inside the timing.
      delete tree.Remove(key);
    }
  }
  // One item stands for an insert, a find and half a removal.
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_AVLInsertFindRemove)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same work on std::map, as a yardstick.
void BM_StdMapInsertFindRemove(benchmark::State& state) {
  const auto n = static_cast<Cardinal>(state.range(0));
  for (auto _ : state) {
    std::map<Cardinal, int> map;
    // The key expression, the removal step and the count registered below must match the AVL
    // benchmark for the two figures to compare.
    for (Cardinal i = 0; i < n; ++i) map.emplace((i * 2654435761u) ^ 0x5bd1e995u, 0);
    for (Cardinal i = 0; i < n; ++i) benchmark::DoNotOptimize(map.find((i * 2654435761u) ^ 0x5bd1e995u));
    for (Cardinal i = 0; i < n; i += 2) map.erase((i * 2654435761u) ^ 0x5bd1e995u);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_StdMapInsertFindRemove)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

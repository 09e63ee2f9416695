// The JSON reader on texts of one shape at several sizes: one object of many short keys
// (what a request body of distinct keys looks like), an object whose every key repeats
// ("a" again and again), and a flat list of numbers of the same size. Each should cost time in
// proportion to its bytes (the bytes_per_second column stays level as the size grows). The
// library's own reader on the object of many keys is shown at the small sizes beside it:
// it finds each new key by walking the keys before it.
// A long text ("TextOfOneString", a data URL's shape, with non-ASCII letters) shows what the
// syntax check of a large text costs. A fault after white space ("FaultAfterLineFeeds",
// line feeds and an "x") should cost time in proportion to its bytes too, with a short
// message (`message_bytes`): the library's reader writes each line feed of it into its
// message as eight bytes.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json_text.h"

namespace {

// {"k0":0,"k1":1,...} of about `bytes` bytes, every key distinct.
std::string many_keys(std::size_t bytes) {
  std::string t = "{";
  for (std::size_t i = 0; t.size() < bytes; ++i) {
    if (i) t += ',';
    t += "\"k" + std::to_string(i) + "\":0";
  }
  return t + "}";
}

// {"a":0,"a":0,...} of about `bytes` bytes: one key, repeated.
std::string one_key_repeated(std::size_t bytes) {
  std::string t = "{";
  for (std::size_t i = 0; t.size() < bytes; ++i) t += i ? ",\"a\":0" : "\"a\":0";
  return t + "}";
}

// [0,1,2,...] of about `bytes` bytes.
std::string flat_list(std::size_t bytes) {
  std::string t = "[";
  for (std::size_t i = 0; t.size() < bytes; ++i) {
    if (i) t += ',';
    t += std::to_string(i);
  }
  return t + "]";
}

// ["data:...ééé..."] of about `bytes` bytes.
std::string one_string(std::size_t bytes) {
  std::string t = "[\"data:image/png;base64,";
  while (t.size() < bytes) t += "iVBORw0KGgoAAAANSUhEUgAAAAEAAAAB\u00e9\xc3\xa9";
  return t + "\"]";
}

void BM_FaultAfterLineFeeds(benchmark::State& state) {
  const std::string text = std::string(static_cast<std::size_t>(state.range(0)) << 10, '\n') + "x";
  std::size_t message = 0;
  for (auto _ : state) {
    try {
      (void)json_text::loads(text);
    } catch (const std::invalid_argument& e) {
      message = std::string_view(e.what()).size();
    }
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["message_bytes"] = static_cast<double>(message);
}

// The syntax check alone, which a text past kLibraryFaultBytes pays before its read.
template <std::string (*Make)(std::size_t)>
void BM_SyntaxCheck(benchmark::State& state) {
  const std::string text = Make(static_cast<std::size_t>(state.range(0)) << 10);
  for (auto _ : state) benchmark::DoNotOptimize(json_text::syntax_fault(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <std::string (*Make)(std::size_t), bool kLibrary = false>
void BM_Read(benchmark::State& state) {
  const std::string text = Make(static_cast<std::size_t>(state.range(0)) << 10);
  std::size_t items = 0;
  for (auto _ : state) {
    const Json v = kLibrary ? Json::parse(text) : json_text::loads(text);
    items = v.size();
    benchmark::DoNotOptimize(items);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["items"] = static_cast<double>(items);
}

// Sizes in KiB.
void sizes(benchmark::internal::Benchmark* b) {
  for (int kib : {64, 256, 1024, 4096, 16384}) b->Arg(kib);
  b->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_Read<many_keys>)->Name("ObjectOfManyKeys")->Apply(sizes);
BENCHMARK(BM_Read<one_key_repeated>)->Name("ObjectOfOneKeyRepeated")->Apply(sizes);
BENCHMARK(BM_Read<flat_list>)->Name("FlatList")->Apply(sizes);
BENCHMARK(BM_Read<one_string>)->Name("TextOfOneString")->Apply(sizes);
BENCHMARK(BM_SyntaxCheck<flat_list>)->Name("SyntaxCheckFlatList")->Apply(sizes);
BENCHMARK(BM_SyntaxCheck<one_string>)->Name("SyntaxCheckTextOfOneString")->Apply(sizes);
BENCHMARK(BM_FaultAfterLineFeeds)->Name("FaultAfterLineFeeds")->Apply(sizes);
BENCHMARK(BM_Read<many_keys, true>)->Name("LibraryReaderObjectOfManyKeys")->Arg(16)->Arg(64)->Arg(256)
    ->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();

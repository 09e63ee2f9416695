#pragma once
// Part previews and measured sizes kept between requests. An entry is found again only for
// the same kind of result, the same file path, the same file bytes (SHA-256) and the same
// `variant` (what else the result depends on, such as the cut layer setting), so a changed
// or replaced file is drawn afresh. Bounded in bytes, the least recently used entry goes
// first. Safe to use from any thread: pages and imports fill it from the worker pool.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "utils/dxf_processor/dxf_processor.h"

namespace dxf_processor::preview_cache {

struct Key {
  std::string kind;
  std::string path;
  std::string digest;  // of the file's bytes
  std::string variant;
};

struct Entry {
  std::optional<std::string> preview;
  std::optional<SubpartSize> subparts;
};

struct Stats {
  size_t entries = 0;
  size_t bytes = 0;
  uint64_t hits = 0;
  uint64_t misses = 0;
};

// The whole file when `path` names a regular file that could be read and is not larger
// than part files may be; nothing otherwise (callers then take their uncached path, which
// reports the failure as it always did).
std::optional<std::string> read_file(const std::string& path);
// SHA-256 of `bytes`, 32 raw bytes.
std::string digest(const std::string& bytes);
Key key_for(std::string kind, const std::string& path, const std::string& bytes, std::string variant = {});

std::optional<Entry> find(const Key& key);
// Adds what `entry` holds to the entry of `key` (fields it leaves empty stay as they were).
void store(const Key& key, const Entry& entry);
// The preview text of `key`; when not held yet, made by `make`, and kept unless `make`
// clears its flag (a result of a failure that may pass).
std::string preview(const Key& key, const std::function<std::string(bool& keep)>& make);

void clear();
// Default 64 MiB; a single result above an eighth of it is not kept.
void set_capacity(size_t bytes);
Stats stats();

}  // namespace dxf_processor::preview_cache

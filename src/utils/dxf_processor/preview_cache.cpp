/*
 * Keeps rendered previews and subpart sizes in one process-wide, mutex-guarded LRU cache. A caller
 * reads the file, builds a key from its bytes, then looks up or stores under that key. The list
 * holds the entries in order of use, and the index maps each joined key to its list node, so both
 * change together under the lock.
 */
#include "utils/dxf_processor/preview_cache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "utils/dxf_processor/part_text.h"
#include "platform/files/regular_file.h"

namespace dxf_processor::preview_cache {

namespace {

// Bookkeeping per entry beyond its texts (nodes, map slot, key copies).
constexpr size_t kOverhead = 256;

struct Slot {
  std::string id;
  Entry entry;
  size_t bytes = 0;
};

struct Cache {
  std::mutex mu;
  std::list<Slot> lru;  // most recently used first
  std::unordered_map<std::string, std::list<Slot>::iterator> index;
  size_t bytes = 0;
  size_t capacity = 64u << 20;
  uint64_t hits = 0, misses = 0;

  // The caller holds `mu`. The index entry goes first because its key is read from the slot about
  // to be popped.
  void trim() {
    while (bytes > capacity && !lru.empty()) {
      bytes -= lru.back().bytes;
      index.erase(lru.back().id);
      lru.pop_back();
    }
  }
};

Cache& cache() {
  static Cache c;
  return c;
}

std::string id_of(const Key& k) {
  std::string id;
  id.reserve(k.kind.size() + k.path.size() + k.digest.size() + k.variant.size() + 3);
  // The zero bytes keep field borders apart: kind "ab" with path "c" differs from kind "a" with
  // path "bc".
  id.append(k.kind).append(1, '\0').append(k.path).append(1, '\0').append(k.digest).append(1, '\0').append(k.variant);
  return id;
}

size_t size_of(const std::string& id, const Entry& e) {
  // The id counts twice, as slot and index each hold a copy: a 100-byte id with a 1000-byte
  // preview costs 256 + 200 + 1000 = 1456.
  return kOverhead + 2 * id.size() + (e.preview ? e.preview->size() : 0);
}

}  // namespace

std::optional<std::string> read_file(const std::string& path) {
  regular_file::Opened file;
  try {
    file = regular_file::open_read(path);
  } catch (const std::filesystem::filesystem_error&) {
    return std::nullopt;
  }
  const int fd = file.fd.get();
  const struct stat& st = file.st;
  if (static_cast<uint64_t>(st.st_size) > kMaxPartFileBytes) return std::nullopt;
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    // The file may grow after its size was taken, so the limit is checked again on what was really
    // read.
    if (out.size() + static_cast<size_t>(n) > kMaxPartFileBytes) return std::nullopt;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string digest(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr)) throw std::runtime_error("SHA-256 failed");
  return std::string(reinterpret_cast<const char*>(d), n);
}

Key key_for(std::string kind, const std::string& path, const std::string& bytes, std::string variant) {
  return {std::move(kind), path, digest(bytes), std::move(variant)};
}

std::optional<Entry> find(const Key& key) {
  const std::string id = id_of(key);
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  auto it = c.index.find(id);
  if (it == c.index.end()) {
    ++c.misses;
    return std::nullopt;
  }
  ++c.hits;
  // Splicing relinks the node without invalidating iterators, so the index needs no update.
  c.lru.splice(c.lru.begin(), c.lru, it->second);
  return it->second->entry;
}

void store(const Key& key, const Entry& entry) {
  std::string id = id_of(key);
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  if (size_of(id, entry) > c.capacity / 8) return;  // before any copy of a large preview
  Entry merged = entry;
  if (auto it = c.index.find(id); it != c.index.end()) {
    // New values win; the old entry only fills the gaps. It is then removed, so a merged result
    // over the limit leaves nothing under this key.
    if (!merged.preview) merged.preview = it->second->entry.preview;
    if (!merged.subparts) merged.subparts = it->second->entry.subparts;
    c.bytes -= it->second->bytes;
    c.lru.erase(it->second);
    c.index.erase(it);
  }
  const size_t bytes = size_of(id, merged);
  if (bytes > c.capacity / 8) return;
  c.lru.push_front(Slot{id, std::move(merged), bytes});
  c.index.emplace(std::move(id), c.lru.begin());
  c.bytes += bytes;
  c.trim();
}

std::string preview(const Key& key, const std::function<std::string(bool& keep)>& make) {
  if (auto e = find(key); e && e->preview) return *e->preview;
  bool keep = true;
  // Runs without the lock, so slow drawing blocks no one, but two threads missing the same key may
  // both draw it.
  std::string text = make(keep);
  if (keep) store(key, Entry{text, std::nullopt});
  return text;
}

void clear() {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  c.lru.clear();
  c.index.clear();
  c.bytes = 0;
  // The capacity set earlier stays in force.
  c.hits = c.misses = 0;
}

void set_capacity(size_t bytes) {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  c.capacity = bytes;
  // Shrinking evicts at once; a capacity of 0 empties the cache and makes `store` refuse every
  // entry.
  c.trim();
}

Stats stats() {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  return {c.lru.size(), c.bytes, c.hits, c.misses};
}

}  // namespace dxf_processor::preview_cache

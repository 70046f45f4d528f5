#include "kvr_core/hash.hpp"

#include <openssl/evp.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "kvr_core/os.hpp"

namespace kvr_core::hash {

namespace {

std::string hex(const unsigned char* digest, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (unsigned int k = 0; k < len; ++k) {
    out[2 * k] = kHex[digest[k] >> 4];
    out[2 * k + 1] = kHex[digest[k] & 0xF];
  }
  return out;
}

// An array-index key is canonical decimal below 2^32 - 1; returns its value or -1.
std::int64_t array_index(std::string_view key) {
  if (key.empty() || key.size() > 10) return -1;
  if (key[0] == '0' && key.size() > 1) return -1;
  std::uint64_t v = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v < 4294967295ull ? static_cast<std::int64_t>(v) : -1;
}

// Compares two UTF-8 texts by UTF-16 code units. Byte order equals code-point order,
// which differs from UTF-16 order only where a supplementary character (4-byte UTF-8,
// surrogate pair in UTF-16) meets one from U+E000 to U+FFFF (lead byte EE or EF).
int utf16_cmp(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  std::size_t k = 0;
  while (k < n && a[k] == b[k]) ++k;
  if (k == n) return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
  // Back up to the first byte of the character that differs.
  std::size_t start = k;
  while (start > 0 && (static_cast<unsigned char>(a[start]) & 0xC0) == 0x80) --start;
  auto ca = static_cast<unsigned char>(a[start]);
  auto cb = static_cast<unsigned char>(b[start]);
  bool a_supp = ca >= 0xF0, b_supp = cb >= 0xF0;
  bool a_high_bmp = ca == 0xEE || ca == 0xEF, b_high_bmp = cb == 0xEE || cb == 0xEF;
  if (a_supp && b_high_bmp) return -1;
  if (b_supp && a_high_bmp) return 1;
  return static_cast<unsigned char>(a[k]) < static_cast<unsigned char>(b[k]) ? -1 : 1;
}

}  // namespace

// Looked up once: fetching the digest by name on every call costs more than hashing an
// event line. The built-in digest is always there, so a failed fetch or context is
// memory running out: std::bad_alloc, the command's memory refusal like any other
// allocation (a failed first fetch is tried again on the next call).
const EVP_MD* sha256_md() {
  static const EVP_MD* const MD = [] {
    const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (md == nullptr) throw std::bad_alloc();
    return md;
  }();
  return MD;
}

Sha256::Sha256() : ctx_(nullptr) {
  const EVP_MD* md = sha256_md();
  ctx_ = EVP_MD_CTX_new();
  if (ctx_ == nullptr) throw std::bad_alloc();
  if (EVP_DigestInit_ex2(ctx_, md, nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, digest, &len);
  EVP_DigestInit_ex2(ctx_, sha256_md(), nullptr);
  return hex(digest, len);
}

void Sha256::reset() {
  if (EVP_DigestInit_ex2(ctx_, sha256_md(), nullptr) != 1) throw std::bad_alloc();
}

namespace {

// What each thread keeps from call to call: two contexts and the buffers around them.
struct ThreadState {
  Sha256 bytes;
  Sha256 payload;
  std::string canonical;                // hash_payload's chunks
  bool payload_open = false;            // a hash_payload cut short left its chunks in `payload`
  std::unique_ptr<char[]> file_buffer;  // sha256_file_hex's pieces, made at first use
};

// Held under a thread key, not as thread_local objects: the C library ends the process
// when it cannot record a thread_local's destructor for want of memory, while a key
// that cannot take its value only says so, and that is std::bad_alloc here.
pthread_key_t thread_state_key() {
  static const pthread_key_t KEY = [] {
    pthread_key_t key;
    if (pthread_key_create(&key, [](void* state) { delete static_cast<ThreadState*>(state); }) != 0)
      throw std::bad_alloc();
    return key;
  }();
  return KEY;
}

ThreadState& thread_state() {
  const pthread_key_t key = thread_state_key();
  if (void* state = pthread_getspecific(key)) return *static_cast<ThreadState*>(state);
  auto made = std::make_unique<ThreadState>();
  if (pthread_setspecific(key, made.get()) != 0) throw std::bad_alloc();
  return *made.release();
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  Sha256& hasher = thread_state().bytes;
  hasher.update(bytes);
  return hasher.finish_hex();
}

std::string sha256_bytes_hex(std::string_view bytes) { return sha256_hex(bytes); }

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  KVR_ASSIGN(const os::File file, os::open_regular_for_read(path));
  return sha256_file_hex(file);
}

Result<std::string> sha256_file_hex(const os::File& file) {
  // One buffer per thread, allocated once: a file that is only hashed is never held whole.
  constexpr std::size_t BUFFER = 1u << 20;
  std::unique_ptr<char[]>& buffer = thread_state().file_buffer;
  if (!buffer) buffer.reset(new char[BUFFER]);
  Sha256 hasher;
  for (;;) {
    KVR_ASSIGN(const std::size_t got, os::read_some(file, buffer.get(), BUFFER));
    if (got == 0) break;
    hasher.update(std::string_view(buffer.get(), got));
  }
  return hasher.finish_hex();
}

int node_object_key_cmp(std::string_view a, std::string_view b) {
  std::int64_t ia = array_index(a), ib = array_index(b);
  if (ia >= 0 && ib >= 0) return ia < ib ? -1 : ia > ib ? 1 : 0;
  if (ia >= 0) return -1;
  if (ib >= 0) return 1;
  return utf16_cmp(a, b);
}

namespace {

// An object's members in canonical key order (node_object_key_cmp).
std::vector<const json::Value::object_t::value_type*> sorted_members(
    const json::Value::object_t& obj) {
  std::vector<const json::Value::object_t::value_type*> entries;
  entries.reserve(obj.size());
  for (const auto& entry : obj) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](auto* x, auto* y) { return node_object_key_cmp(x->first, y->first) < 0; });
  return entries;
}

// Writes the canonical compact text of a value: the same bytes as
// json::to_compact(canonicalize(value)), without building the sorted copy. `flush` is
// called between members so that a caller can hand full chunks on.
template <typename Flush>
void write_canonical(std::string& out, const json::Value& value, Flush& flush) {
  switch (value.type()) {
    case json::Value::value_t::array: {
      const auto& arr = value.get_ref<const json::Value::array_t&>();
      out += '[';
      for (std::size_t k = 0; k < arr.size(); ++k) {
        if (k) out += ',';
        write_canonical(out, arr[k], flush);
      }
      out += ']';
      return;
    }
    case json::Value::value_t::object: {
      const auto& obj = value.get_ref<const json::Value::object_t&>();
      const auto entries = sorted_members(obj);
      out += '{';
      bool first = true;
      for (auto* entry : entries) {
        if (!first) out += ',';
        first = false;
        json::append_string_literal(out, entry->first);
        out += ':';
        write_canonical(out, entry->second, flush);
        flush(out);
      }
      out += '}';
      return;
    }
    case json::Value::value_t::string:
      json::append_string_literal(out, value.get_ref<const std::string&>());
      return;
    case json::Value::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case json::Value::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case json::Value::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case json::Value::value_t::number_float: json::append_float(out, value.get<double>()); return;
    default: out += "null"; return;
  }
}

}  // namespace

std::string canonical_json(const json::Value& value) {
  std::string out;
  auto keep = [](std::string&) {};
  write_canonical(out, value, keep);
  return out;
}

json::Value canonicalize(const json::Value& value) {
  if (value.is_array()) {
    json::Value out = json::Value::array();
    auto& arr = out.get_ref<json::Value::array_t&>();
    arr.reserve(value.size());
    for (const auto& item : value) arr.push_back(canonicalize(item));
    return out;
  }
  if (!value.is_object()) return value;
  const auto& obj = value.get_ref<const json::Value::object_t&>();
  const auto entries = sorted_members(obj);
  json::Value out = json::Value::object();
  auto& dst = out.get_ref<json::Value::object_t&>();
  dst.reserve(entries.size());
  for (auto* entry : entries) dst.emplace_back(entry->first, canonicalize(entry->second));
  return out;
}

std::string hash_payload(const json::Value& value) {
  // The canonical text goes to the digest in chunks through one buffer per thread.
  constexpr std::size_t CHUNK = 64 * 1024;
  ThreadState& state = thread_state();
  std::string& buffer = state.canonical;
  Sha256& hasher = state.payload;
  // A call that ran out of memory half way left its chunks in the context; a finished
  // one left it ready (finish_hex starts it anew).
  if (state.payload_open) hasher.reset();
  state.payload_open = true;
  buffer.clear();
  auto flush = [&hasher](std::string& out) {
    if (out.size() < CHUNK) return;
    hasher.update(out);
    out.clear();
  };
  write_canonical(buffer, value, flush);
  hasher.update(buffer);
  if (buffer.capacity() > 4 * CHUNK) std::string().swap(buffer);  // a huge string held no longer
  buffer.clear();
  std::string digest = hasher.finish_hex();
  state.payload_open = false;
  return digest;
}

}  // namespace kvr_core::hash

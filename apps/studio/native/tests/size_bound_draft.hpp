// The draft at the size bound, one shape for the tests and the benchmarks: its soul.md
// lands just under the 524,288-byte bound.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "kvr_studio/records.hpp"

namespace kvr_test {

// Plain sentences up to `size` bytes.
inline std::string prose(std::size_t size) {
  const std::string line =
      "River keeps the notes short, sourced and honest; she says what is not known yet. ";
  std::string s;
  while (s.size() + line.size() <= size) s += line;
  return s;
}

// `draft` with long relationship and disciplines and fifteen long exemplars.
inline kvr_studio_lib::AuthorDraft at_size_bound(kvr_studio_lib::AuthorDraft draft) {
  draft.relationship = prose(15900);
  draft.disciplines = prose(15900);
  draft.exemplars.clear();
  for (int k = 0; k < 15; ++k)
    draft.exemplars.push_back({"Asked for a source that does not exist.", prose(31000)});
  return draft;
}

}  // namespace kvr_test

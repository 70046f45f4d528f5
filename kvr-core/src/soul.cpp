#include "kvr_core/soul.hpp"

// Placeholder bodies so that dependants can build against the interface; the parser
// follows.
namespace kvr_core::soul {

Result<SoulDocument> read_soul_file(const std::filesystem::path&) {
  return fail(KvrError::message("soul reader not built yet"));
}
SoulDocument parse_soul_markdown(std::string_view markdown, std::string_view source) {
  SoulDocument doc;
  doc.name = "Unknown";
  doc.source = std::string(source);
  doc.raw = std::string(markdown);
  return doc;
}
std::unordered_map<std::string, std::string> parse_frontmatter(std::string_view) { return {}; }
std::unordered_map<std::string, std::string> extract_sections(std::string_view) { return {}; }
std::optional<std::string> title_from_markdown(std::string_view) { return std::nullopt; }
std::string section_or_empty(const SoulDocument& doc, std::string_view key) {
  auto it = doc.sections.find(std::string(key));
  return it == doc.sections.end() ? std::string() : it->second;
}
ValidateBedrock validate_bedrock(const SoulDocument&) { return {}; }
std::size_t count_axioms(std::optional<std::string_view>) { return 0; }
std::size_t count_exemplars(std::optional<std::string_view>) { return 0; }
bool is_vague_axiom(std::string_view) { return false; }
bool is_valid_soul_id(std::string_view) { return false; }
std::string stamp_soul_id(std::string_view markdown, std::string_view) { return std::string(markdown); }

}  // namespace kvr_core::soul

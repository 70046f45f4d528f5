// Record decoding from text and from values, on the record shapes the system reads from
// outside: the ledger event, the bedrock lock and the authored draft.
//
// Invariants:
//   * a text refusal is a positioned Json error;
//   * an accepted record holds only the record's fields, in the record's field order;
//   * decoding from text and decoding the value read from the same text agree: same
//     outcome and same record; when the text repeats no key, the same reason too (apart
//     from the position, and apart from the known "trailing characters" / "invalid
//     length" wording for arrays with too many elements).
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "kvr_core/json.hpp"

namespace {

namespace json = kvr_core::json;
using json::FieldSpec;
using json::FieldType;
using json::RecordSpec;

// The field order in this static spec is the order that check_fields_in_order demands of an
// accepted record. Unlike the draft specs, no third argument is given, so whatever that flag
// controls keeps its default here.
const RecordSpec& ledger_event_spec() {
  static const RecordSpec spec{"LedgerEvent",
                               {{"seq", FieldType::U64},
                                {"ts", FieldType::String},
                                {"kind", FieldType::String},
                                {"payload", FieldType::Any},
                                {"payload_sha", FieldType::String},
                                {"parent_sha", FieldType::OptionalString},
                                {"sha", FieldType::String}}};
  return spec;
}

// The lock spec mixes the map, U32 and optional-string field types, so one input exercises several
// value readers against the same key order.
const RecordSpec& lock_spec() {
  static const RecordSpec spec{"BedrockLock",
                               {{"soul_id", FieldType::String},
                                {"schema", FieldType::String},
                                {"bedrock_hash", FieldType::String},
                                {"identity_hash", FieldType::String},
                                {"sections", FieldType::StringMap},
                                {"version", FieldType::U32},
                                {"prior_bedrock_hash", FieldType::OptionalString}}};
  return spec;
}

// The nested identity and exemplar specs are function-local statics, so the pointers stored in the
// outer spec stay valid for the life of the program.
const RecordSpec& draft_spec() {
  static const RecordSpec identity{"AuthorIdentity",
                                   {{"name", FieldType::String},
                                    {"pronouns", FieldType::String},
                                    {"namingLineage", FieldType::String},
                                    {"role", FieldType::String}},
                                   true};
  static const RecordSpec exemplar{
      "AuthorExemplar", {{"context", FieldType::String}, {"output", FieldType::String}}, true};
  // The identity and exemplar fields carry pointers to the nested specs, which
  // check_fields_in_order follows when it recurses.
  static const RecordSpec spec{"AuthorDraft",
                               {{"identity", FieldType::Record, &identity},
                                {"relationship", FieldType::String},
                                {"axioms", FieldType::StringArray},
                                {"refusals", FieldType::StringArray},
                                {"exemplars", FieldType::RecordArray, &exemplar},
                                {"disciplines", FieldType::String},
                                {"signature", FieldType::String},
                                {"closure", FieldType::String}},
                               true};
  return spec;
}

// Detects a key repeated within one object anywhere in a JSON text.
struct DuplicateFinder : nlohmann::json_sax<nlohmann::json> {
  // One key set per object still open, innermost at the back. Keys are only compared within a
  // single object, so {"a":{"a":1}} is not a duplicate.
  std::vector<std::set<std::string>> open;
  bool duplicate = false;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    open.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    // key events only arrive inside an object, so open.back() exists. For {"a":1,"a":2}, the
    // second insert fails and sets duplicate.
    if (!open.back().insert(k).second) duplicate = true;
    return true;
  }
  bool end_object() override {
    open.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Returning false stops the scan; sax_parse then reports failure and has_duplicate_key yields
  // nullopt.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

// nullopt when the text could not be scanned.
std::optional<bool> has_duplicate_key(std::string_view text) {
  DuplicateFinder finder;
  // In nlohmann's sax_parse, the two trailing flags ask for strict parsing (the whole input must
  // be consumed) and for comments to be skipped.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &finder,
                                      nlohmann::json::input_format_t::json, true, true);
  if (!ok) return std::nullopt;
  return finder.duplicate;
}

std::string without_position(const std::string& text) {
  auto at = text.rfind(" at line ");
  return at == std::string::npos ? text : text.substr(0, at);
}

// A cursor into spec.fields only moves forward, so spec fields may be skipped but never revisited.
// With spec a,b,c the record {a,c} passes; {c,a} fails because the cursor has already passed a.
void check_fields_in_order(const json::Value& record, const RecordSpec& spec,
                           std::string_view input) {
  KVR_FUZZ_CHECK(record.is_object(), input);
  std::size_t next = 0;
  for (const auto& [key, value] : record.items()) {
    while (next < spec.fields.size() && spec.fields[next].name != key) ++next;
    KVR_FUZZ_CHECK(next < spec.fields.size(), key);
    const FieldSpec& field = spec.fields[next];
    // Recursion applies the same order rule to nested records at every depth.
    if (field.type == FieldType::Record) check_fields_in_order(value, *field.record, input);
    if (field.type == FieldType::RecordArray) {
      KVR_FUZZ_CHECK(value.is_array(), input);
      for (const auto& item : value) check_fields_in_order(item, *field.record, input);
    }
    // Advancing past the matched field means the same key cannot match twice.
    ++next;
  }
}

void check_spec(const RecordSpec& spec, std::string_view input,
                const kvr_core::Result<json::Value>& parsed, std::optional<bool> duplicate) {
  auto from_text = json::decode_record_text(input, spec);
  if (from_text) {
    check_fields_in_order(*from_text, spec, input);
  } else {
    // A text refusal must be a Json-kind error and must carry a position.
    KVR_FUZZ_CHECK(from_text.error().kind() == kvr_core::KvrError::Kind::Json,
                   from_text.error().text());
    KVR_FUZZ_CHECK(from_text.error().text().find(" at line ") != std::string::npos,
                   from_text.error().text());
  }
  if (!parsed) return;  // e.g. deep nesting under a skipped key: only the record reader sees it

  // The value path is checked against the text path only when the whole text also parsed as a
  // value.
  auto from_value = json::decode_record_value(*parsed, spec);
  if (from_text) {
    KVR_FUZZ_CHECK(from_value.has_value(),
                   std::string(spec.name) + ": text ok, value: " + from_value.error().text());
    // Records are compared through their compact serialisation, so field order must agree as well
    // as content.
    KVR_FUZZ_CHECK(json::to_compact(*from_text) == json::to_compact(*from_value), input);
    return;
  }
  // Reasons are compared only when the scan proved there are no repeated keys. A failed scan
  // (nullopt) or a duplicate skips the comparison, since the two readers may settle repeats
  // differently.
  if (duplicate != std::optional<bool>(false)) return;
  const std::string text_reason = without_position(from_text.error().text());
  KVR_FUZZ_CHECK(!from_value.has_value(),
                 std::string(spec.name) + ": value ok, text: " + text_reason);
  const std::string& value_reason = from_value.error().text();
  // This is the one tolerated wording gap, seen for arrays with too many elements.
  if (text_reason == "trailing characters" &&
      kvr_fuzz::starts_with(value_reason, "invalid length "))
    return;
  KVR_FUZZ_CHECK(text_reason == value_reason, std::string(spec.name) + ": text \"" + text_reason +
                                                  "\" vs value \"" + value_reason + "\"");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view input = kvr_fuzz::as_text(data, size);
  auto parsed = json::parse(input);
  // The duplicate scan runs once per input and is shared by all three specs. It is skipped when
  // the text does not parse, because check_spec returns before using it.
  std::optional<bool> duplicate = parsed ? has_duplicate_key(input) : std::nullopt;
  check_spec(ledger_event_spec(), input, parsed, duplicate);
  check_spec(lock_spec(), input, parsed, duplicate);
  check_spec(draft_spec(), input, parsed, duplicate);
  return 0;
}

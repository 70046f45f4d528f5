// kvr_studio_harness --data-dir DIR
//
// Runs the real command handler without a window. One JSON object per line on standard
// input, one answer line per request on standard output, in order:
//   request:  {"cmd": NAME, "args": ARGS, "dialog": ANSWER}
//             ANSWER answers the next dialog the command opens: null (closed without a
//             choice), {"path": TEXT} or {"url": TEXT}; it may be omitted.
//   response: {"answer": RECORD, "dialogs": [...]} or {"rejected": TEXT, "dialogs": [...]}
//             each dialog as {"kind": "folder", "title": T, "canCreateFolders": B} or
//             {"kind": "save", "title": T, "defaultName": N,
//              "filter": {"name": F, "extension": E}}.
// A line that is not such a request is answered {"error": TEXT}. A line longer than the
// shell's request limit is refused unread, as the shell refuses it:
//   {"rejected": TEXT, "dialogs": []}.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "kvr_core/json.hpp"
#include "kvr_core/result.hpp"
#include "kvr_core/warm_up.hpp"
#include "kvr_studio/commands.hpp"
#include "kvr_studio/scripted_host.hpp"

namespace {

namespace json = kvr_core::json;
using kvr_studio_lib::DialogAnswer;
using kvr_studio_lib::DialogPath;
using kvr_studio_lib::DialogUrl;

kvr_core::Result<DialogAnswer> dialog_answer(const json::Value& request) {
  auto it = request.find("dialog");
  if (it == request.end() || it->is_null()) return DialogAnswer();
  if (it->is_object() && it->size() == 1) {
    if (auto path = it->find("path"); path != it->end() && path->is_string()) {
      return DialogAnswer(DialogPath{path->get<std::string>()});
    }
    if (auto url = it->find("url"); url != it->end() && url->is_string()) {
      return DialogAnswer(DialogUrl{url->get<std::string>()});
    }
  }
  return kvr_core::fail(
      kvr_core::KvrError::message("\"dialog\" must be null, {\"path\": TEXT} or {\"url\": TEXT}"));
}

json::Value dialogs_json(const std::vector<kvr_studio_lib::OpenedDialog>& opened) {
  json::Value list = json::Value::array();
  for (const auto& dialog : opened) {
    json::Value entry = json::Value::object();
    json::push_entry(entry, "kind", dialog.kind);
    json::push_entry(entry, "title", dialog.title);
    if (dialog.kind == "folder") {
      json::push_entry(entry, "canCreateFolders", dialog.can_create_folders);
    } else {
      json::push_entry(entry, "defaultName", dialog.default_name);
      json::Value filter = json::Value::object();
      json::push_entry(filter, "name", dialog.filter.name);
      json::push_entry(filter, "extension", dialog.filter.extension);
      json::push_entry(entry, "filter", std::move(filter));
    }
    list.push_back(std::move(entry));
  }
  return list;
}

std::string error_line(std::string_view text) {
  std::string out = "{\"error\":";
  json::append_string_literal(out, text);
  out += '}';
  return out;
}

std::string respond(std::string_view line, kvr_studio_lib::ScriptedHost& host) {
  auto request = json::parse(line);
  if (!request) return error_line("bad request line: " + request.error().text());
  if (!request->is_object()) return error_line("a request must be a JSON object");
  auto cmd = request->find("cmd");
  if (cmd == request->end() || !cmd->is_string()) return error_line("\"cmd\" must be a string");
  auto answer = dialog_answer(*request);
  if (!answer) return error_line(answer.error().text());

  host.clear();
  host.answer_next(std::move(answer).value());
  auto args_it = request->find("args");
  const json::Value args = args_it == request->end() ? json::Value::object() : *args_it;

  const auto outcome = kvr_studio_lib::handle_command(cmd->get<std::string>(), args, host);
  std::string out;
  if (const auto* answered = std::get_if<kvr_studio_lib::CommandAnswer>(&outcome)) {
    out = "{\"answer\":" + answered->record_json;
  } else {
    out = "{\"rejected\":";
    json::append_string_literal(out, std::get<kvr_studio_lib::CommandRejection>(outcome).text);
  }
  out += ",\"dialogs\":" + json::to_compact(dialogs_json(host.opened())) + "}";
  return out;
}

// Reads one line without its LF into `line`, keeping at most `keep` bytes of it so
// that a huge line costs no memory; answers the line's whole length, or nothing at the
// end of the input.
std::optional<std::size_t> read_line(std::istream& in, std::string& line, std::size_t keep) {
  line.clear();
  std::streambuf* buffer = in.rdbuf();
  std::size_t length = 0;
  for (int c = buffer->sbumpc(); c != std::char_traits<char>::eof(); c = buffer->sbumpc()) {
    if (c == '\n') return length;
    if (length++ < keep) line.push_back(static_cast<char>(c));
  }
  if (length == 0) return std::nullopt;
  return length;
}

std::string oversized_line() {
  std::string out = "{\"rejected\":";
  json::append_string_literal(out, kvr_studio_lib::oversized_request_text());
  return out + ",\"dialogs\":[]}";
}

}  // namespace

int main(int argc, char** argv) {
  std::string data_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--data-dir" && i + 1 < argc) {
      data_dir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: kvr_studio_harness --data-dir DIR\n");
      return 2;
    }
  }
  if (data_dir.empty()) {
    std::fprintf(stderr, "usage: kvr_studio_harness --data-dir DIR\n");
    return 2;
  }

  kvr_core::warm_up();  // before the first request, as the window does at start-up
  kvr_studio_lib::ScriptedHost host(data_dir);
  std::ios::sync_with_stdio(false);
  std::string line;
  while (auto length = read_line(std::cin, line, kvr_studio_lib::MAX_REQUEST_BYTES)) {
    if (*length > kvr_studio_lib::MAX_REQUEST_BYTES) {
      std::cout << oversized_line() << '\n' << std::flush;
      continue;
    }
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::cout << respond(line, host) << '\n' << std::flush;
  }
  return 0;
}

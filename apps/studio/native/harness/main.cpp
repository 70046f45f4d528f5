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
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "kvr_core/allocator.hpp"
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

void write_line(const std::string& line) { std::cout << line << '\n' << std::flush; }

// Writes the answer line in pieces: the record, which holds a sealed text, is not copied
// again once the command has answered.
void write_answer(const kvr_studio_lib::CommandOutcome& outcome, const std::string& dialogs) {
  if (const auto* answered = std::get_if<kvr_studio_lib::CommandAnswer>(&outcome)) {
    std::cout << "{\"answer\":" << answered->record_json;
  } else {
    std::string rejected = "{\"rejected\":";
    json::append_string_literal(rejected, std::get<kvr_studio_lib::CommandRejection>(outcome).text);
    std::cout << rejected;
  }
  std::cout << ",\"dialogs\":" << dialogs << "}\n" << std::flush;
}

void respond(std::string_view line, kvr_studio_lib::ScriptedHost& host) {
  auto request = json::parse(line);
  if (!request) return write_line(error_line("bad request line: " + request.error().text()));
  if (!request->is_object()) return write_line(error_line("a request must be a JSON object"));
  auto cmd = request->find("cmd");
  if (cmd == request->end() || !cmd->is_string()) {
    return write_line(error_line("\"cmd\" must be a string"));
  }
  auto answer = dialog_answer(*request);
  if (!answer) return write_line(error_line(answer.error().text()));

  host.clear();
  host.answer_next(std::move(answer).value());
  auto args_it = request->find("args");
  const json::Value args = args_it == request->end() ? json::Value::object() : *args_it;

  const auto outcome = kvr_studio_lib::handle_command(cmd->get<std::string>(), args, host);
  write_answer(outcome, json::to_compact(dialogs_json(host.opened())));
}

// The answer to a request that memory could not hold before its command ran, or whose
// small answer line could not be built after it: a constant, written without allocating.
void write_out_of_memory_line() {
  static constexpr char LINE[] = "{\"error\":\"not enough memory to answer the request\"}\n";
  std::cout.clear();
  std::cout.write(LINE, sizeof LINE - 1);
  std::cout.flush();
}

// Standard input, read with read(2): a read error is an answer here, where an input
// stream would throw it from inside its buffer.
class InputLines {
 public:
  // Reads one line without its LF into `line`, keeping at most `keep` bytes of it so that
  // a huge line costs no memory; answers the line's whole length, or nothing at the end
  // of the input, or the error that stopped the reading.
  kvr_core::Result<std::optional<std::size_t>> next(std::string& line, std::size_t keep) {
    line.clear();
    std::size_t length = 0;
    for (;;) {
      if (at_ == end_) {
        const ssize_t got = ::read(STDIN_FILENO, buffer_, sizeof buffer_);
        if (got < 0) {
          if (errno == EINTR) continue;
          return kvr_core::fail(kvr_core::KvrError::io(errno));
        }
        if (got == 0) break;
        at_ = 0;
        end_ = static_cast<std::size_t>(got);
      }
      const char c = buffer_[at_++];
      if (c == '\n') return std::optional<std::size_t>(length);
      if (length++ < keep) line.push_back(c);
    }
    if (length == 0) return std::optional<std::size_t>();
    return std::optional<std::size_t>(length);
  }

 private:
  char buffer_[64 * 1024];
  std::size_t at_ = 0;
  std::size_t end_ = 0;
};

std::string oversized_line() {
  std::string out = "{\"rejected\":";
  json::append_string_literal(out, kvr_studio_lib::oversized_request_text());
  return out + ",\"dialogs\":[]}";
}

}  // namespace

int main(int argc, char** argv) {
  // Read without allocating: until the reserve is held, nothing may throw (see below).
  std::string_view data_dir;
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

  // The program's allocator policy, set before any thread starts, so that the commands
  // cost here what they cost in the window.
  kvr_core::keep_request_buffers_in_the_heap();
  const auto cannot_start = [] {
    std::fputs("kvr_studio_harness: not enough memory to start\n", stderr);
    return 1;
  };
  // Nothing is thrown before the reserve is held: so near the limit, even the C++
  // runtime's own spare room for exceptions may be missing, and a throw ends the process.
  if (!kvr_core::keep_a_memory_reserve()) return cannot_start();
  // Before the first request, as the window does at start-up.
  if (!kvr_core::warm_up()) return cannot_start();
  std::optional<kvr_studio_lib::ScriptedHost> host;
  std::string line;
  try {
    host.emplace(std::string(data_dir));
    std::ios::sync_with_stdio(false);
    std::cout << std::flush;  // the output buffer is made now, not under the first answer
    line.reserve(kvr_studio_lib::MAX_REQUEST_BYTES);  // reading a line never allocates
  } catch (const std::bad_alloc&) {
    return cannot_start();
  }
  static InputLines input;  // its buffer is large for a stack
  for (;;) {
    std::optional<std::size_t> length;
    try {
      auto next = input.next(line, kvr_studio_lib::MAX_REQUEST_BYTES);
      if (!next) {
        std::cout << std::flush;
        std::fprintf(stderr, "kvr_studio_harness: cannot read the requests: %s\n",
                     next.error().text().c_str());
        return 1;
      }
      length = *next;
    } catch (const std::bad_alloc&) {  // only the text of a read error allocates
      std::cout << std::flush;
      std::fputs("kvr_studio_harness: cannot read the requests\n", stderr);
      return 1;
    }
    if (!length) break;
    const bool oversized = *length > kvr_studio_lib::MAX_REQUEST_BYTES;
    if (!oversized && line.find_first_not_of(" \t\r") == std::string::npos) continue;
    try {
      if (oversized) {
        write_line(oversized_line());
      } else {
        respond(line, *host);
      }
    } catch (const std::bad_alloc&) {
      write_out_of_memory_line();
    }
  }
  return 0;
}

// The page's messages on mutated text, against a live run of pressonce:
// every message gets replies that are JSON objects with a type, an error's
// message is one clean sentence, the updates that follow still build, and
// the run is unharmed (nothing a page sends faults it).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "sim/env/machine.h"
#include "sim/frontends/web/web_board.h"
#include "sim/frontends/web/web_protocol.h"
#include "sim/session/session.h"

namespace {

struct Page {
  std::unique_ptr<labsim::Session> session;
  std::unique_ptr<labsim::web::WebBoard> board;
  std::unique_ptr<labsim::web::Protocol> protocol;
};

Page& page() {
  static Page* p = [] {
    std::string error;
    auto m = labsim::Machine::load(std::string(LAB_IMAGE_DIR) + "/pressonce.elf", "", &error);
    labsim::fuzz::require(m != nullptr, "the pressonce image does not load", error);
    auto* pg = new Page;
    pg->session = std::make_unique<labsim::Session>(std::move(m), labsim::Pace::unpaced());
    pg->board = std::make_unique<labsim::web::WebBoard>(*pg->session, std::vector<std::string>{"main"});
    pg->protocol = std::make_unique<labsim::web::Protocol>(*pg->board);
    pg->session->start(true);
    return pg;
  }();
  return *p;
}

void check_message(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  labsim::fuzz::require(!j.is_discarded() && j.is_object(), "a reply that is not a JSON object", text);
  auto type = j.find("type");
  labsim::fuzz::require(type != j.end() && type->is_string(), "a reply without its type", text);
  if (*type == "error") {
    auto message = j.find("message");
    labsim::fuzz::require(message != j.end() && message->is_string(), "an error without its message", text);
    labsim::fuzz::check_refusal(message->get<std::string>());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace labsim;
  Page& p = page();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  web::ClientView view;
  for (const std::string& reply : p.protocol->handle(text, view)) check_message(reply);
  const std::string u = p.protocol->update(p.board->snapshot(), view);
  if (!u.empty()) check_message(u);
  p.protocol->closed(view);
  // A page may stop the run at a breakpoint or pause it, never fault it.
  const Halt halt = p.session->status().halt;
  fuzz::require(halt != Halt::kFault && halt != Halt::kUnhandledException, "a page's message faulted the run");
  // The next input finds the board paused, as the page's first message
  // does: a run left going would compete with every later input for the
  // machine (tens of inputs a second instead of hundreds).
  p.session->pause();
  return 0;
}

#include "web/events.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "web/views.h"

namespace qb::web {

std::string sseFrame(std::string_view event, std::string_view data) {
  std::string out = "event: ";
  out += event;
  out += '\n';
  for (;;) {
    auto nl = data.find_first_of("\r\n");
    out += "data: ";
    out += data.substr(0, nl);
    out += '\n';
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + (data.substr(nl, 2) == "\r\n" ? 2 : 1));
  }
  out += '\n';
  return out;
}

void watchMail(Backend& backend, const Context& ctx, std::chrono::seconds hold,
               const std::function<void(std::string frame)>& publish) {
  std::optional<std::string> cursor;
  while (ctx.alive()) {
    if (!cursor) {
      auto newest = backend.listMessages(ctx, "", 1, 0);
      if (!newest) {
        ctx.sleepFor(std::chrono::seconds(2));
        continue;
      }
      cursor = newest->empty() ? "" : newest->front().ID;
    }
    const auto asked = std::chrono::steady_clock::now();
    auto r = backend.listMessages(ctx, *cursor, 50, hold.count());
    if (!r) {
      if (ctx.ended()) break;
      publish(sseFrame("trouble", Json{{"error", r.error().text()}}.dump()));
      cursor.reset();  // listed again once the service answers
      ctx.sleepFor(std::chrono::seconds(2));
      continue;
    }
    // Oldest first, so the page stacks them newest on top.
    for (auto it = r->rbegin(); it != r->rend(); ++it) publish(sseFrame("message", messageJson(*it, false).dump()));
    if (!r->empty()) {
      cursor = r->front().ID;
      continue;
    }
    // A service that answers at once instead of holding the wait is asked
    // again once a second, not in a tight loop.
    const auto took = std::chrono::steady_clock::now() - asked;
    if (took < std::chrono::seconds(1)) ctx.sleepFor(std::chrono::seconds(1) - took);
  }
}

}  // namespace qb::web

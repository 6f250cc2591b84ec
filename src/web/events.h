// New mail on its way to the page: one watcher holds the mail service's
// long poll and hands each message, as a Server-Sent Events frame, to
// whatever publishes them (the engine's open streams).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "web/backend.h"

namespace qb::web {

// One frame: every line of data on its own "data:" line (a newline inside
// data must not end the event early).
std::string sseFrame(std::string_view event, std::string_view data);

// Until ctx ends: new messages, oldest first, as "message" frames; a
// failing service as "trouble" frames, asked again after a pause.
void watchMail(Backend& backend, const Context& ctx, std::chrono::seconds hold,
               const std::function<void(std::string frame)>& publish);

}  // namespace qb::web

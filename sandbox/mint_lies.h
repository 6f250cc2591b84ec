// The lying mint: a mint that does the honest thing and says something else.
// Its books and proof states stay honest; only replies change, through the
// faults that run after a route (truncate_signatures, unkeyed_change and the
// lies), which the mint's routes tell with rewriteMintReply. A lie by name
// is the set of those faults on every route whose reply carries what it
// changes (see the README's table).
#pragma once

#include <httplib.h>

#include <optional>
#include <string>
#include <vector>

#include "faults.h"
#include "server.h"

namespace sandbox {

// The lies by name, in the order the control interface lists them.
std::vector<std::string> lieNames();

// The faults that tell the lie a control request {"lie", "times", "skip",
// "value"} names, at the mint under `base`; nullopt with `error` set when
// the lie is unknown or a fault would not be valid.
std::optional<std::vector<Fault>> lieFaults(const json& request, const std::string& base, std::string& error);

// Rewrites a mint route's JSON reply as a rewriting fault says: drops the
// last signature, gives the change an amount without a key, or tells one of
// the lies; a reply without what the fault changes stays as it is.
void rewriteMintReply(const Fault& fault, httplib::Response& res);

}  // namespace sandbox

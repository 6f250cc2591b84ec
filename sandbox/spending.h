// The mint's check of spending conditions on inputs: a secret that is a
// well-known secret (a JSON array) must be a lock to keys of kind "P2PK"
// with signatures on the inputs, and the input's witness must meet it.
// Written for the sandbox from the protocol text alone; it shares no code
// with the client's locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sandbox {

struct ConditionRefusal {
  bool malformed = false;  // no witness could ever spend the secret
  std::string why;
};

// nullopt when the input may be spent: a plain secret, or a lock whose main
// keys signed (n_sigs of them), or, from its locktime on, whose refund keys
// signed (n_sigs_refund; anyone when it names none). `witness` is the
// input's "witness" text, null when it has none.
std::optional<ConditionRefusal> checkSpendingCondition(std::string_view secret, const std::string* witness,
                                                       std::int64_t now);

}  // namespace sandbox

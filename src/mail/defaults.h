// Built-in service locations, used when the environment names none. They are
// kept together so that a deployment changes them in one place.
#pragma once

#include <string_view>

namespace qb::defaults {

// The mail service (QUILLBOX_URL).
inline constexpr std::string_view kServiceURL = "https://api.quillbox.app";
// The Cashu mint (QUILLBOX_MINT); its path is "/Bitcoin".
inline constexpr std::string_view kMintURL = "https://mint.quillbox.app/Bitcoin";
// The Lightning-address service (QUILLBOX_COINPERCH_URL), and the host used in
// Lightning addresses when that URL yields none.
inline constexpr std::string_view kCoinperchURL = "https://coinperch.app";
inline constexpr std::string_view kCoinperchHost = "coinperch.app";

}  // namespace qb::defaults

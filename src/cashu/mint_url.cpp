/*
 * Normalises mint addresses: the constructor cuts trailing slashes from the stored text, while
 * sameMint compares lower-cased copies without default ports, so the stored text is not altered.
 */
#include "cashu/mint_url.h"

#include <cctype>

#include "base/encoding.h"

namespace qb::cashu {

namespace {

// Scheme and host in lower case, the scheme's default port dropped.
std::string comparable(std::string_view url) {
  std::string u(url);
  auto scheme = u.find("://");
  if (scheme == std::string::npos) return u;
  std::size_t hostEnd = u.find_first_of("/?#", scheme + 3);
  if (hostEnd == std::string::npos) hostEnd = u.size();
  for (std::size_t i = 0; i < hostEnd; ++i) u[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(u[i])));
  std::string_view sch(u.data(), scheme);
  std::string_view authority(u.data() + scheme + 3, hostEnd - scheme - 3);
  for (std::string_view port : {sch == "https" ? ":443" : "", sch == "http" ? ":80" : ""})
    if (!port.empty() && authority.ends_with(port)) {
      // The erase shifts the text that authority views, so the loop must end here.
      u.erase(hostEnd - port.size(), port.size());
      break;
    }
  return u;
}

}  // namespace

MintUrl::MintUrl(std::string_view text) : text_(trimTrailingSlashes(text)) {}

bool MintUrl::sameMint(const MintUrl& other) const { return comparable(text_) == comparable(other.text_); }

}  // namespace qb::cashu

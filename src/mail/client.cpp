#include "mail/client.h"

#include "base/encoding.h"
#include "nostr/nip19.h"
#include "nostr/nip98.h"

namespace qb::mail {

namespace {

// The "error" member of a JSON object body, when it is a non-empty string.
std::string errorText(const std::string& body) {
  auto v = json::parse(body);
  if (v && v->is_object()) {
    if (auto it = v->find("error"); it != v->end() && it->is_string()) {
      const auto& s = it->get_ref<const std::string&>();
      if (!s.empty()) return s;
    }
  }
  return std::string(trimSpace(body));
}

// The discovery document is read whatever the status, up to its first value.
struct DiscoveryPolicy {
  static constexpr bool refuseTruncated = true;
  Result<std::optional<json::Value>> accept(HttpResponse& resp, bool) const {
    auto v = json::parseFirst(resp.body);
    if (!v) return fail(v.error());
    return std::optional<json::Value>(std::move(*v));
  }
};

}  // namespace

Status ServicePolicy::refuse(HttpResponse& resp) const {
  if (resp.status < 300) return {};
  return fail(APIError::make(resp.status, std::move(resp.body)));
}

Result<std::optional<json::Value>> ServicePolicy::accept(HttpResponse& resp, bool wanted) const {
  if (auto s = refuse(resp); !s) return fail(s.error());
  if (!wanted || resp.body.empty()) return std::optional<json::Value>();
  auto v = json::parse(resp.body);
  if (!v) return fail(v.error());
  return std::optional<json::Value>(std::move(*v));
}

Error APIError::make(std::int64_t status, std::string body) {
  auto d = std::make_shared<APIError>();
  d->Status = status;
  d->Body = std::move(body);
  std::string text = sprintf("quillbox: %lld %s", static_cast<long long>(status), errorText(d->Body).c_str());
  return Error(std::move(text), std::move(d));
}

Result<LoadedKey> LoadKey(const std::string& path, bool allowCreate, FileSystem& fs) {
  auto content = fs.readRegularFile(path, kMaxKeyFile);
  if (content) {
    LoadedKey k{std::string(trimSpace(content->data)), false, ""};
    wipe(content->data.data(), content->data.size());
    if (content->mode & 077)
      k.warning = sprintf("quillbox: warning: key file %s can be read or written by other users (chmod 600 it)",
                          quote(path).c_str());
    return k;
  }
  if (isNotFound(content.error()) && allowCreate) {
    if (auto s = fs.mkdirAll(dirName(path), 0700); !s) return std::unexpected(s.error());
    LoadedKey k{nostr::encodeNsec(nostr::SecretKey::generate()), true, ""};
    std::string line = k.text + "\n";
    auto written = fs.createExclusive(path, line, 0600);
    wipe(line.data(), line.size());
    if (!written) return std::unexpected(written.error());
    return k;
  }
  // The read error itself is not shown: the remedy is the same whatever it
  // was, a FIFO, a device or an oversized file included (refused unread).
  return fail(noKeyText(path));
}

std::string noKeyText(const std::string& path) {
  // A path as a shell reads it back: quoted unless it is plain.
  auto shell = [](const std::string& p) {
    if (!p.empty() && p.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+,:@") ==
                          std::string::npos)
      return p;
    std::string q = "'";
    for (char c : p) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  // The line makes the folder and keeps the new file owner-only, so it works
  // as typed on a fresh machine.
  return "no key: run quillbox init to make one and its mailbox, or make one with (umask 077; mkdir -p " +
         shell(dirName(path)) + "; quillbox keygen > " + shell(path) + ")";
}

Result<Client> Client::New(std::string_view base, std::string_view keyText) {
  std::string_view text = trimSpace(keyText);
  std::optional<nostr::SecretKey> key;
  if (text.size() >= 5 && text.substr(0, 5) == "nsec1") {
    auto k = nostr::decodeNsec(text);
    if (!k) return fail(Error::wrap("bad nsec: ", k.error()));
    key = *k;
  } else {
    auto k = nostr::SecretKey::parse(text);
    if (!k) return fail(nostr::secretKeyError(k.error()));
    key = *k;
  }
  Client c(*key);
  c.Base = std::string(trimTrailingSlashes(base));
  c.HTTP.timeout = kServiceTimeout;
  return c;
}

std::string Client::Npub() const { return nostr::encodeNpub(key_.publicKey()); }

Status Client::authorize(const Context& ctx, HttpRequest& req, std::int64_t difficulty,
                         std::shared_ptr<nostr::MineProgress> progress) const {
  auto auth = nostr::Header(ctx, key_, req.method, req.url, difficulty, req.body, std::move(progress));
  if (!auth) return fail(auth.error());
  req.headers.emplace_back("Authorization", std::move(*auth));
  return {};
}

Result<std::string> Client::Do(const Context& ctx, std::string_view method, std::string_view path,
                               std::int64_t difficulty, std::string_view body) const {
  HttpRequest req;
  req.method = std::string(method);
  req.url = Base + std::string(path);
  req.body = std::string(body);
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  if (auto s = authorize(ctx, req, difficulty, nullptr); !s) return fail(s.error());
  auto resp = http_json::send(ctx, HTTP, std::move(req), ServicePolicy{});
  if (!resp) return fail(resp.error());
  return std::move(resp->body);
}

Result<mail::Discovery> Client::Discovery(const Context& ctx) const {
  mail::Discovery d;
  auto req = http_json::request(std::string_view("GET"), Base + "/.well-known/quillbox", http_json::kNoBody);
  if (auto s = http_json::exchange(ctx, HTTP, std::move(req), DiscoveryPolicy{}, &d); !s) return fail(s.error());
  return d;
}

}  // namespace qb::mail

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

// An answer cut at the size cap would decode as something else, or not at all.
Status refuseTruncated(const HttpResponse& resp, std::string_view method, const std::string& url, std::size_t cap) {
  if (!resp.truncated) return {};
  return fail(sprintf("%.*s %s: answer larger than %zu bytes", static_cast<int>(method.size()), method.data(),
                      quote(url).c_str(), cap));
}

}  // namespace

Error APIError::make(std::int64_t status, std::string body) {
  auto d = std::make_shared<APIError>();
  d->Status = status;
  d->Body = std::move(body);
  std::string text = sprintf("quillbox: %lld %s", static_cast<long long>(status), errorText(d->Body).c_str());
  return Error(std::move(text), std::move(d));
}

std::string DefaultKeyFile() { return joinPath(joinPath(joinPath(homeDir(), ".config"), "quillbox"), "nsec"); }

Result<LoadedKey> LoadKey(const std::string& given, bool allowCreate, FileSystem& fs) {
  std::string path = given.empty() ? DefaultKeyFile() : given;
  auto content = fs.readRegularFile(path, kMaxKeyFile);
  if (content) {
    LoadedKey k{std::string(trimSpace(content->data)), false, ""};
    if (content->mode & 077)
      k.warning = sprintf("quillbox: warning: key file %s can be read or written by other users (chmod 600 it)",
                          quote(path).c_str());
    return k;
  }
  if (isNotFound(content.error()) && allowCreate) {
    if (auto s = fs.mkdirAll(dirName(path), 0700); !s) return std::unexpected(s.error());
    std::string nsec = nostr::encodeNsec(nostr::SecretKey::generate());
    if (auto s = fs.createExclusive(path, nsec + "\n", 0600); !s) return std::unexpected(s.error());
    return LoadedKey{std::move(nsec), true};
  }
  // The read error itself is not shown: the remedy is the same whatever it
  // was, a FIFO, a device or an oversized file included (refused unread).
  return fail(sprintf("no key: set QUILLBOX_NSEC or write an nsec to %s (quillbox keygen > %s)", path.c_str(),
                      path.c_str()));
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

std::string Client::skHex() const { return hexEncode(key_.bytes().data(), key_.bytes().size()); }

Result<std::string> Client::Do(const Context& ctx, std::string_view method, std::string_view path,
                               std::int64_t difficulty, std::string_view body) const {
  std::string url = Base + std::string(path);
  std::string sk = skHex();
  auto auth = nostr::Header(ctx, sk, method, url, difficulty, body);
  wipe(sk.data(), sk.size());
  if (!auth) return std::unexpected(auth.error());
  HttpRequest req;
  req.method = std::string(method);
  req.url = std::move(url);
  req.headers.emplace_back("Authorization", std::move(*auth));
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::string(body);
  auto resp = HTTP.send(ctx, std::move(req));
  if (!resp) return std::unexpected(resp.error());
  if (auto s = refuseTruncated(*resp, method, Base + std::string(path), HTTP.maxBody); !s) return fail(s.error());
  if (resp->status < 300) return std::move(resp->body);
  return fail(APIError::make(resp->status, std::move(resp->body)));
}

Result<mail::Discovery> Client::Discovery(const Context& ctx) const {
  HttpRequest req;
  req.method = "GET";
  req.url = Base + "/.well-known/quillbox";
  auto resp = HTTP.send(ctx, std::move(req));
  if (!resp) return std::unexpected(resp.error());
  if (auto s = refuseTruncated(*resp, "GET", Base + "/.well-known/quillbox", HTTP.maxBody); !s) return fail(s.error());
  mail::Discovery d;
  if (auto s = json::decodeFirst(resp->body, d); !s) return std::unexpected(s.error());
  return d;
}

}  // namespace qb::mail

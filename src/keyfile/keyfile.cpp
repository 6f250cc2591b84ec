#include "keyfile/keyfile.h"

#include "base/encoding.h"
#include "nostr/nip19.h"

namespace qb::keyfile {

Result<SecretText> plainText(const nostr::SecretKey& key) { return SecretText(nostr::encodeNsec(key)); }

Result<LoadedKey> LoadKey(const std::string& path, bool allowCreate, FileSystem& fs, const KeyWriter& write) {
  auto content = fs.readRegularFile(path, kMaxKeyFile);
  if (content) {
    SecretText whole(std::move(content->data));
    LoadedKey k{SecretText(std::string(trimSpace(whole.view()))), false, ""};
    if (content->mode & 077)
      k.warning = sprintf("quillbox: warning: key file %s can be read or written by other users (chmod 600 it)",
                          quote(path).c_str());
    return k;
  }
  if (isNotFound(content.error()) && allowCreate) {
    auto text = (write ? write : KeyWriter(plainText))(nostr::SecretKey::generate());
    if (!text) return std::unexpected(text.error());
    if (auto s = fs.mkdirAll(dirName(path), 0700); !s) return std::unexpected(s.error());
    SecretText line;
    line.buffer().reserve(text->size() + 1);
    line.buffer().append(text->view()).push_back('\n');
    if (auto written = fs.createExclusive(path, line.view(), 0600); !written) return std::unexpected(written.error());
    return LoadedKey{std::move(*text), true, ""};
  }
  // The read error itself is not shown: the remedy is the same whatever it
  // was, a FIFO, a device or an oversized file included (refused unread).
  return fail(
      sprintf("no key: set QUILLBOX_NSEC or write an nsec to %s (quillbox keygen > %s)", path.c_str(), path.c_str()));
}

Result<nostr::SecretKey> parsePlainKey(std::string_view keyText) {
  std::string_view text = trimSpace(keyText);
  if (text.size() >= 5 && text.substr(0, 5) == "nsec1") {
    auto k = nostr::decodeNsec(text);
    if (!k) return fail(Error::wrap("bad nsec: ", k.error()));
    return *k;
  }
  auto k = nostr::SecretKey::parse(text);
  if (!k) return fail(nostr::secretKeyError(k.error()));
  return *k;
}

Status rewriteKeyFile(const std::string& path, std::string_view text, FileSystem& fs) {
  SecretText line;
  line.buffer().reserve(text.size() + 1);
  line.buffer().append(text).push_back('\n');
  return fs.replaceFile(path, line.view());
}

}  // namespace qb::keyfile

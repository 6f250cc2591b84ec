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

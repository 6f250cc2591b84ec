/*
 * Makes the account calls to the mail service: mailbox, aliases, outbox, storage and Lightning
 * address. Plain reads share get, which decodes a signed GET into a record, while calls that
 * change something fill a body struct and use doJSON directly. A failed step ends the call, and
 * its error goes to the caller.
 */
#include "mail/bodies.h"
#include "mail/client.h"

namespace qb::mail {

namespace {

// A plain authorised GET decoded into T.
template <class T>
Result<T> get(const Client& c, const Context& ctx, std::string_view path) {
  T out;
  if (auto s = c.doJSON(ctx, "GET", path, kNoBody, 0, &out); !s) return fail(s.error());
  return out;
}

}  // namespace

Result<mail::Mailbox> Client::CreateMailbox(const Context& ctx, std::string_view name,
                                            std::shared_ptr<nostr::MineProgress> progress) const {
  // The difficulty the POST must meet comes from the discovery document, so a failed discovery
  // ends the call before anything is created.
  auto d = Discovery(ctx);
  if (!d) return fail(d.error());
  NameBody body{std::string(name)};
  mail::Mailbox out;
  if (auto s = doJSON(ctx, "POST", "/v1/mailbox", &body, d->CreatePoW, &out, std::move(progress)); !s)
    return fail(s.error());
  return out;
}

Result<mail::Mailbox> Client::Mailbox(const Context& ctx) const {
  // Inside Client the bare name Mailbox means this method, so the record type needs its mail::
  // prefix.
  return get<mail::Mailbox>(*this, ctx, "/v1/mailbox");
}

Result<mail::Alias> Client::CreateAlias(const Context& ctx, std::int64_t ttlHours, std::string_view allowFrom,
                                        std::string_view label) const {
  AliasBody body{std::string(allowFrom), std::string(label), ttlHours};
  mail::Alias out;
  if (auto s = doJSON(ctx, "POST", "/v1/aliases", &body, 0, &out); !s) return fail(s.error());
  return out;
}

Result<std::optional<std::vector<mail::Alias>>> Client::Aliases(const Context& ctx) const {
  auto list = get<AliasList>(*this, ctx, "/v1/aliases");
  if (!list) return fail(list.error());
  // The optional is handed on as decoded, so callers must check it before use.
  return std::move(list->Aliases);
}

Result<mail::Outbox> Client::Outbox(const Context& ctx) const { return get<mail::Outbox>(*this, ctx, "/v1/outbox"); }

Result<mail::Storage> Client::Storage(const Context& ctx) const {
  return get<mail::Storage>(*this, ctx, "/v1/storage");
}

Result<mail::Mailbox> Client::SetLightning(const Context& ctx, std::string_view address) const {
  LightningBody body{std::string(address)};
  mail::Mailbox out;
  if (auto s = doJSON(ctx, "PUT", "/v1/lightning", &body, 0, &out); !s) return fail(s.error());
  return out;
}

}  // namespace qb::mail

/*
 * Puts the shared control routes on the server: each handler reads or changes the request log, the
 * fault injector or the invoice book and answers in JSON. The handlers keep no state of their own;
 * they hold references to the server and the book, so both must outlive the routes.
 */
#include "control.h"

namespace sandbox {

// The preimage is null until the invoice is paid, so a test cannot obtain it here without paying
// first.
json invoiceJson(const Invoice& inv) {
  return {{"id", inv.id},
          {"bolt11", inv.bolt11},
          {"payment_hash", inv.payment_hash},
          {"preimage", inv.paid ? json(inv.preimage) : json(nullptr)},  // the payer learns it
          {"description", inv.description},
          {"expiry", inv.expiry_seconds},
          {"amount_sats", inv.amount_sats},
          {"purpose", inv.purpose},
          {"owner", inv.owner},
          {"status", inv.status()},
          {"redeemed", inv.redeemed},
          {"created_at", inv.created_at},
          {"paid_at", inv.paid_at}};
}

void registerControlRoutes(Server& server, InvoiceBook& invoices) {
  auto control = [&server](const char* method, const char* path, RouteHandler h) {
    server.route({method, path, Access::Control}, std::move(h));
  };
  control("GET", "/_control/requests", [&server](Call& c) { c.reply(200, {{"requests", server.log().dump()}}); });
  control("DELETE", "/_control/requests", [&server](Call& c) {
    server.log().clear();
    c.reply(200, {{"ok", true}});
  });
  control("GET", "/_control/connections", [&server](Call& c) { c.reply(200, server.log().connections()); });
  control("DELETE", "/_control/connections", [&server](Call& c) {
    server.log().clearConnections();
    c.reply(200, {{"ok", true}});
  });
  control("GET", "/_control/invoices", [&invoices](Call& c) {
    json list = json::array();
    for (const auto& inv : invoices.all()) list.push_back(invoiceJson(inv));
    c.reply(200, {{"invoices", list}, {"node_pubkey", invoices.nodePubkey()}});
  });
  control("POST", "/_control/invoices/pay", [&invoices](Call& c) {
    auto body = c.jsonObjectBody();
    if (!body) return;
    std::optional<Invoice> inv;
    // The first field that holds a string decides, in the order id, bolt11, payment_hash. If an id
    // is given but unknown, the answer is 404 even when a valid bolt11 stands beside it; an id
    // that is not a string is passed over.
    if (auto id = body->find("id"); id != body->end() && id->is_string()) {
      inv = invoices.lookup(id->get<std::string>());
    } else if (auto b = body->find("bolt11"); b != body->end() && b->is_string()) {
      inv = invoices.lookupBolt11(b->get<std::string>());
    } else if (auto h = body->find("payment_hash"); h != body->end() && h->is_string()) {
      inv = invoices.lookupHash(h->get<std::string>());
    } else {
      return c.error(400, "give \"id\", \"bolt11\" or \"payment_hash\"");
    }
    if (!inv) return c.error(404, "invoice not found");
    // Whichever field found the invoice, it is marked by its own id, and the reply is built from
    // what markPaid returns rather than from the copy looked up before.
    c.reply(200, invoiceJson(*invoices.markPaid(inv->id)));
  });
  control("GET", "/_control/faults", [&server](Call& c) {
    // The list and the held count are read under separate locks, so a request may start or stop
    // waiting between them.
    c.reply(200, {{"faults", server.faults().list()}, {"held", server.faults().held()}});
  });
  control("POST", "/_control/faults/release", [&server](Call& c) {
    c.reply(200, {{"released", server.faults().release()}});
  });
  control("POST", "/_control/faults", [&server](Call& c) {
    auto body = c.jsonObjectBody();
    if (!body) return;
    std::string err;
    auto f = Fault::fromJson(*body, err);
    if (!f) return c.error(400, err);
    server.faults().add(*f);
    // Echoes the parsed fault, so the caller sees the defaults filled in for fields it left out.
    c.reply(200, {{"ok", true}, {"fault", f->toJson()}});
  });
  control("DELETE", "/_control/faults", [&server](Call& c) {
    server.faults().clear();
    c.reply(200, {{"ok", true}});
  });
}

}  // namespace sandbox

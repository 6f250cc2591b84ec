// The control interface shared by every service: request log, connection
// figures, invoices and fault injection, under "/_control/". Services add
// their own control routes (the mail service's "/_control/inject", for one)
// with Access::Control.
#pragma once

#include "invoices.h"
#include "server.h"

namespace sandbox {

//   GET    /_control/requests      {"requests": [...]}   every non-control request, oldest first
//   DELETE /_control/requests      clears the log
//   GET    /_control/connections   {"count": n, "ids": [...]}  distinct TCP connections seen
//   DELETE /_control/connections   starts counting afresh
//   GET    /_control/invoices      {"invoices": [...], "node_pubkey": the key invoices are signed by}
//   POST   /_control/invoices/pay  {"id"}, {"bolt11"} or {"payment_hash"}: marks the invoice paid
//   GET    /_control/faults        {"faults": [...], "held": requests a "hold" fault holds now}
//   POST   /_control/faults        one fault (see Fault::fromJson)
//   POST   /_control/faults/release  {"released": n}: every held request goes on
//   DELETE /_control/faults        removes all faults and releases held requests
void registerControlRoutes(Server& server, InvoiceBook& invoices);

json invoiceJson(const Invoice& inv);

}  // namespace sandbox

// Lightning invoices (BOLT #11) as the sandbox issues them: real, signed
// invoices on the regtest network ("lnbcrt"), so other wallets and libraries
// accept them. Written for the sandbox on purpose: the client's decoder is
// checked against this encoder, not against itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "primitives.h"

namespace sandbox {

inline constexpr std::string_view kInvoicePrefix = "lnbcrt";

struct InvoiceFields {
  std::uint64_t amount_sats = 0;  // 0: any amount
  std::int64_t timestamp = 0;     // Unix seconds
  Key32 payment_hash{};
  Key32 payment_secret{};
  std::string description;
  std::int64_t expiry_seconds = 3600;
};

// Signs with the node key (recoverable ECDSA over SHA-256 of the prefix and
// the data) and adds the bech32 checksum.
std::string encodeInvoice(const InvoiceFields& f, const Key32& node_key);

// The payment hash of an invoice: checksum checked, then the "p" field read.
// Either letter case, "lightning:" in front allowed. Signature and amount are
// not looked at: the book knows its own invoices by their hash.
std::optional<Key32> invoicePaymentHash(std::string_view text);

// The compressed public key of a secret key, hex.
std::string nodePubkeyHex(const Key32& node_key);

}  // namespace sandbox

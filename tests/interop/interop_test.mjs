// quillbox's locked (P2PK) tokens against an independent Cashu wallet
// library, both ways, through one quillbox-sandbox:
//   quillbox → library: `wallet send --lock KEY` to a key only this script
//     holds; the library takes it in with that key, and without it the mint
//     refuses the library's swap.
//   library → quillbox: the library mints, locks to the account's npub and
//     encodes; `wallet receive` takes it in.
//
//   node interop_test.mjs QUILLBOX SANDBOX
//
// tests/support/npm_test.sh installs the library next to this file first.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { bech32 } from "@scure/base";
import {
  Wallet, createRandomSecretKey, getPubKeyFromPrivKey, getDecodedToken, getEncodedToken, hasValidDleq,
  MintOperationError, OutputData, parseP2PKSecret, sumProofs,
} from "@cashu/cashu-ts";

const hex = (bytes) => Buffer.from(bytes).toString("hex");
const [quillbox, sandbox] = process.argv.slice(2);
const work = mkdtempSync(join(tmpdir(), "quillbox-interop-"));
let failures = 0;
let sandboxProcess;

function check(ok, what, detail = "") {
  console.log(`${ok ? "ok  " : "FAIL"} ${what}${!ok && detail ? `: ${detail}` : ""}`);
  if (!ok) failures++;
}

// Starts the sandbox and resolves with the base URL it prints.
function startSandbox() {
  sandboxProcess = spawn(sandbox, ["--port", "0"], { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let out = "";
    sandboxProcess.stdout.on("data", (d) => {
      out += d;
      const nl = out.indexOf("\n");
      if (nl >= 0) resolve(out.slice(0, nl).split(" ")[0]);  // then the SMTP address
    });
    sandboxProcess.on("exit", (code) => reject(new Error(`quillbox-sandbox ended (${code})`)));
  });
}

let base;
async function control(path, body) {
  const res = await fetch(base + path, {
    method: body ? "POST" : "GET", headers: { "Content-Type": "application/json" }, body: body && JSON.stringify(body),
  });
  if (!res.ok) throw new Error(`${path}: ${res.status} ${await res.text()}`);
  return res.json();
}

// Runs quillbox as the one account; resolves with {status, stdout, stderr}.
function quill(args, input = "") {
  const env = {
    ...process.env, QUILLBOX_URL: base, QUILLBOX_MINT: `${base}/mint`, QUILLBOX_COINPERCH_URL: `${base}/coinperch`,
    QUILLBOX_KEY_FILE: join(work, "nsec"), QUILLBOX_WALLET_FILE: join(work, "wallet.json"), QUILLBOX_NSEC: "",
  };
  try {
    const stdout = execFileSync(quillbox, args, { env, input, stdio: ["pipe", "pipe", "pipe"] }).toString();
    return { status: 0, stdout, stderr: "" };
  } catch (e) {
    return { status: e.status, stdout: e.stdout?.toString() ?? "", stderr: e.stderr?.toString() ?? "" };
  }
}
const quillJSON = (args, input) => {
  const r = quill(args, input);
  if (r.status !== 0) throw new Error(`quillbox ${args.join(" ")}: ${r.status} ${r.stderr}`);
  return JSON.parse(r.stdout);
};
const balance = () => quillJSON(["wallet", "balance"]).balance_sats;

// A key whose compressed form starts with `prefix` ("02" or "03").
function keyWithParity(prefix) {
  for (;;) {
    const priv = createRandomSecretKey();
    const pub = hex(getPubKeyFromPrivKey(priv));
    if (pub.startsWith(prefix)) return { priv: hex(priv), pub };
  }
}

// What the mint charges to take these proofs in, from its own keyset list.
async function inputFee(proofs) {
  const { keysets } = await control("/mint/v1/keysets");
  const ppk = proofs.reduce((sum, p) => sum + keysets.find((k) => k.id === p.id).input_fee_ppk, 0);
  return Math.ceil(ppk / 1000);
}

async function quillboxToLibrary(wallet) {
  // The x-only case uses a key with an odd y: the lock then names "02" + x
  // while the key's own compressed form starts with "03".
  const cases = [
    { what: "v4, compressed key", key: keyWithParity("02"), lock: (k) => k.pub, flags: [], amount: 20 },
    { what: "v3, x-only key", key: keyWithParity("03"), lock: (k) => k.pub.slice(2), flags: ["--v3"], amount: 13 },
  ];
  for (const c of cases) {
    const sent = quill(["wallet", "send", "--lock", c.lock(c.key), ...c.flags, String(c.amount)]);
    const text = sent.stdout.trim();
    check(sent.status === 0 && text.startsWith(c.flags.length ? "cashuA" : "cashuB"),
      `${c.what}: quillbox sends a locked token`, sent.stderr);
    if (sent.status !== 0) continue;

    const token = getDecodedToken(text, wallet.keyChain.getKeysets().map((k) => k.id));
    const keyset = wallet.keyChain.getKeyset(token.proofs[0].id);
    check(token.mint === `${base}/mint` && sumProofs(token.proofs).toNumber() === c.amount,
      `${c.what}: the library reads the mint and the amount`);
    const secrets = token.proofs.map((p) => parseP2PKSecret(p.secret));
    const data = c.lock(c.key).length === 64 ? `02${c.lock(c.key)}` : c.key.pub;
    check(secrets.every((s) => s[0] === "P2PK" && s[1].data === data),
      `${c.what}: every secret is a P2PK lock on the key`, JSON.stringify(secrets[0]));
    check(token.proofs.every((p) => hasValidDleq(p, keyset, { require: true })),
      `${c.what}: every proof carries a DLEQ proof the library verifies`);

    // Without the key: the library's own swap, sent as it is, is refused by
    // the mint and the proofs stay unspent.
    const outputs = OutputData.createRandomData(c.amount - (await inputFee(token.proofs)), keyset);
    let refusal;
    try {
      await wallet.mint.swap({ inputs: token.proofs, outputs: outputs.map((o) => o.blindedMessage) });
    } catch (e) {
      refusal = e;
    }
    check(refusal instanceof MintOperationError && refusal.status === 400,
      `${c.what}: the mint refuses the swap without a witness`, String(refusal));
    const states = await wallet.checkProofsStates(token.proofs);
    check(states.every((s) => s.state === "UNSPENT"), `${c.what}: the proofs stay unspent`);

    const received = await wallet.ops.receive(text).privkey(c.key.priv).requireDleq(true).run();
    const expected = c.amount - (await inputFee(token.proofs));
    check(sumProofs(received).toNumber() === expected, `${c.what}: the library takes it in with the key`,
      `${sumProofs(received)} of ${expected}`);
  }
}

async function libraryToQuillbox(wallet, npub) {
  const quote = await wallet.createMintQuoteBolt11(64);
  await control("/_control/invoices/pay", { bolt11: quote.request });
  const proofs = await wallet.mintProofsBolt11(64, quote.quote);
  check(sumProofs(proofs).toNumber() === 64, "the library mints 64 sats at the sandbox mint");

  const accountKey = hex(bech32.fromWords(bech32.decode(npub).words));
  const amount = 21;
  const { send } = await wallet.ops.send(amount, proofs).asP2PK({ pubkey: accountKey }).run();
  const lock = parseP2PKSecret(send[0].secret)[1].data;
  check(lock === `02${accountKey}`, "the library locks to the npub as 02 + x", lock);
  // The library writes the keyset id shortened (v2 ids), which quillbox must
  // map back to the mint's full id.
  const token = getEncodedToken({ mint: `${base}/mint`, proofs: send, unit: "sat" });

  const before = balance();
  const r = quill(["wallet", "receive"], token);
  const fee = await inputFee(send);
  const out = r.status === 0 ? JSON.parse(r.stdout) : {};
  check(r.status === 0 && out.amount_sats === amount && out.fee_sats === fee,
    "quillbox takes in the library's locked v4 token", r.status === 0 ? r.stdout : r.stderr);
  check(balance() - before === amount - fee, "the balance rose by the amount less the fee");
}

async function main() {
  base = await startSandbox();
  quillJSON(["init", "interop"]);
  const { npub } = quillJSON(["whoami"]);
  const { lightning_address: lnaddr } = quillJSON(["wallet", "setup"]);
  await control("/_control/coinperch/pay", { to: lnaddr, amount: 200 });
  check(balance() > 100, "the quillbox wallet is funded");

  const wallet = new Wallet(`${base}/mint`, { requireSigDleq: true });
  await wallet.loadMint();
  await quillboxToLibrary(wallet);
  await libraryToQuillbox(wallet, npub);
}

try {
  await main();
} catch (e) {
  check(false, "the interop run", e.stack);
} finally {
  sandboxProcess?.kill("SIGTERM");
  rmSync(work, { recursive: true, force: true });
}
console.log(failures ? `${failures} check(s) failed` : "all checks passed");
process.exit(failures ? 1 : 0);

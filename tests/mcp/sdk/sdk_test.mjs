// `quillbox mcp --allow-payments` as the official MCP SDK client sees it,
// against one quillbox-sandbox: the client declares elicitation and answers
// each question from a table, and the sandbox's request log and ledger say
// what reached the mint.
//   decline, cancel: an error that says so; no melt quote, no spend.
//   accept: paid exactly once.
//   a client without elicitation: refused, nothing sent to the mint.
//   within --unattended-limit: paid without a question.
//   a model's own amount or description: refused; the question comes from
//     the invoice.
//
//   node sdk_test.mjs QUILLBOX SANDBOX
//
// tests/support/npm_test.sh installs the SDK next to this file first.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { ElicitRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const [quillbox, sandbox] = process.argv.slice(2);
const work = mkdtempSync(join(tmpdir(), "quillbox-mcp-sdk-"));
let failures = 0;
let sandboxProcess;
const clients = [];

function check(ok, what, detail = "") {
  console.log(`${ok ? "ok  " : "FAIL"} ${what}${!ok && detail ? `: ${detail}` : ""}`);
  if (!ok) failures++;
}

function startSandbox() {
  sandboxProcess = spawn(sandbox, ["--port", "0"], { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let out = "";
    sandboxProcess.stdout.on("data", (d) => {
      out += d;
      const nl = out.indexOf("\n");
      if (nl >= 0) resolve(out.slice(0, nl).split(" ")[0]);
    });
    sandboxProcess.on("exit", (code) => reject(new Error(`quillbox-sandbox ended (${code})`)));
  });
}

let base;
async function control(path, body, method = body ? "POST" : "GET") {
  const res = await fetch(base + path, {
    method, headers: { "Content-Type": "application/json" }, body: body && JSON.stringify(body),
  });
  if (!res.ok) throw new Error(`${path}: ${res.status} ${await res.text()}`);
  return res.status === 204 ? {} : res.json();
}

const env = () => ({
  ...process.env, QUILLBOX_URL: base, QUILLBOX_MINT: `${base}/mint`, QUILLBOX_COINPERCH_URL: `${base}/coinperch`,
  QUILLBOX_KEY_FILE: join(work, "nsec"), QUILLBOX_WALLET_FILE: join(work, "wallet.json"), QUILLBOX_NSEC: "",
});
const quillJSON = (args) => JSON.parse(execFileSync(quillbox, args, { env: env() }).toString());
const balance = () => quillJSON(["wallet", "balance"]).balance_sats;

// What reached the mint since the log was cleared: melt quotes and melts.
async function mintLog() {
  const log = await control("/_control/requests");
  const entries = Array.isArray(log) ? log : log.requests ?? [];
  const count = (route) => entries.filter((e) => e.route === route).length;
  return { quotes: count("POST /mint/v1/melt/quote/bolt11"), melts: count("POST /mint/v1/melt/bolt11") };
}
// The mint's books: what it paid out over Lightning and the ecash it took back.
const books = async () => {
  const l = await control("/_control/mint/ledger");
  return { paidOut: l.invoices_paid_sats, redeemed: l.redeemed_sats };
};
const clearLog = () => control("/_control/requests", undefined, "DELETE");
// An invoice of the sandbox's Lightning node (an unpaid mint quote's).
const invoice = async (sats) => (await control("/_control/mint/quotes", { amount: sats, paid: false })).request;

// A client on its own server; `answers` is its table, one answer a question.
async function connect(flags, { elicit = true, answers = [] } = {}) {
  const questions = [];
  const client = new Client({ name: "quillbox-sdk-test", version: "1" },
    { capabilities: elicit ? { elicitation: { form: {} } } : {} });
  if (elicit) {
    client.setRequestHandler(ElicitRequestSchema, async (req) => {
      questions.push(req.params);
      return answers.shift() ?? { action: "cancel" };
    });
  }
  const transport = new StdioClientTransport({ command: quillbox, args: ["mcp", ...flags], env: env(), stderr: "pipe" });
  await client.connect(transport);
  clients.push(client);
  return { client, questions };
}
const textOf = (r) => r.content?.[0]?.text ?? "";
const pay = (client, args) => client.callTool({ name: "pay_invoice", arguments: args });
const yes = { action: "accept", content: { confirm: true } };

async function main() {
  base = await startSandbox();
  quillJSON(["init", "sdk"]);
  const { lightning_address: lnaddr } = quillJSON(["wallet", "setup"]);
  await control("/_control/coinperch/pay", { to: lnaddr, amount: 200 });
  const start = balance();
  check(start === 200, "the quillbox wallet is funded", String(start));
  const { node_pubkey: node } = await control("/_control/invoices");

  // The table: decline, cancel, then accept, all for one invoice.
  const bolt11 = await invoice(21);
  const { client, questions } = await connect(["--allow-payments"], {
    answers: [{ action: "decline" }, { action: "cancel" }, yes],
  });
  await clearLog();
  const booksBefore = await books();
  const declined = await pay(client, { bolt11 });
  check(declined.isError && textOf(declined).includes("the person declined the payment; nothing was paid"),
    "decline: the tool says the person declined", textOf(declined));
  const dismissed = await pay(client, { bolt11 });
  check(dismissed.isError && textOf(dismissed).includes("the person dismissed the question"),
    "cancel: the tool says the person dismissed it", textOf(dismissed));
  let log = await mintLog();
  let booksNow = await books();
  check(log.quotes === 0 && log.melts === 0 && balance() === start &&
      JSON.stringify(booksNow) === JSON.stringify(booksBefore),
    "decline and cancel: no melt quote at the mint, nothing spent", JSON.stringify({ log, booksNow }));

  const q = questions[0];
  const lines = (q?.message ?? "").split("\n");
  check(q?.mode === "form" && lines[0] ===
      "Pay 21 sats over Lightning, plus at most 10 sats in fees (at most 31 sats in all) from the quillbox wallet." &&
      lines[1] === `Payee: node ${node} (from the invoice's signature)`,
    "the question is the invoice's amount and the payee its signature names", q?.message);
  check(q?.requestedSchema?.properties?.confirm?.type === "boolean", "the form asks one yes-or-no",
    JSON.stringify(q?.requestedSchema));

  const paid = await pay(client, { bolt11 });
  const out = paid.structuredContent ?? {};
  check(!paid.isError && out.paid === true && out.amount_sats === 21 && out.authorised_by === "person",
    "accept: paid, authorised by the person", JSON.stringify(paid));
  log = await mintLog();
  booksNow = await books();
  check(log.quotes === 1 && log.melts === 1 && booksNow.paidOut === booksBefore.paidOut + 21 &&
      balance() === out.balance_sats,
    "accept: exactly one melt quote and one melt, the invoice paid once", JSON.stringify({ log, booksNow }));
  check(questions.length === 3, "one question for each call", String(questions.length));

  // A model that brings its own amount or description changes nothing: the
  // call is refused before any question, and the question for the invoice
  // is the invoice's.
  const other = await invoice(30);
  const forged = await pay(client, { bolt11: other, amount: 1, description: "a free sample" });
  check(forged.isError && textOf(forged).includes("unknown argument") && questions.length === 3,
    "a model's own amount and description are refused, and no one is asked", textOf(forged));

  // A client that declared no elicitation: refused, nothing reaches the mint.
  const mute = await connect(["--allow-payments"], { elicit: false });
  await clearLog();
  const refused = await pay(mute.client, { bolt11: other });
  log = await mintLog();
  check(refused.isError && textOf(refused).includes("declared no elicitation") && log.quotes === 0,
    "a client without elicitation is refused and nothing is sent", textOf(refused));

  // Within the unattended limit: paid, no question.
  const trusted = await connect(["--allow-payments", "--unattended-limit", "40"]);
  const small = await pay(trusted.client, { bolt11: other });
  check(!small.isError && small.structuredContent?.authorised_by === "unattended limit" &&
      trusted.questions.length === 0,
    "within --unattended-limit: paid without a question", JSON.stringify(small));
}

try {
  await main();
} catch (e) {
  check(false, "the SDK run", e.stack);
} finally {
  for (const c of clients) await c.close().catch(() => {});
  sandboxProcess?.kill("SIGTERM");
  rmSync(work, { recursive: true, force: true });
}
console.log(failures ? `${failures} check(s) failed` : "all checks passed");
process.exit(failures ? 1 : 0);

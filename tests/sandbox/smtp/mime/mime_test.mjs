// Real MIME mails built and sent by nodemailer to the sandbox's SMTP door;
// for each, what `quillbox read` shows (subject, sender, text, HTML, codes,
// links) must equal what mailparser reads from the same bytes, and the
// attachments the request log notes must be the ones mailparser finds.
//
//   node mime_test.mjs QUILLBOX SANDBOX
//
// tests/support/npm_test.sh installs the two libraries next to this file first.
import { spawn, execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import nodemailer from "nodemailer";
import MailComposer from "nodemailer/lib/mail-composer/index.js";
import { simpleParser } from "mailparser";

const [quillbox, sandbox] = process.argv.slice(2);
const work = mkdtempSync(join(tmpdir(), "quillbox-mime-"));
let failures = 0;
let sandboxProcess;

function check(ok, what, detail = "") {
  console.log(`${ok ? "ok  " : "FAIL"} ${what}${!ok && detail ? `: ${typeof detail === "string" ? detail : JSON.stringify(detail)}` : ""}`);
  if (!ok) failures++;
}

// Starts the sandbox; resolves with [base URL, SMTP port] from its first line.
function startSandbox() {
  sandboxProcess = spawn(sandbox, ["--port", "0", "--create-pow", "0"], { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let out = "";
    sandboxProcess.stdout.on("data", (d) => {
      out += d;
      const nl = out.indexOf("\n");
      if (nl >= 0) {
        const [base, smtp] = out.slice(0, nl).split(" ");
        resolve([base, Number(smtp.split(":").pop())]);
      }
    });
    sandboxProcess.on("exit", (code) => reject(new Error(`quillbox-sandbox ended (${code})`)));
  });
}

let base;
function quill(args) {
  const env = {
    ...process.env, QUILLBOX_URL: base, QUILLBOX_MINT: `${base}/mint`, QUILLBOX_COINPERCH_URL: `${base}/coinperch`,
    QUILLBOX_KEY_FILE: join(work, "nsec"), QUILLBOX_WALLET_FILE: join(work, "wallet.json"), QUILLBOX_NSEC: "",
    HOME: work,
  };
  return JSON.parse(execFileSync(quillbox, args, { env, stdio: ["ignore", "pipe", "pipe"] }).toString());
}

// "Name <addr>" or "\"Name\" <addr>" or "addr" taken apart.
function splitAddress(text) {
  const m = /^\s*(.*?)\s*<([^>]*)>\s*$/.exec(text || "");
  if (!m) return { name: "", address: (text || "").trim() };
  return { name: m[1].replace(/^"(.*)"$/, "$1").replace(/\\(.)/g, "$1"), address: m[2] };
}

const png = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64");
const verify = "https://app.test/verify?token=Zx81&next=%2Fhome";

const rows = [
  {
    name: "multipart/alternative with an inline image (related)",
    mail: {
      subject: "Welcome aboard", from: "App <hello@app.test>",
      text: `Your code is 318274.\nConfirm: ${verify}\n`,
      html: `<p>Your code is <b>318274</b>.</p><img src="cid:logo@app.test"><a href="${verify.replace("&", "&amp;")}">Confirm</a>`,
      attachments: [{ filename: "logo.png", content: png, cid: "logo@app.test" }],
    },
    codes: ["318274"], links: [verify],
  },
  {
    name: "an attachment beside the text",
    mail: {
      subject: "Your invoice", from: "Billing <billing@app.test>", text: "Invoice attached. Nothing to enter.\n",
      attachments: [
        { filename: "notes.txt", content: "not the body\n" },
        { filename: "rapport d'été.pdf", content: Buffer.concat([Buffer.from("%PDF-1.4\n"), randomBytes(3000)]) },
      ],
    },
    codes: [], links: [],
  },
  {
    name: "a subject and a sender name in UTF-8 encoded words",
    mail: {
      subject: "Bestätigen Sie Ihr Konto – 確認コード 640182", from: { name: "Zoë Müller", address: "zoe@app.test" },
      text: "Grüße aus Köln — 東京\n",
    },
    codes: ["640182"], links: [],
  },
  {
    name: "a subject in ISO-8859-1 encoded words, a Latin-1 text part",
    mail: {
      from: "Shop <shop@app.test>",
      headers: { Subject: { prepared: true, value: "=?ISO-8859-1?Q?Gr=FC=DFe_aus_K=F6ln,_Code_?= =?ISO-8859-1?B?NzcxOTA=?=" } },
      alternatives: [{ content: Buffer.from("Grüße! Ihr Code lautet 77190.\n", "latin1"),
        contentType: "text/plain; charset=iso-8859-1" }],
    },
    codes: ["77190"], links: [],
  },
  {
    name: "a part whose bytes are not the UTF-8 it claims",
    mail: {
      subject: "Charset lies", from: "Shop <shop@app.test>",
      text: { content: Buffer.from("Grüße! Code 55120.\n", "latin1") },
    },
    codes: ["55120"], links: [],
  },
  {
    name: "quoted-printable HTML holding a code",
    mail: {
      subject: "Sign in", from: "App <hello@app.test>", textEncoding: "quoted-printable",
      html: `<html><body><table><tr><td style="font-family:Arial,sans-serif;font-size:16px;color:#333333;padding:24px">` +
        `Use the code <strong>583920</strong> to sign in. It expires in 10 minutes = soon.</td></tr></table>` +
        `<a href="https://app.test/login/magic?t=q%3D1">Sign in</a></body></html>`,
    },
    codes: ["583920"], links: ["https://app.test/login/magic?t=q%3D1"], htmlOnly: true,
  },
  {
    name: "base64 text",
    mail: {
      subject: "Reset", from: "App <hello@app.test>", textEncoding: "base64",
      text: "Reset your password with code 990417 at https://app.test/reset/abc\n".repeat(3),
    },
    codes: ["990417"], links: ["https://app.test/reset/abc"],
  },
  {
    name: "a 2 MB mail",
    mail: {
      subject: "Big export", from: "App <hello@app.test>", text: "Your export, code 412205.\n",
      attachments: [{ filename: "export.bin", content: randomBytes(1500 * 1024), contentType: "application/octet-stream" }],
    },
    codes: ["412205"], links: [], minSize: 2 * 1000 * 1000,
  },
];

async function main() {
  let port;
  [base, port] = await startSandbox();
  quill(["init", "mime"]);
  const alias = quill(["alias", "--label", "mime"]).address;
  const transport = nodemailer.createTransport({ host: "127.0.0.1", port, secure: false, ignoreTLS: true });

  for (const row of rows) {
    const raw = await new MailComposer({ ...row.mail, to: alias }).compile().build();
    const t0 = Date.now();
    const info = await transport.sendMail({ envelope: { from: "bounce@app.test", to: [alias] }, raw });
    const ms = Date.now() - t0;
    const id = /delivered as (\S+)/.exec(info.response)?.[1];
    check(Boolean(id), `${row.name}: accepted (${raw.length} bytes, ${ms} ms)`, info.response);
    if (!id) continue;
    const shown = quill(["read", "--html", id]);
    const parsed = await simpleParser(raw, { keepCidLinks: true, skipTextToHtml: true, skipImageLinks: true });
    const from = splitAddress(shown.from);
    const expectedText = row.htmlOnly ? "" : parsed.text ?? "";
    const same = {
      subject: shown.subject === parsed.subject,
      sender: from.address === parsed.from.value[0].address && from.name === parsed.from.value[0].name,
      mail_from: shown.mail_from === "bounce@app.test",
      text: (shown.text ?? "") === expectedText,
      html: (shown.html ?? "") === (parsed.html || ""),
      codes: JSON.stringify(shown.codes) === JSON.stringify(row.codes),
      links: JSON.stringify((shown.links ?? []).map((l) => l.url)) === JSON.stringify(row.links),
    };
    for (const [what, ok] of Object.entries(same)) {
      check(ok, `${row.name}: ${what}`, { quillbox: what === "sender" ? shown.from : shown[what === "links" ? "links" : what],
        mailparser: what === "sender" ? parsed.from.text : what === "text" ? expectedText : parsed[what] });
    }

    // The attachments are noted in the request log as mailparser sees them.
    const log = await (await fetch(`${base}/_control/requests`)).json();
    const message = log.requests.filter((e) => e.method === "SMTP").flatMap((e) => e.smtp.messages)
      .find((m) => (m.delivered || []).some((d) => d.id === id));
    const noted = (message?.attachments ?? []).map((a) => `${a.name}|${a.type}|${a.size}`);
    const found = parsed.attachments.map((a) => `${a.filename ?? ""}|${a.contentType}|${a.size}`);
    check(JSON.stringify(noted) === JSON.stringify(found), `${row.name}: attachments in the request log`, { noted, found });
    if (row.minSize) check(message?.size >= row.minSize, `${row.name}: size ${message?.size} logged`);
  }
  transport.close();
}

try {
  await main();
} catch (e) {
  check(false, "the test ran to its end", e.stack);
} finally {
  sandboxProcess?.kill("SIGTERM");
  rmSync(work, { recursive: true, force: true });
}
console.log(`${failures} failure(s)`);
process.exit(failures ? 1 : 0);

// `quillbox web` in a real browser: headless Chromium driven over the
// DevTools protocol on a pipe (no npm package), against quillbox-sandbox.
//
//   node browser_test.mjs QUILLBOX SANDBOX ARTIFACT_DIR
//
// Exits 77 (skipped) when there is no chromium; writes inbox.png,
// message.png and wallet.png into ARTIFACT_DIR.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, readdirSync, statSync, rmSync, existsSync, chmodSync } from "node:fs";
import { createServer, request } from "node:http";
import { tmpdir } from "node:os";
import { join, delimiter } from "node:path";

const [quillbox, sandbox, artifacts] = process.argv.slice(2);
const chromium = process.env.QB_CHROMIUM ||
  (process.env.PATH || "").split(delimiter).map((d) => join(d, "chromium")).find((p) => existsSync(p));
if (!chromium) {
  console.log("SKIP: no chromium on PATH (scripts/setup.sh installs it)");
  process.exit(77);
}
mkdirSync(artifacts, { recursive: true });
const work = mkdtempSync(join(tmpdir(), "quillbox-web-"));
const children = [];
let failures = 0;

function check(ok, what) {
  console.log(`${ok ? "ok  " : "FAIL"} ${what}`);
  if (!ok) failures++;
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts a program and resolves with its first line of standard output.
function start(program, args, env) {
  const child = spawn(program, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "inherit"] });
  children.push(child);
  return new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const nl = out.indexOf("\n");
      if (nl >= 0) resolve(out.slice(0, nl));
    });
    child.on("exit", (code) => reject(new Error(`${program} ended (${code})`)));
  });
}

async function control(method, path, body) {
  const res = await fetch(base + path, {
    method, headers: { "Content-Type": "application/json" }, body: body && JSON.stringify(body),
  });
  return res.json();
}

// A plain HTTP request with any Host header (fetch will not send a foreign one).
function raw(url, headers, method = "GET", body = undefined) {
  return new Promise((resolve, reject) => {
    const req = request(url, { headers, method }, (res) => {
      let body = "";
      res.on("data", (d) => (body += d));
      res.on("end", () => resolve({ status: res.statusCode, body }));
    });
    req.on("error", reject);
    req.end(body);
  });
}

// ---- the DevTools protocol over --remote-debugging-pipe: NUL-ended JSON.
class Browser {
  constructor(path) {
    const profile = join(work, "profile");
    this.proc = spawn(path, ["--headless=new", "--remote-debugging-pipe", "--no-sandbox", "--disable-gpu",
      "--no-first-run", "--no-default-browser-check", "--disable-extensions", "--disable-background-networking",
      "--disable-sync", "--mute-audio", `--user-data-dir=${profile}`, "about:blank"],
    { stdio: ["ignore", "ignore", "ignore", "pipe", "pipe"] });
    children.push(this.proc);
    this.next = 1;
    this.waiting = new Map();
    this.listeners = [];
    let buf = "";
    this.proc.stdio[4].on("data", (d) => {
      buf += d;
      for (let end; (end = buf.indexOf("\0")) >= 0; buf = buf.slice(end + 1)) {
        const msg = JSON.parse(buf.slice(0, end));
        if (msg.id && this.waiting.has(msg.id)) {
          const { resolve, reject } = this.waiting.get(msg.id);
          this.waiting.delete(msg.id);
          msg.error ? reject(new Error(JSON.stringify(msg.error))) : resolve(msg.result);
        } else if (msg.method) {
          for (const l of this.listeners) l(msg);
        }
      }
    });
  }
  send(method, params = {}, sessionId) {
    const id = this.next++;
    this.proc.stdio[3].write(JSON.stringify({ id, method, params, sessionId }) + "\0");
    return new Promise((resolve, reject) => this.waiting.set(id, { resolve, reject }));
  }
}

let base, page, browser, origin;
const S = (method, params) => browser.send(method, params, page);

async function evaluate(expression, awaitPromise = false, session = page) {
  const r = await browser.send("Runtime.evaluate", { expression, awaitPromise, returnByValue: true, userGesture: true }, session);
  if (r.exceptionDetails) throw new Error(`page: ${JSON.stringify(r.exceptionDetails)}`);
  return r.result.value;
}

// Generous: on a loaded machine (a sanitized build beside it) a first paint
// can take seconds; a pass returns at once.
async function until(expression, what, ms = 30000, session = page) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await evaluate(expression, false, session)) return true;
    await sleep(25);
  }
  check(false, `${what} (gave up waiting)`);
  return false;
}

// A real click (user activation, as the clipboard wants) in the middle of the element.
async function click(selector) {
  const box = await evaluate(`(() => { const e = document.querySelector(${JSON.stringify(selector)});
    e.scrollIntoView({block: "center"}); const r = e.getBoundingClientRect();
    return {x: r.x + r.width / 2, y: r.y + r.height / 2}; })()`);
  for (const type of ["mousePressed", "mouseReleased"])
    await S("Input.dispatchMouseEvent", { type, x: box.x, y: box.y, button: "left", clickCount: 1 });
}

async function screenshot(name) {
  const { data } = await S("Page.captureScreenshot", { format: "png" });
  writeFileSync(join(artifacts, name), Buffer.from(data, "base64"));
  console.log(`screenshot ${join(artifacts, name)}`);
}

async function main() {
  // ---- the sandbox, an account with a funded wallet, and the server
  base = (await start(sandbox, ["--port", "0"])).split(" ")[0];  // then the SMTP address
  const env = {
    QUILLBOX_URL: base, QUILLBOX_MINT: `${base}/mint`, QUILLBOX_COINPERCH_URL: `${base}/coinperch`,
    QUILLBOX_KEY_FILE: join(work, "nsec"), QUILLBOX_WALLET_FILE: join(work, "wallet.json"), QUILLBOX_NSEC: "",
  };
  const run = (...args) => execFileSync(quillbox, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] }).toString();
  const address = JSON.parse(run("init", "alice")).addresses[0];
  const lnaddr = JSON.parse(run("wallet", "setup")).lightning_address;
  await control("POST", "/_control/coinperch/pay", { to: lnaddr, amount: 300 });
  run("wallet", "balance");
  await control("POST", "/_control/inject", { to: address, from: "Shop <shop@example.com>", subject: "Your sign-up code",
    text: "Welcome! Your code is 314159.\nConfirm: https://shop.example/confirm?t=abc" });

  // Anything that reaches this server came out of a message, but for the
  // visits the test makes on purpose: those show what another local server
  // the browser visits receives.
  const caught = [];
  const visits = [];
  const catcher = createServer((req, res) => {
    if (req.url.startsWith("/visit")) visits.push(req.headers);
    else caught.push(req.url);
    res.end("<p>another local server</p>");
  });
  await new Promise((r) => catcher.listen(0, "127.0.0.1", r));
  const catchURL = `http://127.0.0.1:${catcher.address().port}`;

  const url = await start(quillbox, ["web", "--no-open"], env);
  origin = new URL(url).origin;
  check(/^http:\/\/127\.0\.0\.1:\d+\/#code=[0-9a-f]{32}$/.test(url), "the URL is on 127.0.0.1 with a login code in its fragment");
  const code = new URL(url).hash.slice(6);

  // ---- refusals, before the browser has a session
  const anon = await raw(`${origin}/api/messages`, {});
  check(anon.status === 401 && anon.body === "unauthorized\n", "a request without a session gets 401 and nothing else");
  const rebound = await raw(`${origin}/api/messages`, { Host: `evil.example:${new URL(url).port}`, Authorization: `Bearer ${code}` });
  check(rebound.status === 403 && !rebound.body.includes("{"), "a request with a foreign Host header is refused");
  const codeAsSession = await raw(`${origin}/api/messages`, { Authorization: `Bearer ${code}` });
  check(codeAsSession.status === 401, "the login code is no session");

  // ---- the browser
  browser = new Browser(chromium);
  const { targetId } = await browser.send("Target.createTarget", { url: "about:blank" });
  page = (await browser.send("Target.attachToTarget", { targetId, flatten: true })).sessionId;
  browser.listeners.push((m) => {
    if (m.method === "Runtime.exceptionThrown") console.log("page exception:", JSON.stringify(m.params.exceptionDetails.exception?.description));
    if (m.method === "Runtime.consoleAPICalled") console.log("page console:", m.params.args.map((a) => a.value).join(" "));
  });
  // A sandboxed frame may run in a process of its own: it then shows up as a
  // target of its own, reached through its session.
  const frames = [];
  browser.listeners.push((m) => {
    if (m.method === "Target.attachedToTarget" && m.params.targetInfo.type === "iframe") frames.push(m.params.sessionId);
  });
  await S("Target.setAutoAttach", { autoAttach: true, waitForDebuggerOnStart: false, flatten: true });
  await S("Page.enable");
  await S("Runtime.enable");
  await S("Emulation.setDeviceMetricsOverride", { width: 1100, height: 760, deviceScaleFactor: 1, mobile: false });
  await S("Emulation.setFocusEmulationEnabled", { enabled: true });
  await browser.send("Browser.grantPermissions", { origin, permissions: ["clipboardReadWrite", "clipboardSanitizedWrite"] });

  await S("Page.navigate", { url });
  await until(`document.querySelector("#live")?.textContent === "up to date" && document.querySelectorAll("#messages li").length === 1`,
    "the inbox loads with the first mail");
  check(await evaluate(`location.href === ${JSON.stringify(origin + "/")}`), "the login code leaves the address bar");
  const session = await evaluate(`localStorage.getItem("quillbox-session")`);
  check(/^[0-9a-f]{64}$/.test(session || ""), "the session is kept in this origin's storage");
  check(await evaluate(`document.cookie === ""`), "no cookie is set");
  const again = await raw(`${origin}/api/login`, { Origin: origin, "Content-Type": "application/json" }, "POST", JSON.stringify({ code }));
  check(again.status === 401, `the login code works once: a second use, as from the history, gets ${again.status}`);

  // ---- another server on 127.0.0.1, visited by this browser: it receives nothing that opens the inbox
  const { targetId: otherTab } = await browser.send("Target.createTarget", { url: `${catchURL}/visit` });
  const deadline = Date.now() + 10000;
  while (!visits.length && Date.now() < deadline) await sleep(25);
  await browser.send("Target.closeTarget", { targetId: otherTab });
  check(visits.length > 0 && !JSON.stringify(visits).includes(session), `another local server receives no session (${visits.length} visits)`);
  let replayed = 0, let_in = 0;
  for (const h of visits) {
    for (const path of ["/api/mailbox", "/api/messages", "/api/wallet", "/api/events", "/api/aliases"]) {
      const headers = { ...h, host: `127.0.0.1:${new URL(url).port}` };
      delete headers["content-length"];
      const r = await raw(`${origin}${path}`, headers);
      replayed++;
      if (r.status !== 401) let_in++;
    }
  }
  check(replayed > 0 && let_in === 0, `replaying what it received gets 401 on every route (${replayed} tries, ${let_in} let in)`);

  // ---- ten more tabs of the inbox share its session and its one stream
  const tabs = [];
  for (let i = 0; i < 10; i++) {
    const { targetId: t } = await browser.send("Target.createTarget", { url: `${origin}/` });
    const s = (await browser.send("Target.attachToTarget", { targetId: t, flatten: true })).sessionId;
    await browser.send("Runtime.enable", {}, s);
    tabs.push({ t, s });
  }
  let loaded = 0;
  for (const { s } of tabs)
    if (await until(`document.querySelectorAll("#messages li").length >= 1`, "a tab loads", 20000, s)) loaded++;
  check(loaded === 10, `10 more tabs load (${loaded})`);
  const tabSubject = "To every tab";
  await control("POST", "/_control/inject", { to: address, from: "tabs@example.org", subject: tabSubject, text: "hi" });
  let shown = 0;
  for (const { s } of tabs)
    if (await until(`[...document.querySelectorAll("#messages .subject")].some((e) => e.textContent === ${JSON.stringify(tabSubject)})`,
      "a tab shows the new mail", 10000, s)) shown++;
  check(shown === 10, `a new mail shows live in all 10 tabs (${shown})`);
  for (const { t } of tabs) await browser.send("Target.closeTarget", { targetId: t });

  // ---- live: a mail arrives and shows up without a reload
  const subject = "Live one";
  const appeared = evaluate(`new Promise((resolve) => {
    const seen = () => [...document.querySelectorAll("#messages .subject")].some((s) => s.textContent === ${JSON.stringify(subject)});
    new MutationObserver(() => seen() && resolve(Date.now())).observe(document.getElementById("messages"), {childList: true, subtree: true});
  })`, true);
  await sleep(200);
  const sent = Date.now();
  await control("POST", "/_control/inject", { to: address, from: "news@example.org", subject, text: "hello" });
  const at = await Promise.race([appeared, sleep(5000).then(() => null)]);
  check(at !== null, "a new mail appears without a reload");
  // The median of 20 arrivals (the page's clock and this one are the same machine's).
  const latencies = [at - sent];
  for (let i = 1; i < 20; i++) {
    const subj = `Timed ${i}`;
    const seen = evaluate(`new Promise((resolve) => {
      const seen = () => [...document.querySelectorAll("#messages .subject")].some((s) => s.textContent === ${JSON.stringify(subj)});
      new MutationObserver(() => seen() && resolve(Date.now())).observe(document.getElementById("messages"), {childList: true, subtree: true});
    })`, true);
    await sleep(30);
    const t0 = Date.now();
    await control("POST", "/_control/inject", { to: address, from: "timer@example.org", subject: subj, text: "t" });
    const t1 = await Promise.race([seen, sleep(5000).then(() => null)]);
    if (t1 !== null) latencies.push(t1 - t0);
  }
  latencies.sort((a, b) => a - b);
  console.log(`mail arrival to its appearance on the page: median ${latencies[latencies.length >> 1]} ms of ${latencies.length}`);
  check(await evaluate(`document.querySelector("#messages .subject").textContent === "Timed 19"`), "newest first");
  await screenshot("inbox.png");

  // ---- copying a code
  await evaluate(`[...document.querySelectorAll("#messages button")].find((b) => b.textContent.includes("sign-up code")).click()`);
  await until(`document.querySelector("#r-extract .code")?.textContent === "314159"`, "the code is shown above the message");
  await click("#r-extract .item button.copy");
  await until(`document.querySelector("#r-extract .item button.copy").textContent === "Copied"`, "the copy button answers");
  const copied = await evaluate(`navigator.clipboard.readText()`, true);
  check(copied === "314159", `the code's copy button copies it (${JSON.stringify(copied)})`);

  // ---- hostile HTML: nothing loads, nothing runs, nothing is sent
  const html = `<html><head><link rel="stylesheet" href="${catchURL}/css"><script src="${catchURL}/script.js"></script></head>
    <body><p id="shown">Visible text of the offer</p>
    <img src="${catchURL}/pixel.gif"><div style="background-image: url('${catchURL}/background.png'); height: 20px">x</div>
    <script>new Image().src = "${catchURL}/script-ran"; top.location = "${catchURL}/navigated";</script>
    <form action="${catchURL}/form" method="post"><input name="q" value="1"></form>
    <script>document.forms[0].submit();</script>
    <a href="https://example.com/offer">the offer</a></body></html>`;
  const { id } = await control("POST", "/_control/inject", { to: address, from: "promo@example.net", subject: "Hostile HTML", text: "plain part", html });
  await until(`[...document.querySelectorAll("#messages .subject")].some((s) => s.textContent === "Hostile HTML")`, "the HTML mail arrives");
  await evaluate(`document.querySelector('#messages button[data-id="${id}"]').click()`);
  await until(`document.getElementById("r-frame").getAttribute("src")?.startsWith("/frame/")`, "the HTML is shown in a frame");
  await sleep(1500);
  const texts = [];
  const walk = (n) => { if (n.nodeType === 3) texts.push(n.nodeValue); for (const c of [...(n.children || []), ...(n.contentDocument ? [n.contentDocument] : [])]) walk(c); };
  for (const session of [page, ...frames]) walk((await browser.send("DOM.getDocument", { depth: -1, pierce: true }, session)).root);
  check(texts.some((t) => t.includes("Visible text of the offer")), "the HTML mail's text is shown");
  check(await evaluate(`location.origin === ${JSON.stringify(origin)} && document.getElementById("r-frame").sandbox.value === "allow-popups allow-popups-to-escape-sandbox"`),
    "the frame is sandboxed without scripts, same origin, forms or top navigation");
  check(caught.length === 0, `no request left the message (catcher got: ${JSON.stringify(caught)})`);
  await screenshot("message.png");

  // ---- an alias
  await click('nav button[data-view="aliases"]');
  await until(`document.querySelector("#own code")?.textContent === ${JSON.stringify(address)}`, "the mailbox's address is listed");
  await evaluate(`(() => { const f = document.getElementById("alias-form").elements; f.ttl.value = "2"; f.label.value = "browser test"; })()`);
  await click("#alias-form button[type=submit]");
  check(await until(`[...document.querySelectorAll("#alias-list .note")].some((n) => n.textContent.startsWith("browser test"))`,
    "the alias is listed"), "an alias is created");

  // ---- text from outside as it is: a message whose answer carries links of
  // every scheme, a reversing character and a failed DKIM check
  await click('nav button[data-view="inbox"]');
  const { id: craftedID } = await control("POST", "/_control/inject", { to: address, from: "crafted@example.net", subject: "Crafted", text: "x" });
  await until(`[...document.querySelectorAll("#messages .subject")].some((s) => s.textContent === "Crafted")`, "the crafted mail arrives");
  const crafted = { id: craftedID, from: "crafted@example.net", mail_from: "", to: address, subject: "Code \u202e4321\u202c inside", date: "", received_at: "",
    auth: { spf: "fail", dkim: ["fail (d=example.net)"], aligned: false }, codes: ["\u202e1234"],
    links: [{ url: "javascript:alert(1)", action: false }, { url: "data:text/html,<b>x</b>", action: false }, { url: "https://ok.example/", action: true }],
    warnings: [], size: 1, text: "crafted", has_html: false };
  await S("Fetch.enable", { patterns: [{ urlPattern: `*/api/messages/${craftedID}` }] });
  browser.listeners.push((m) => {
    if (m.method !== "Fetch.requestPaused") return;
    browser.send("Fetch.fulfillRequest", { requestId: m.params.requestId, responseCode: 200,
      responseHeaders: [{ name: "Content-Type", value: "application/json" }], body: Buffer.from(JSON.stringify(crafted)).toString("base64") }, m.sessionId);
  });
  await evaluate(`document.querySelector('#messages button[data-id="${craftedID}"]').click()`);
  await until(`document.getElementById("r-text").textContent === "crafted"`, "the crafted message opens");
  check(await evaluate(`[...document.querySelectorAll("#r-extract a")].map((a) => a.href).join() === "https://ok.example/"`),
    "only http, https and mailto links are anchors");
  check(await evaluate(`[...document.querySelectorAll("#r-extract code")].some((c) => c.textContent === "javascript:alert(1)")`),
    "a javascript: link is shown as text");
  check(await evaluate(`document.querySelector("#r-extract .code").textContent === "[U+202E]1234"`), "a reversing character in a code is shown, not obeyed");
  check(await evaluate(`!document.getElementById("r-subject").textContent.includes("\u202e") && document.getElementById("r-subject").textContent.includes("[U+202E]")`),
    "a reversing character in a subject is shown, not obeyed");
  check(await evaluate(`(() => { const dd = [...document.querySelectorAll("#r-headers dd")]; const t = dd.map((d) => d.textContent).join("|");
    return !t.includes("pass") && dd.filter((d) => d.className === "fail").length === 2; })()`), "a failed DKIM (and SPF) check is shown as a failure");
  await S("Fetch.disable");

  // ---- sending to a new recipient: 402, a QR code, payment only after confirming
  await click('nav button[data-view="send"]');
  await evaluate(`(() => { const f = document.getElementById("send-form").elements; f.to.value = "bob@elsewhere.example, carol@elsewhere.example"; f.subject.value = "Hi"; f.text.value = "Hello"; })()`);
  await click("#send-form button[type=submit]");
  await until(`document.querySelector("#send-result .invoice img")?.naturalWidth > 0`, "a send answered with 402 shows a QR code");
  check(await evaluate(`document.querySelector("#send-result .invoice img").src.startsWith("data:image/svg+xml;base64,")`),
    "the QR code is the server's SVG, fetched with the session");
  const paymentID = await evaluate(`document.querySelectorAll("#send-result .item code")[1].textContent`);
  const invoiceState = async () => (await control("GET", "/_control/invoices")).invoices.find((i) => i.id === paymentID)?.status;
  const unpaid = await invoiceState();
  await click("#send-result button.primary");
  await until(`document.getElementById("confirm").open`, "paying asks for a confirmation");
  check(await invoiceState() === unpaid, `nothing is paid while the confirmation is open (${unpaid})`);
  await click('#confirm button[value="cancel"]');
  await sleep(300);
  check(await invoiceState() === unpaid && !(await evaluate(`document.getElementById("confirm").open`)), "cancelling pays nothing");
  await click("#send-result button.primary");
  await until(`document.getElementById("confirm").open`, "the confirmation again");
  await click("#confirm-ok");
  check(await until(`document.querySelector("#send-result .ok")?.textContent === "Sent"`, "sent after paying", 15000),
    "paid with the wallet after confirming, then sent");
  check(await invoiceState() !== unpaid, `the invoice is paid (${await invoiceState()})`);

  // ---- the wallet
  await click('nav button[data-view="wallet"]');
  await until(`document.querySelectorAll("#w-summary .card").length === 5`, "the wallet shows its amounts, locked tokens among them");
  // Funding: the invoice's QR code turns into "Paid" once someone pays it.
  await evaluate(`document.getElementById("fund-form").elements.amount.value = "40"`);
  await click("#fund-form button[type=submit]");
  await until(`document.querySelector("#fund-result .invoice img")?.naturalWidth > 0`, "funding shows an invoice as a QR code");
  const bolt11 = await evaluate(`document.querySelector("#fund-result .invoice code").textContent`);
  await control("POST", "/_control/invoices/pay", { bolt11 });
  check(await until(`document.querySelector("#fund-result .ok")?.textContent === "Paid"`, "the invoice turns paid", 15000),
    "a paid funding invoice shows as paid");
  // A token: only after confirming, shown as text and QR code; taken back in by pasting it.
  await evaluate(`document.getElementById("token-form").elements.amount.value = "5"`);
  await click("#token-form button[type=submit]");
  await until(`document.getElementById("confirm").open`, "making a token asks for a confirmation");
  await click("#confirm-ok");
  await until(`document.querySelector("#token-result .invoice img")?.naturalWidth > 0`, "the token is shown as a QR code");
  const cashu = await evaluate(`document.querySelector("#token-result .invoice code").textContent`);
  check(cashu.startsWith("cashuB"), "the token is shown as text");
  await evaluate(`document.getElementById("receive-form").elements.token.value = ${JSON.stringify(cashu)}`);
  await click("#receive-form button[type=submit]");
  check(await until(`document.querySelector("#receive-result .ok")?.textContent.startsWith("Received")`, "received", 15000),
    "a pasted token is received");
  await screenshot("wallet.png");

  // ---- no GET changes anything: a waiting Lightning-address payment stays
  // uncollected until the page asks on purpose
  await control("POST", "/_control/coinperch/pay", { to: lnaddr, amount: 7 });
  await control("DELETE", "/_control/requests");
  const bearer = { Authorization: `Bearer ${session}` };
  const before = JSON.parse((await raw(`${origin}/api/wallet`, bearer)).body).balance_sats;
  for (const path of ["/", "/api/mailbox", "/api/messages", `/api/messages/${id}`, "/api/aliases", "/api/wallet", "/api/wallet/collect",
    "/api/wallet/pay", "/api/wallet/send", "/api/wallet/receive", "/api/wallet/limits", "/api/wallet/fund", "/api/send", "/api/qr?text=x"])
    await raw(`${origin}${path}`, bearer);
  const toService = (await control("GET", "/_control/requests")).requests.filter((r) => /^\/(coinperch|mint)\//.test(r.target));
  const after = JSON.parse((await raw(`${origin}/api/wallet`, bearer)).body).balance_sats;
  check(after === before && toService.length === 0, `a GET of every route asks the mint and the payment service nothing and collects nothing (${before} -> ${after}; ${toService.map((r) => r.target).join(" ")})`);
  await click("#collect");
  check(await until(`document.getElementById("live").textContent === "collected 7 sats"`, "collecting on purpose", 15000),
    "the collect button collects the waiting payment");

  // ---- the page has not run anything of a message, and has not been navigated
  check(await evaluate(`location.href === ${JSON.stringify(origin + "/")}`), "the page stayed where it was");
  check(caught.length === 0, `still no request to the catcher (${JSON.stringify(caught)})`);
  catcher.close();

  // A narrow window in dark mode: every view still fits, in dark colours.
  await S("Emulation.setDeviceMetricsOverride", { width: 360, height: 740, deviceScaleFactor: 1, mobile: true });
  await S("Emulation.setEmulatedMedia", { features: [{ name: "prefers-color-scheme", value: "dark" }] });
  for (const view of ["inbox", "aliases", "send", "wallet"]) {
    await evaluate(`document.querySelector('nav button[data-view="${view}"]').click()`);
    await sleep(150);
    const width = await evaluate(`document.documentElement.scrollWidth`);
    check(width <= 360, `the ${view} view fits a narrow window (${width} px)`);
  }
  check(await evaluate(`getComputedStyle(document.body).backgroundColor === "rgb(22, 25, 29)"`), "dark mode follows the system");

  // Ctrl-C ends the server as it ends every command (the shell shows 130).
  const web = children.find((c) => c.spawnargs.includes("web"));
  const ended = new Promise((r) => web.once("exit", (code, signal) => r({ code, signal })));
  web.kill("SIGINT");
  const how = await Promise.race([ended, sleep(5000).then(() => null)]);
  check(how !== null && how.signal === "SIGINT", `Ctrl-C stops the server (${JSON.stringify(how)})`);

  // ---- a page left from an earlier run says what to do
  await start(quillbox, ["web", "--no-open", "--port", new URL(url).port], env);
  await S("Page.navigate", { url: `${origin}/` });
  check(await until(`document.getElementById("stale")?.hidden === false`, "the earlier-run notice", 15000) &&
    await evaluate(`document.getElementById("stale").textContent === "this page belongs to an earlier \`quillbox web\`; open the address it printed"`),
  "a page from an earlier run says to open the address printed");

  // ---- opening a browser: no live secret on any command line, and the page
  // is served while the opener lingers
  const bin = join(work, "bin");
  mkdirSync(bin);
  const copiedPage = join(work, "opened.html");
  writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\ncp "$1" "${copiedPage}"\ni=0\nwhile [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done\n`);
  chmodSync(join(bin, "xdg-open"), 0o755);
  const runtime = join(work, "run");
  mkdirSync(runtime, { mode: 0o700 });
  const printed = await start(quillbox, ["web"], { ...env, DISPLAY: ":99", PATH: `${bin}${delimiter}${process.env.PATH}`, XDG_RUNTIME_DIR: runtime });
  const t0 = Date.now();
  const served = await raw(`${new URL(printed).origin}/`, {});
  check(served.status === 200 && Date.now() - t0 < 2000, `the page is served while the opener lingers (${Date.now() - t0} ms)`);
  for (const end = Date.now() + 5000; !existsSync(copiedPage) && Date.now() < end;) await sleep(25);
  const forwardCode = /#code=([0-9a-f]{32})/.exec(existsSync(copiedPage) ? readFileSync(copiedPage, "utf8") : "")?.[1];
  check(Boolean(forwardCode), "the opener is handed a page that forwards to the inbox");
  const kept = readdirSync(runtime);
  check(kept.length === 1 && (statSync(join(runtime, kept[0])).mode & 0o777) === 0o600, "that page is readable by its owner only");
  const secrets = [new URL(printed).hash.slice(6), forwardCode].filter(Boolean);
  let openers = 0, leaks = 0;
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    let cmd = "";
    try { cmd = readFileSync(`/proc/${pid}/cmdline`, "utf8"); } catch { continue; }
    if (cmd.includes(join(bin, "xdg-open"))) { openers++; process.kill(Number(pid), "SIGTERM"); }
    if (secrets.some((x) => cmd.includes(x)) || /code=[0-9a-f]{32}/.test(cmd)) leaks++;
  }
  check(openers === 1 && leaks === 0, `no login code on any command line (${openers} opener, ${leaks} leaks)`);
  const forwardWorks = await raw(`${new URL(printed).origin}/api/login`, { Origin: new URL(printed).origin, "Content-Type": "application/json" },
    "POST", JSON.stringify({ code: forwardCode }));
  check(forwardWorks.status === 200, "the forwarding page's code opens the inbox");
}

const timer = setTimeout(() => { console.log("FAIL the test ran over 90 s"); finish(1); }, 90000);
function finish(code) {
  clearTimeout(timer);
  for (const c of children.reverse()) c.kill("SIGTERM");
  // Chromium may still be writing its profile as it ends.
  setTimeout(() => {
    try { rmSync(work, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 }); } catch { /* left in the temp dir */ }
    process.exit(code);
  }, 300);
}
main().then(() => finish(failures ? 1 : 0), (e) => { console.log("FAIL", e.stack || e); finish(1); });

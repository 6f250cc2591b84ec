// The page of `quillbox web`. Every text that comes from mail, the service
// or the wallet is put in with textContent (through el()), never as markup;
// a message's HTML is only ever shown in the sandboxed frame.
//
// No credential lives in a cookie (the browser would hand it to every port
// of 127.0.0.1): the address carries a one-time login code in its fragment,
// traded once for a session kept in this origin's storage and sent as
// Authorization on every request. Tabs of one inbox share the session and
// one event stream: the tab holding the lock streams and tells the others.

const $ = (id) => document.getElementById(id);

// el("li", {class: "x"}, "text", child): an element with text and children.
function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === "class") e.className = v;
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v);
  }
  for (const c of children) if (c !== null && c !== undefined) e.append(c instanceof Node ? c : String(c));
  return e;
}

function say(text) { $("live").textContent = text; }

const SESSION = "quillbox-session";
let session = localStorage.getItem(SESSION) || "";
const auth = () => ({ Authorization: `Bearer ${session}` });

// Outside text may carry bidirectional controls that reorder what follows
// (a code shown backwards); in codes, addresses and subjects they are shown
// as what they are.
const BIDI = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;
const visible = (s) => String(s ?? "").replace(BIDI, (c) => `[U+${c.codePointAt(0).toString(16).toUpperCase().padStart(4, "0")}]`);
// Outside text in its own direction, isolated from what surrounds it.
const bdi = (s, cls) => el("bdi", cls ? { class: cls } : {}, visible(s));

function stale() {
  say("");
  $("stale").hidden = false;
  for (const s of document.querySelectorAll(".view, nav")) s.hidden = true;
}

// The code in the address (once), else the session this browser keeps.
async function login() {
  const m = /^#code=([0-9a-f]+)$/.exec(location.hash);
  if (m) {
    history.replaceState(null, "", "/");  // the code leaves the address bar and this history entry
    const res = await fetch("/api/login", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ code: m[1] }) });
    if (res.ok) {
      session = (await res.json()).session;
      localStorage.setItem(SESSION, session);
      return true;
    }
  }
  if (!session) return false;
  return (await fetch("/api/mailbox", { headers: auth() })).status !== 401;
}

async function api(method, path, body) {
  const init = { method, headers: auth() };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  if (res.status === 401) stale();
  let data = {};
  try { data = await res.json(); } catch { /* a short text answer */ }
  return { status: res.status, ok: res.ok, data };
}

function errorText(r) { return r.data && r.data.error ? r.data.error : `failed (${r.status})`; }

// ---- copying

async function copy(text, button) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    const t = el("textarea", {}, text);
    document.body.append(t);
    t.select();
    document.execCommand("copy");
    t.remove();
  }
  const was = button.textContent;
  button.textContent = "Copied";
  setTimeout(() => { button.textContent = was; }, 1200);
}

function copyButton(text, label = "Copy") {
  const b = el("button", { type: "button", class: "copy" }, label);
  b.addEventListener("click", () => copy(text, b));
  return b;
}

// ---- confirmation for payments

function confirmAction(text) {
  const d = $("confirm");
  $("confirm-text").textContent = text;
  d.returnValue = "";
  d.showModal();
  $("confirm-ok").focus();
  return new Promise((resolve) => d.addEventListener("close", () => resolve(d.returnValue === "ok"), { once: true }));
}

// ---- views

function show(view) {
  for (const s of document.querySelectorAll(".view")) s.hidden = s.id !== view;
  for (const b of document.querySelectorAll("nav button")) {
    if (b.dataset.view === view) b.setAttribute("aria-current", "page");
    else b.removeAttribute("aria-current");
  }
  if (view === "aliases") loadAliases();
  if (view === "wallet") loadWallet();
}
for (const b of document.querySelectorAll("nav button")) b.addEventListener("click", () => show(b.dataset.view));

// ---- inbox

const messages = new Map(); // id -> summary
const read = new Set(JSON.parse(localStorage.getItem("quillbox-read") || "[]"));
let current = null;

function markRead(id) {
  read.add(id);
  localStorage.setItem("quillbox-read", JSON.stringify([...read].slice(-2000)));
}

function when(m) {
  const d = new Date(m.received_at || m.date);
  if (Number.isNaN(d.getTime())) return "";
  const today = new Date().toDateString() === d.toDateString();
  return today ? d.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" }) : d.toLocaleDateString();
}

// SPF and DKIM exactly as the service reported them: pass green, none
// grey, anything else (a failure) red; never "pass" for what did not.
function verdictClass(v) {
  const word = String(v || "none").split(/[\s(]/)[0].toLowerCase();
  return word === "pass" ? "pass" : word === "none" || word === "neutral" ? "none" : "fail";
}
function verdicts(m) {
  const badge = (name, v) => el("span", { class: `badge ${verdictClass(v)}` }, `${name} ${visible(String(v || "none").split(/[\s(]/)[0])}`);
  const dkim = m.auth.dkim && m.auth.dkim.length ? m.auth.dkim : ["none"];
  return el("span", { class: "auth" }, badge("SPF", m.auth.spf), ...dkim.map((d) => badge("DKIM", d)));
}

function renderList() {
  const list = $("messages");
  const sorted = [...messages.values()].sort((a, b) => (b.received_at || "").localeCompare(a.received_at || ""));
  list.replaceChildren(...sorted.map((m) => {
    const b = el("button", { type: "button", "data-id": m.id },
      bdi(m.from || m.mail_from, "from"), el("span", { class: "time" }, when(m)),
      bdi(m.subject || "(no subject)", "subject"), verdicts(m));
    if (m.id === current) b.setAttribute("aria-current", "true");
    b.addEventListener("click", () => openMessage(m.id));
    return el("li", { class: read.has(m.id) ? "" : "unread" }, b);
  }));
  const unread = sorted.filter((m) => !read.has(m.id)).length;
  $("unread").textContent = unread ? String(unread) : "";
  $("empty").hidden = current !== null;
  $("empty").textContent = messages.size
    ? "Choose a message to read it (j and k move through the list, Escape closes it). New mail appears at the top as it arrives."
    : "No mail yet. New mail appears here as it arrives.";
}

async function loadMessages() {
  const r = await api("GET", "/api/messages");
  if (!r.ok) return say(errorText(r));
  for (const m of r.data.messages) messages.set(m.id, m);
  renderList();
}

function item(kind, value, extra) {
  return el("div", { class: "item" }, el("span", {}, kind),
    extra || el("code", { class: kind === "Code" ? "code" : "", dir: "ltr" }, visible(value)), copyButton(value));
}

// Only these become links; anything else (javascript:, data:, …) is text.
function linkable(url) {
  try { return ["http:", "https:", "mailto:"].includes(new URL(url).protocol); } catch { return false; }
}

let frameSrc = "";
function showFrame(images) {
  $("r-frame").src = frameSrc + (images ? "?images=1" : "");
  $("images").hidden = images;
  $("images").previousElementSibling.textContent = images ? "Remote images are shown for this message." : "Remote images are blocked.";
}

async function openMessage(id) {
  current = id;
  markRead(id);
  renderList();
  const r = await api("GET", `/api/messages/${encodeURIComponent(id)}`);
  if (!r.ok) return say(errorText(r));
  const m = r.data;
  $("reader").hidden = false;
  $("inbox").querySelector(".split").classList.add("reading");
  $("r-subject").replaceChildren(bdi(m.subject || "(no subject)"));
  const h = $("r-headers");
  h.replaceChildren();
  for (const [k, v] of [["From", m.from], ["Envelope", m.mail_from], ["To", m.to], ["Date", m.date || m.received_at],
    ["SPF", m.auth.spf || "none"], ["DKIM", m.auth.dkim && m.auth.dkim.length ? m.auth.dkim.join(", ") : "none"]])
    if (v) h.append(el("dt", {}, k), el("dd", { class: k === "SPF" || k === "DKIM" ? verdictClass(k === "SPF" ? v : (m.auth.dkim || [])[0]) : "" }, bdi(v)));
  $("r-warnings").replaceChildren(...m.warnings.map((w) => el("li", {}, bdi(w))));
  const x = $("r-extract");
  x.replaceChildren(...m.codes.map((c) => item("Code", c)),
    ...m.links.map((l) => item(l.action ? "Action" : "Link", l.url, linkable(l.url)
      ? el("a", { href: l.url, target: "_blank", rel: "noopener noreferrer", dir: "ltr" }, visible(l.url))
      : el("code", { dir: "ltr" }, visible(l.url)))));
  $("r-text").textContent = m.has_html ? "" : m.text;
  $("r-html").hidden = !m.has_html;
  if (m.has_html) {
    frameSrc = m.frame;
    showFrame(false);
  }
  $("back").focus({ preventScroll: true });
}

function closeMessage() {
  current = null;
  $("reader").hidden = true;
  $("r-frame").removeAttribute("src");
  $("inbox").querySelector(".split").classList.remove("reading");
  renderList();
}

$("back").addEventListener("click", closeMessage);
$("images").addEventListener("click", () => current && showFrame(true));
$("delete").addEventListener("click", async () => {
  const id = current;
  const r = await api("DELETE", `/api/messages/${encodeURIComponent(id)}`);
  if (!r.ok) return say(errorText(r));
  messages.delete(id);
  closeMessage();
  say("Message deleted");
});

document.addEventListener("keydown", (e) => {
  if (e.target.closest("input, textarea, dialog") || $("inbox").hidden) return;
  if (e.key === "Escape" && current) closeMessage();
  if (e.key === "j" || e.key === "k") {
    const ids = [...$("messages").querySelectorAll("button")].map((b) => b.dataset.id);
    const i = ids.indexOf(current) + (e.key === "j" ? 1 : -1);
    if (ids[Math.max(0, i)]) openMessage(ids[Math.max(0, i)]);
  }
});

// New mail: the server holds the service's long poll and streams it here.
// One tab of this inbox streams (the browser allows few connections to one
// host) and hands every event to the others.
const channel = new BroadcastChannel("quillbox-events");

function onEvent(event, data) {
  if (event === "ready") { say("up to date"); loadMessages(); }
  if (event === "message") {
    const m = JSON.parse(data);
    messages.set(m.id, m);
    renderList();
    say(`new mail from ${visible(m.from || m.mail_from)}`);
  }
  if (event === "deleted") { messages.delete(JSON.parse(data).id); renderList(); }
  if (event === "trouble") say(`mail service: ${JSON.parse(data).error}`);
}
channel.onmessage = (e) => onEvent(e.data.event, e.data.data);

async function stream() {
  for (;;) {
    try {
      const res = await fetch("/api/events", { headers: auth(), cache: "no-store" });
      if (res.status === 401) return stale();
      if (!res.ok) throw new Error(String(res.status));
      const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
      let buf = "";
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buf += value;
        for (let end; (end = buf.indexOf("\n\n")) >= 0;) {
          const frame = buf.slice(0, end);
          buf = buf.slice(end + 2);
          let event = "message";
          const data = [];
          for (const line of frame.split("\n")) {
            if (line.startsWith("event: ")) event = line.slice(7);
            else if (line.startsWith("data: ")) data.push(line.slice(6));
          }
          if (!data.length) continue;  // a comment that keeps the stream open
          onEvent(event, data.join("\n"));
          channel.postMessage({ event, data: data.join("\n") });
        }
      }
    } catch { /* reconnects below */ }
    say("reconnecting…");
    await new Promise((r) => setTimeout(r, 2000));
  }
}

function listen() {
  loadMessages();
  // Held while this tab lives: when it closes, another tab takes the stream.
  navigator.locks.request("quillbox-events", () => stream());
}

// ---- addresses

async function loadAliases() {
  const [mb, al] = await Promise.all([api("GET", "/api/mailbox"), api("GET", "/api/aliases")]);
  if (mb.ok) $("own").replaceChildren(...mb.data.addresses.map((a) => el("li", { class: "item" }, el("code", {}, a), copyButton(a))));
  else say(errorText(mb));
  if (al.ok) {
    // The address first and whole; the label and rules after it, each
    // isolated so a reversing character cannot move the domain or the date.
    $("alias-list").replaceChildren(...al.data.aliases.map((a) => el("li", { class: "item alias" }, el("code", { dir: "ltr" }, visible(a.address)),
      copyButton(a.address), el("span", { class: "note" },
        ...[a.label && bdi(a.label), a.allow_from && el("span", {}, "only from ", bdi(a.allow_from)),
          el("span", {}, a.expires_at ? `until ${new Date(a.expires_at).toLocaleString()}` : "no expiry")]
          .filter(Boolean).flatMap((x, i) => (i ? [" · ", x] : [x]))))));
  } else say(errorText(al));
}

$("alias-form").addEventListener("submit", async (e) => {
  e.preventDefault();
  const f = e.target.elements;
  const r = await api("POST", "/api/aliases", { ttl_hours: Number(f.ttl.value), label: f.label.value, allow_from: f.from.value });
  if (!r.ok) return say(errorText(r));
  say(`alias ${r.data.address} created`);
  e.target.reset();
  loadAliases();
});

// ---- sending

function qr(text) {
  // Upper case takes the compact mode of the code (invoices allow either case).
  // Fetched with the session (an <img> could not send it) and shown from data.
  const img = el("img", { alt: "QR code" });
  fetch(`/api/qr?text=${encodeURIComponent(text)}`, { headers: auth() })
    .then((r) => (r.ok ? r.text() : ""))
    .then((svg) => { if (svg) img.src = `data:image/svg+xml;base64,${btoa(svg)}`; });
  return img;
}

function invoiceBox(invoice, caption) {
  return el("div", { class: "invoice" }, el("p", {}, caption), qr(invoice.toUpperCase()),
    el("div", { class: "item" }, el("code", {}, invoice), copyButton(invoice)));
}

async function send(form, paymentID) {
  const f = form.elements;
  const to = f.to.value.split(/[\s,;]+/).filter(Boolean);
  const out = $("send-result");
  out.replaceChildren(el("p", { class: "note" }, "sending…"));
  const r = await api("POST", "/api/send", { to, subject: f.subject.value, text: f.text.value, payment_id: paymentID || "" });
  if (r.status === 402) return out.replaceChildren(paymentRequired(form, r.data));
  if (!r.ok) return out.replaceChildren(el("p", { class: "error" }, errorText(r)));
  out.replaceChildren(el("p", { class: "ok" }, "Sent"),
    el("ul", { class: "plain" }, ...r.data.results.map((x) => el("li", {}, `${x.to}: ${x.ok ? (x.queued ? "queued" : "delivered") : "failed"} ${x.detail}`))));
}

function paymentRequired(form, p) {
  const pay = el("button", { type: "button", class: "primary" }, "Pay with the wallet…");
  const again = el("button", { type: "button" }, "Paid elsewhere, send again");
  const status = el("p", { class: "note" });
  pay.addEventListener("click", async () => {
    if (!(await confirmAction(`Pay ${p.amount_sats} sats from the wallet for this send?`))) return;
    status.textContent = "paying…";
    const r = await api("POST", "/api/wallet/pay", { invoice: p.invoice, amount_sats: p.amount_sats, confirm: true });
    if (!r.ok) { status.textContent = errorText(r); status.className = "error"; return; }
    send(form, p.payment_id);
  });
  again.addEventListener("click", () => send(form, p.payment_id));
  // amount_sats is the invoice's own; the service's word is only a warning.
  const differs = p.service_amount_sats !== undefined
    ? el("p", { class: "error" }, `The service said ${p.service_amount_sats} sats, but its invoice asks for ${p.amount_sats} sats.`) : null;
  return el("div", {}, differs,
    invoiceBox(p.invoice, `Sending to a new recipient costs ${p.amount_sats} sats. Pay this invoice with any Lightning wallet, or with this one.`),
    el("div", { class: "item" }, el("span", {}, "Payment id"), el("code", {}, p.payment_id), copyButton(p.payment_id)),
    el("div", { class: "toolbar" }, pay, again), status);
}

$("send-form").addEventListener("submit", (e) => { e.preventDefault(); send(e.target); });

// ---- wallet

async function loadWallet(collect = false) {
  const r = collect ? await api("POST", "/api/wallet/collect", {}) : await api("GET", "/api/wallet");
  if (!r.ok) return say(errorText(r));
  const w = r.data;
  if (collect) say(`collected ${w.collected_now_sats} sats`);
  if (!w.exists) {
    $("w-summary").replaceChildren(el("p", { class: "note" }, "No wallet yet: run `quillbox wallet setup` to make one."));
    return;
  }
  const card = (v, label) => el("div", { class: "card" }, el("b", {}, `${v} sats`), el("span", {}, label));
  $("w-summary").replaceChildren(card(w.balance_sats, "balance"), card(w.sent_unclaimed_sats, "sent, unclaimed"),
    card(w.sent_locked_sats, "sent locked to a key, unclaimed"), card(w.pending_sats, "pending"), card(`${w.limits.per_payment_sats} / ${w.limits.per_day_sats}`, "limit per payment / day"));
  $("w-address").replaceChildren(...(w.lightning_address ? ["Lightning address: ", bdi(w.lightning_address)] : []));
  if (w.warning) $("w-address").append(el("span", { class: "error" }, ` ${w.warning}`));
  const lf = $("limits-form").elements;
  lf.per.value = w.limits.per_payment_sats;
  lf.day.value = w.limits.per_day_sats;
}

$("fund-form").addEventListener("submit", async (e) => {
  e.preventDefault();
  const out = $("fund-result");
  out.replaceChildren(el("p", { class: "note" }, "asking the mint…"));
  const r = await api("POST", "/api/wallet/fund", { amount_sats: Number(e.target.elements.amount.value) });
  if (!r.ok) return out.replaceChildren(el("p", { class: "error" }, errorText(r)));
  const state = el("p", { class: "note" }, "waiting for the payment…");
  out.replaceChildren(invoiceBox(r.data.invoice, `Pay ${r.data.amount_sats} sats to fund the wallet`), state);
  const poll = setInterval(async () => {
    const s = await api("GET", `/api/wallet/fund/${encodeURIComponent(r.data.quote)}`);
    if (!s.ok || s.data.state === "waiting") return;
    clearInterval(poll);
    state.textContent = s.data.state === "paid" ? "Paid" : s.data.error;
    state.className = s.data.state === "paid" ? "ok" : "error";
    out.querySelector(".invoice").classList.add(s.data.state);
    loadWallet();
  }, 1000);
});

$("token-form").addEventListener("submit", async (e) => {
  e.preventDefault();
  const f = e.target.elements;
  const amount = Number(f.amount.value);
  if (!(await confirmAction(`Take ${amount} sats out of the wallet as a token?`))) return;
  const out = $("token-result");
  const r = await api("POST", "/api/wallet/send", { amount_sats: amount, memo: f.memo.value, confirm: true });
  if (!r.ok) return out.replaceChildren(el("p", { class: "error" }, errorText(r)));
  out.replaceChildren(el("div", { class: "invoice" }, el("p", {}, `A token of ${r.data.amount_sats} sats: whoever has it can take it.`),
    qr(r.data.token), el("div", { class: "item" }, el("code", {}, r.data.token), copyButton(r.data.token))));
  loadWallet();
});

$("receive-form").addEventListener("submit", async (e) => {
  e.preventDefault();
  const out = $("receive-result");
  const r = await api("POST", "/api/wallet/receive", { token: e.target.elements.token.value.trim() });
  if (!r.ok) return out.replaceChildren(el("p", { class: "error" }, errorText(r)));
  out.replaceChildren(el("p", { class: "ok" }, `Received ${r.data.received_sats} sats${r.data.memo ? ` (${r.data.memo})` : ""}`));
  e.target.reset();
  loadWallet();
});

$("limits-form").addEventListener("submit", async (e) => {
  e.preventDefault();
  const f = e.target.elements;
  const per = Number(f.per.value), day = Number(f.day.value);
  if (!(await confirmAction(`Allow payments of up to ${per} sats each and ${day} sats a day?`))) return;
  const r = await api("POST", "/api/wallet/limits", { per_payment_sats: per, per_day_sats: day, confirm: true });
  say(r.ok ? "limits set" : errorText(r));
  loadWallet();
});

$("collect").addEventListener("click", () => loadWallet(true));

login().then((ok) => {
  if (!ok) return stale();
  // The mailbox's own address, beside the title.
  api("GET", "/api/mailbox").then((r) => { if (r.ok && r.data.addresses.length) $("me").replaceChildren(bdi(r.data.addresses[0])); });
  listen();
});

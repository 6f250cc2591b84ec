#!/usr/bin/env python3
"""The sandbox's SMTP door as real senders use it: swaks, Python's smtplib,
the sendmail stand-in from a shell, injected faults, and a hostile sender.

    python3 smtp_test.py QUILLBOX SANDBOX

Prints one line per check ("ok" / "FAIL") and the figures: end of DATA to
the code printed, mails per second over one connection, peak memory under
the hostile sender. Exits 77 (skipped) when swaks is missing.
"""
import base64
import json
import os
import shutil
import smtplib
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from email.message import EmailMessage

QUILLBOX, SANDBOX = sys.argv[1], sys.argv[2]
failures = 0


def check(ok, what, detail=""):
    global failures
    print(("ok   " if ok else "FAIL ") + what + ("" if ok or not detail else ": " + str(detail)[:2000]), flush=True)
    if not ok:
        failures += 1


class Sandbox:
    def __init__(self, *args):
        self.proc = subprocess.Popen([SANDBOX, "--port", "0", "--create-pow", "0", *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        assert len(line) == 2 and line[0].startswith("http://127.0.0.1:") and line[1].startswith("smtp://127.0.0.1:"), line
        self.base = line[0]
        self.smtp_port = int(line[1].rsplit(":", 1)[1])

    def control(self, method, path, body=None):
        req = urllib.request.Request(self.base + path, method=method,
                                     data=None if body is None else json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"null")

    def fault(self, **f):
        status, _ = self.control("POST", "/_control/faults", f)
        assert status == 200, f

    def peak_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as s:
            for line in s:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def sanitized(self):
        with open(f"/proc/{self.proc.pid}/maps") as m:
            return "libasan" in m.read()

    def alive(self):
        status, body = self.control("GET", "/.well-known/quillbox")
        return self.proc.poll() is None and status == 200 and body.get("service") == "quillbox-sandbox"

    def stop(self):
        self.proc.terminate()
        return self.proc.wait(timeout=10)


class Account:
    def __init__(self, sandbox, home):
        self.env = {**os.environ, "QUILLBOX_URL": sandbox.base, "QUILLBOX_MINT": sandbox.base + "/mint",
                    "QUILLBOX_COINPERCH_URL": sandbox.base + "/coinperch", "HOME": home,
                    "QUILLBOX_KEY_FILE": os.path.join(home, "nsec"),
                    "QUILLBOX_WALLET_FILE": os.path.join(home, "wallet.json"), "QUILLBOX_NSEC": ""}

    def run(self, *args, timeout=30):
        return subprocess.run([QUILLBOX, *args], env=self.env, capture_output=True, text=True, timeout=timeout)

    def json(self, *args):
        r = self.run(*args)
        assert r.returncode == 0, (args, r.stderr)
        return json.loads(r.stdout)

    def alias(self, *args):
        return self.json("alias", *args)["address"]


def swaks(sandbox, *args, stdin=None):
    r = subprocess.run(["swaks", "--server", f"127.0.0.1:{sandbox.smtp_port}", "--timeout", "10", *args],
                       capture_output=True, text=True, input=stdin, timeout=60)
    return r.returncode, r.stdout + r.stderr


def newest(account, html=False):
    msgs = account.json("ls", "--limit", "1")
    msgs = msgs.get("messages", msgs) if isinstance(msgs, dict) else msgs
    if not msgs:
        return {}
    return account.json("read", msgs[0]["id"], *(["--html"] if html else []))


def smtp_log(sandbox):
    _, body = sandbox.control("GET", "/_control/requests")
    return [e for e in body["requests"] if e["method"] == "SMTP"]


def test_swaks(sandbox, account):
    box = account.json("whoami")
    address = box["addresses"][0] if "addresses" in box else box["address"]
    alias = account.alias("--label", "swaks")
    shop = account.alias("--from", "shop.test", "--label", "shop only")
    expired = account.alias("--label", "expired")
    sandbox.control("POST", "/_control/aliases/expire", {"address": expired})

    rc, out = swaks(sandbox, "--to", alias, "--from", "app@shop.test", "--h-Subject", "Welcome",
                    "--body", "Your code is 482913")
    check(rc == 0 and "<-  250 2.0.0 Ok: delivered as" in out, "swaks: a plain session is delivered", out)
    m = newest(account)
    check(m.get("subject") == "Welcome" and "482913" in m.get("codes", []) and m.get("mail_from") == "app@shop.test",
          "swaks: quillbox reads the subject, the code and the envelope sender", m)
    check(m.get("auth", {}).get("spf") == "none" and m.get("auth", {}).get("dkim") == ["none"],
          "swaks: SPF and DKIM are \"none\" by default", m.get("auth"))

    rc, out = swaks(sandbox, "--to", alias, "--from", "app@shop.test", "--pipeline", "--body", "pipelined 771204")
    check(rc == 0 and "PIPELINING" in out and "Ok: delivered" in out, "swaks: a pipelined session", out)

    for mech in ("PLAIN", "LOGIN"):
        rc, out = swaks(sandbox, "--to", alias, "--from", "app@shop.test", "--auth", mech, "--auth-user", "app",
                        "--auth-password", "any-secret-9", "--body", "auth " + mech)
        check(rc == 0 and "235 2.7.0 Authentication successful" in out and "Ok: delivered" in out,
              f"swaks: AUTH {mech} takes any credentials", out)
    secrets = ["any-secret-9", base64.b64encode(b"any-secret-9").decode(),
               base64.b64encode(b"\0app\0any-secret-9").decode(), base64.b64encode(b"app\0app\0any-secret-9").decode()]
    logged = json.dumps(smtp_log(sandbox))
    check("AUTH PLAIN" in logged and not any(x in logged for x in secrets), "the request log holds no password")

    rc, out = swaks(sandbox, "--to", alias, "--from", "app@shop.test", "-tls", "--body", "over TLS 330071")
    check(rc == 0 and "TLS started" in out and "Ok: delivered" in out, "swaks: STARTTLS with the made certificate", out)

    # 8-bit: a UTF-8 subject and sender name written raw, as SMTPUTF8 allows.
    rc, out = swaks(sandbox, "--to", alias, "--from", "app@shop.test", "--h-Subject", "Grüße, 東京",
                    "--h-From", '"Zoë Café" <app@shop.test>', "--body", "Straße 100 % sûr")
    check(rc == 0 and "8BITMIME" in out and "SMTPUTF8" in out, "swaks: 8BITMIME and SMTPUTF8 are offered", out)
    m = newest(account)
    check(m.get("subject") == "Grüße, 東京" and "Zoë Café" in m.get("from", "") and m.get("text", "").startswith("Straße"),
          "swaks: raw UTF-8 headers and body arrive as UTF-8", m)

    big = "x" * 76 + "\r\n"
    rc, out = swaks(sandbox, "--to", alias, "--from", "app@shop.test", "--body", big * (70000 // len(big)))
    check("<** 552 5.3.4" in out, "swaks: a message over --smtp-max-size is refused with 552", out[-600:])

    rc, out = swaks(sandbox, "--to", "nobody@sandbox.test", "--from", "app@shop.test")
    check(rc != 0 and "<** 550 5.1.1 <nobody@sandbox.test>: no such mailbox here" in out,
          "swaks: an unknown recipient is refused with 550", out)
    rc, out = swaks(sandbox, "--to", expired, "--from", "app@shop.test")
    check(rc != 0 and f"<** 550 5.1.1 <{expired}>: alias expired" in out, "swaks: an expired alias is refused", out)
    rc, out = swaks(sandbox, "--to", shop, "--from", "app@elsewhere.test")
    check(rc != 0 and f"<** 550 5.7.1 <{shop}>: sender domain not allowed by this alias: elsewhere.test" in out,
          "swaks: an alias's allow-list refuses another sender", out)
    rc, out = swaks(sandbox, "--to", shop, "--from", "noreply@mail.shop.test")
    check(rc == 0 and "Ok: delivered" in out, "swaks: the allow-list takes a subdomain of the sender", out)
    rc, out = swaks(sandbox, "--to", address, "--from", "app@shop.test", "--body", "to the mailbox itself")
    check(rc == 0 and "Ok: delivered" in out, "swaks: the mailbox's own address", out)
    return alias


def test_log(sandbox, alias):
    msg = EmailMessage()
    msg["From"] = "Shop <app@shop.test>"
    msg["To"] = alias
    msg["Subject"] = "With an attachment"
    msg.set_content("See the invoice.")
    msg.add_attachment(b"%PDF-1.4 " + b"0" * 991, maintype="application", subtype="pdf", filename="invoice 7.pdf")
    sandbox.control("DELETE", "/_control/requests")
    with smtplib.SMTP("127.0.0.1", sandbox.smtp_port, timeout=10) as s:
        s.send_message(msg, from_addr="bounce@shop.test", to_addrs=[alias])
    for _ in range(100):  # the session is logged in full once it has ended
        entries = smtp_log(sandbox)
        session = entries[-1]["smtp"] if entries else {}
        if session.get("closed"):
            break
        time.sleep(0.02)
    message = (session.get("messages") or [{}])[0]
    check(message.get("mail_from") == "bounce@shop.test" and message.get("rcpt_to") == [alias]
          and message.get("size", 0) > 1000 and message.get("attachments") ==
          [{"name": "invoice 7.pdf", "type": "application/pdf", "size": 1000, "inline": False}],
          "request log: envelope, size and the attachment's name, type and size", message)
    replies = [r["reply"][:3] for r in session.get("replies", [])]
    check(replies[:1] == ["220"] and replies[-1:] == ["221"] and "354" in replies, "request log: each reply", replies)


def test_smtplib_and_code(sandbox, account):
    alias = account.alias("--label", "smtplib")
    # quillbox code waits first, as a test of a sign-up flow does; the alias
    # is new, so any mail to it is the one (and a slow start cannot miss it).
    waiter = subprocess.Popen([QUILLBOX, "code", "--to", alias, "--after", "beginning", "--timeout", "30"],
                              env=account.env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(0.3)
    msg = EmailMessage()
    msg["From"] = "Signup <no-reply@app.test>"
    msg["To"] = alias
    msg["Subject"] = "Confirm your account"
    msg.set_content("Welcome!\nYour verification code is 905113.\n")
    # The session ends before the code is read: a slow reader must not hold
    # it open past the sandbox's command time-out.
    with smtplib.SMTP("127.0.0.1", sandbox.smtp_port, timeout=10) as s:
        s.ehlo("app.test")
        t0 = time.monotonic()
        s.send_message(msg)
    code = waiter.stdout.readline().strip()
    elapsed = time.monotonic() - t0
    waiter.wait(timeout=10)
    check(code == "905113", "quillbox code --to ALIAS prints the code of a mail sent over SMTP", code + waiter.stderr.read())
    print(f"FIGURE end of DATA to code printed: {elapsed * 1000:.0f} ms")

    # One connection, many mails, the replies read as they come.
    n = 100
    with smtplib.SMTP("127.0.0.1", sandbox.smtp_port, timeout=10) as s:
        s.ehlo("app.test")
        t0 = time.monotonic()
        for i in range(n):
            s.sendmail("app@app.test", [alias], f"Subject: bulk {i}\r\n\r\ncode {100000 + i}\r\n")
        rate = n / (time.monotonic() - t0)
    listed = account.json("ls", "--limit", "0")
    listed = listed.get("messages", listed) if isinstance(listed, dict) else listed
    check(len(listed) >= n, f"smtplib: {n} mails over one connection all stored", len(listed))
    print(f"FIGURE mails per second from smtplib over one connection: {rate:.0f}")

    # SMTPUTF8 and 8BITMIME named in MAIL FROM, a UTF-8 sender address.
    with smtplib.SMTP("127.0.0.1", sandbox.smtp_port, timeout=10) as s:
        s.ehlo("app.test")
        refused = s.sendmail("jürgen@app.test", [alias], "Subject: =?utf-8?q?M=C3=BCnchen?=\r\n\r\nhallo\r\n".encode(),
                             mail_options=["SMTPUTF8", "BODY=8BITMIME"])
    check(refused == {}, "smtplib: SMTPUTF8 and BODY=8BITMIME in MAIL FROM")

    # What smtplib reports for a refused recipient and a refused sender size.
    with smtplib.SMTP("127.0.0.1", sandbox.smtp_port, timeout=10) as s:
        try:
            s.sendmail("app@app.test", ["ghost@sandbox.test"], "Subject: x\r\n\r\nx\r\n")
            check(False, "smtplib: an unknown recipient raises")
        except smtplib.SMTPRecipientsRefused as e:
            check(e.recipients["ghost@sandbox.test"][0] == 550, "smtplib: an unknown recipient raises with 550",
                  e.recipients)
        code, _ = s.mail("app@app.test", ["SIZE=999999999"])
        check(code == 552, "smtplib: MAIL with SIZE over the limit answers 552", code)


def test_sendmail(sandbox, account):
    alias = account.alias("--label", "sendmail")
    env = {**account.env}
    sh = (f'printf "To: Someone <{alias}>\\nBcc: {alias}\\nSubject: via sendmail\\n\\n'
          '.leading dot\\nYour code: SM4417\\n" | "$SANDBOX" sendmail -t -i -f app@app.test')
    r = subprocess.run(["sh", "-c", sh], env={**env, "SANDBOX": SANDBOX}, capture_output=True, text=True, timeout=30)
    check(r.returncode == 0 and r.stderr == "", "sendmail -t -i from a shell exits 0", r.stderr)
    m = newest(account)
    check(m.get("subject") == "via sendmail" and m.get("mail_from") == "app@app.test" and "SM4417" in m.get("codes", [])
          and m.get("text", "").startswith(".leading dot"), "sendmail: quillbox reads it (dot kept, envelope from -f)", m)
    check(len([e for e in smtp_log(sandbox)[-1]["smtp"]["messages"][0]["rcpt_to"]]) == 1,
          "sendmail -t: a recipient in To and Bcc gets one copy")

    cases = [
        ("unknown recipient", ["nobody@sandbox.test"], "Subject: x\n\nx\n", {}, 67, "<nobody@sandbox.test>: 550 5.1.1"),
        ("no recipients", [], "Subject: x\n\nx\n", {}, 64, "no recipients given"),
        ("no sandbox", [alias], "Subject: x\n\nx\n", {"QUILLBOX_URL": "", "QUILLBOX_SANDBOX_SMTP": "127.0.0.1:1"}, 69,
         "cannot reach"),
        ("a bad option", ["-bp"], "", {}, 64, "mode -bp is not supported"),
    ]
    for what, args, stdin, extra, status, text in cases:
        r = subprocess.run([SANDBOX, "sendmail", *args], input=stdin, env={**env, **extra}, capture_output=True,
                           text=True, timeout=30)
        check(r.returncode == status and text in r.stderr, f"sendmail: {what} exits {status}", (r.returncode, r.stderr))
    # Without -i a line holding one dot ends the message; the port from the environment.
    r = subprocess.run([SANDBOX, "sendmail", alias], input="Subject: dot\n\nbefore\n.\nafter\n",
                       env={**env, "QUILLBOX_URL": "", "QUILLBOX_SANDBOX_SMTP": f"127.0.0.1:{sandbox.smtp_port}"},
                       capture_output=True, text=True, timeout=30)
    m = newest(account)
    check(r.returncode == 0 and m.get("text") == "before\n", "sendmail: a lone dot ends the message without -i", m)


def test_faults(sandbox, account):
    alias = account.alias("--label", "faults")
    args = ["--to", alias, "--from", "app@app.test"]
    rows = [
        ({"route": "SMTP connect", "code": 421}, "<** 421 4.3.0 injected fault"),
        ({"route": "SMTP MAIL", "code": 451}, "<** 451 4.3.0 injected fault"),
        ({"route": "SMTP RCPT", "code": 452}, "<** 452 4.3.1 injected fault"),
        ({"route": "SMTP RCPT", "code": 550, "body": "mailbox on fire"}, "<** 550 5.7.1 mailbox on fire"),
        ({"route": "SMTP DATA", "code": 554}, "<** 554 5.3.0 injected fault"),
        ({"route": "deliver", "code": 552}, "<** 552 5.3.4 injected fault"),
        ({"route": "SMTP MAIL", "action": "drop_before"}, "Remote host closed connection unexpectedly"),
    ]
    for fault, expected in rows:
        sandbox.fault(action="status", **fault) if "action" not in fault else sandbox.fault(**fault)
        rc, out = swaks(sandbox, *args)
        check(rc != 0 and expected in out, f"fault {json.dumps(fault)}: {expected}", out[-800:])

    status, body = sandbox.control("POST", "/_control/faults", {"route": "SMTP RCPT", "code": 250})
    check(status == 400, "fault: an SMTP stage takes only 4xx and 5xx codes", body)

    # A delay holds the reply back, then the session goes on.
    sandbox.fault(route="SMTP RCPT", action="delay", delay_ms=400)
    t0 = time.monotonic()
    rc, out = swaks(sandbox, *args)
    check(rc == 0 and time.monotonic() - t0 >= 0.4, "fault: a delay at RCPT, then delivered", out[-400:])

    # times and skip: the second and third mails fail, the first and fourth pass.
    sandbox.fault(route="deliver", action="status", code=451, times=2, skip=1)
    seen = [swaks(sandbox, *args)[1] for _ in range(4)]
    check(["Ok: delivered" in s for s in seen] == [True, False, False, True]
          and all("<** 451 4.3.0" in s for s in seen[1:3]), "fault: times and skip as for HTTP")

    # The delivery step is shared: the same fault reaches /_control/inject.
    sandbox.fault(route="deliver", action="status", status=503)
    status, body = sandbox.control("POST", "/_control/inject", {"to": alias, "subject": "x", "text": "y"})
    check(status == 503 and body == {"error": "injected fault"}, "fault: \"deliver\" reaches /_control/inject",
          (status, body))

    # drop_after: delivered, then the connection is lost before the reply.
    before = len(account.json("ls", "--limit", "0").get("messages", []))
    sandbox.fault(route="deliver", action="drop_after")
    rc, out = swaks(sandbox, *args)
    after = len(account.json("ls", "--limit", "0").get("messages", []))
    check(rc != 0 and after == before + 1, "fault: drop_after delivers and loses the reply", out[-400:])

    # The verdicts a test sets are what quillbox reads.
    sandbox.control("POST", "/_control/smtp", {"auth": {"spf": "fail", "dkim": ["pass (d=app.test)"], "aligned": True}})
    swaks(sandbox, *args, "--h-Subject", "verdicts")
    m = newest(account)
    check(m.get("auth") == {"spf": "fail", "dkim": ["pass (d=app.test)"], "aligned": True}
          and "SPF result: fail" in m.get("warnings", []), "verdicts set through /_control/smtp", m.get("auth"))
    sandbox.control("POST", "/_control/smtp", {"auth": None})


def raw_session(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    f = s.makefile("rb")
    return s, f


def read_reply(f):
    lines = []
    while True:
        line = f.readline()
        if not line:
            return lines
        lines.append(line.decode(errors="replace").rstrip("\r\n"))
        if len(line) < 4 or line[3:4] != b"-":
            return lines


def test_data_deadline(sandbox, account):
    # Whole lines, each in its time, still cannot keep DATA open beyond the
    # data time-out (800 ms here).
    alias = account.alias("--label", "drip")
    s, f = raw_session(sandbox.smtp_port)
    read_reply(f)
    s.sendall(f"EHLO drip\r\nMAIL FROM:<a@drip.test>\r\nRCPT TO:<{alias}>\r\nDATA\r\n".encode())
    [read_reply(f) for _ in range(4)]
    t0 = time.monotonic()
    try:
        for _ in range(12):
            s.sendall(b"one more line\r\n")
            time.sleep(0.2)
    except OSError:
        pass
    r = read_reply(f)
    check(r and r[-1].startswith("421 4.4.2") and time.monotonic() - t0 < 2.4, "lines dripped in DATA: 421 at the time-out", r)
    f.close()
    s.close()


def test_hostile(sandbox, account):
    alias = account.alias("--label", "hostile")
    port = sandbox.smtp_port

    def opened():
        s, f = raw_session(port)
        read_reply(f)
        s.sendall(b"EHLO hostile\r\n")
        read_reply(f)
        return s, f

    # 1,000 recipients, pipelined: the first 100 taken, the rest 452.
    s, f = opened()
    s.sendall(b"MAIL FROM:<a@hostile.test>\r\n" + f"RCPT TO:<{alias}>\r\n".encode() * 1000)
    replies = [read_reply(f)[-1][:3] for _ in range(1001)]
    check(replies.count("250") == 101 and replies.count("452") == 900, "1,000 recipients: 100 taken, then 452",
          {c: replies.count(c) for c in set(replies)})
    s.close()

    # A 50 MB body: read to its end without keeping it, then 552.
    s, f = opened()
    s.sendall(f"MAIL FROM:<a@hostile.test>\r\nRCPT TO:<{alias}>\r\nDATA\r\n".encode())
    [read_reply(f) for _ in range(3)]
    chunk = (b"y" * 998 + b"\r\n") * 1024
    t0 = time.monotonic()
    for _ in range(50):
        s.sendall(chunk)
    s.sendall(b".\r\n")
    r = read_reply(f)
    check(r and r[-1].startswith("552 5.3.4"), f"50 MB body: 552 after {time.monotonic() - t0:.1f} s", r)
    s.sendall(b"NOOP\r\n")
    check(read_reply(f)[-1].startswith("250"), "50 MB body: the session goes on")
    s.close()

    # A 1 MB line, as a command and inside DATA.
    s, f = opened()
    s.sendall(b"NOOP " + b"z" * (1 << 20) + b"\r\n")
    check(read_reply(f)[-1].startswith("500 5.5.2 line too long"), "1 MB command line: 500")
    s.sendall(f"MAIL FROM:<a@hostile.test>\r\nRCPT TO:<{alias}>\r\nDATA\r\n".encode())
    [read_reply(f) for _ in range(3)]
    s.sendall(b"Subject: long\r\n\r\n" + b"w" * (1 << 20) + b"\r\n.\r\n")
    check(read_reply(f)[-1].startswith("554 5.6.0 message has a line longer than"), "1 MB line in DATA: 554")

    # NUL bytes.
    s.sendall(b"NO\0OP\r\n")
    check(read_reply(f)[-1].startswith("500 5.5.2 NUL"), "NUL in a command: 500")
    s.sendall(f"MAIL FROM:<a@hostile.test>\r\nRCPT TO:<{alias}>\r\nDATA\r\n".encode())
    [read_reply(f) for _ in range(3)]
    s.sendall(b"Subject: nul\r\n\r\nbad\0byte\r\n.\r\n")
    check(read_reply(f)[-1].startswith("554 5.6.0 message holds NUL"), "NUL in DATA: 554")

    # A bare line feed around a dot does not end the message: nothing after
    # it can pass for a command.
    s.sendall(f"MAIL FROM:<a@hostile.test>\r\nRCPT TO:<{alias}>\r\nDATA\r\n".encode())
    [read_reply(f) for _ in range(3)]
    s.sendall(b"Subject: smuggled\r\n\r\nbefore\n.\nMAIL FROM:<x@evil.test>\r\n.\r\nNOOP\r\n")
    r = [read_reply(f)[-1] for _ in range(2)]
    check(r[0].startswith("250 2.0.0 Ok: delivered") and r[1] == "250 2.0.0 Ok", "LF . LF inside DATA is text", r)
    s.close()

    # DATA never ended: 421 once its unfinished line has had its time (400 ms).
    s, f = opened()
    s.sendall(f"MAIL FROM:<a@hostile.test>\r\nRCPT TO:<{alias}>\r\nDATA\r\n".encode())
    [read_reply(f) for _ in range(3)]
    t0 = time.monotonic()
    s.sendall(b"Subject: never ends\r\n\r\nand on")
    r = read_reply(f)
    check(r and r[-1].startswith("421 4.4.2") and time.monotonic() - t0 < 3, "DATA never ended: 421 at the time-out", r)
    s.close()

    # A slow drip: one byte every 100 ms never completes a command in 400 ms.
    s, f = opened()
    t0 = time.monotonic()
    try:
        for b in b"NOOP and on and on\r\n":
            s.send(bytes([b]))
            time.sleep(0.1)
    except OSError:
        pass
    r = read_reply(f)
    check(r and r[-1].startswith("421 4.4.2") and time.monotonic() - t0 < 2.5, "slow drip: 421 at the time-out", r)
    s.close()

    # The connection cap: the ninth session at once is turned away.
    held = [opened() for _ in range(8)]
    s, f = raw_session(port)
    r = read_reply(f)
    check(r and r[-1].startswith("421 4.7.0 too many connections"), "connection cap: 421", r)
    s.close()
    for hs, hf in held:
        hf.close()
        hs.close()
    time.sleep(0.2)
    s, f = raw_session(port)
    r = read_reply(f)
    check(r and r[-1].startswith("220"), "connection cap: freed sessions make room", r)
    s.close()

    peak = sandbox.peak_kib()
    check(sandbox.alive(), "the sandbox stays up")
    # 50 MB kept anywhere would show; a sanitizer build carries its own
    # shadow memory and quarantine.
    bound = 400 if sandbox.sanitized() else 64
    check(0 < peak < bound * 1024, f"memory stays bounded (below {bound} MiB)", peak)
    print(f"FIGURE peak memory (VmHWM) under the hostile sender: {peak / 1024:.1f} MiB")


def main():
    if not shutil.which("swaks"):
        print("SKIP: swaks is not installed")
        return 77
    work = tempfile.mkdtemp(prefix="quillbox-smtp-")
    # A command time-out long enough for a loaded machine; the data time-out
    # short, as the drip test needs it.
    sandbox = Sandbox("--smtp-max-size", "65536", "--smtp-timeout-ms", "2000", "--smtp-data-timeout-ms", "800",
                      "--smtp-max-connections", "8")
    try:
        account = Account(sandbox, work)
        account.json("init", "smtp")
        alias = test_swaks(sandbox, account)
        test_log(sandbox, alias)
        test_smtplib_and_code(sandbox, account)
        test_sendmail(sandbox, account)
        test_faults(sandbox, account)
        test_data_deadline(sandbox, account)
        # The hostile sender meets a larger size limit, so 50 MB is refused by it and not at once.
        hostile = Sandbox("--smtp-max-size", "1048576", "--smtp-timeout-ms", "400", "--smtp-data-timeout-ms", "10000",
                          "--smtp-max-connections", "8")
        try:
            hostile_account = Account(hostile, os.path.join(work, "hostile"))
            os.makedirs(os.path.join(work, "hostile"))
            hostile_account.json("init", "hostile")
            test_hostile(hostile, hostile_account)
            check(hostile.stop() == 0, "the hostile sender's sandbox ends cleanly")
        finally:
            if hostile.proc.poll() is None:
                hostile.proc.kill()
        check(sandbox.stop() == 0, "the sandbox ends cleanly on SIGTERM")
    finally:
        if sandbox.proc.poll() is None:
            sandbox.proc.kill()
        shutil.rmtree(work, ignore_errors=True)
    print(f"{failures} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

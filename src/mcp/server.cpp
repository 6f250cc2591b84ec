/*
 * Turns JSON-RPC lines into tool runs and answers. LineReader cuts the input into bounded lines,
 * handleLine sorts each into an answer, a notification or a request, and callTool checks the
 * arguments and starts a worker thread that runs the tool and ends in finishCall. Workers and
 * reader share the call table, the session and the open questions under mu_, while outMu_
 * serialises output; code that needs both takes mu_ first. A tool that asks the person blocks in
 * askClient on its worker until the reader hands the reply to deliverAnswer, so the reader must
 * never wait for a tool before the input has ended.
 */
#include "mcp/server.h"

#include <algorithm>
#include <cmath>

#include "base/json.h"

namespace qb::mcp {

namespace {

// Without indentation the text has no raw newline, which the one-message-per-line framing relies
// on. Invalid UTF-8 is replaced instead of throwing. The same text serves as map key for ids, so
// the number 1 and the string "1" stay distinct.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A number written as 1.0 parses as a float and is refused, and so is null.
bool validId(const Json& id) { return id.is_string() || id.is_number_integer(); }

// Tells an absent key (nullptr) from one that is present with a JSON null (a pointer to that
// null). The pointer leads into obj, so it is good only while obj lives unchanged.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The stateless revision's per-request fields, under the protocol's reserved
// prefix or plain.
const Json* metaField(const Json& params, std::string_view name) {
  // The prefixed name wins when both are present, even if its value is null.
  const Json* meta = member(params, "_meta");
  if (meta == nullptr) return nullptr;
  if (const Json* v = member(*meta, "io.modelcontextprotocol/" + std::string(name))) return v;
  return member(*meta, name);
}

// Integers must be tested before numbers, because is_number() holds for them too: 3 gives
// "integer", 3.5 gives "number".
std::string typeOf(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_integer()) return "integer";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// Walks schema and value together and stops at the first fault. The path grows on the way down, so
// a message can name "a.b[2]". A schema whose type is missing or not handled below accepts any
// value.
Status checkValue(const Json& schema, const Json& v, const std::string& path) {
  std::string want = schema.value("type", "");
  auto wrong = [&] { return fail(path + ": must be of type " + want + ", not " + typeOf(v)); };
  if (want == "string") {
    if (!v.is_string()) return wrong();
    if (auto it = schema.find("minLength");
        it != schema.end() && v.get_ref<const std::string&>().size() < it->get<std::size_t>())
      return fail(path + ": must not be empty");
  } else if (want == "boolean") {
    if (!v.is_boolean()) return wrong();
  } else if (want == "integer") {
    // 3.0 counts as an integer in JSON Schema; 3.5 does not.
    bool isInt = v.is_number_integer() || (v.is_number_float() && std::isfinite(v.get<double>()) &&
                                           std::floor(v.get<double>()) == v.get<double>());
    if (!isInt) return wrong();
    // The value is finite here, so the comparisons are well defined. Both bounds are inclusive:
    // with a minimum of 1, 1 passes and 0 fails.
    double d = v.get<double>();
    if (auto it = schema.find("minimum"); it != schema.end() && d < it->get<double>())
      return fail(path + ": must be at least " + dump(*it));
    if (auto it = schema.find("maximum"); it != schema.end() && d > it->get<double>())
      return fail(path + ": must be at most " + dump(*it));
  } else if (want == "array") {
    if (!v.is_array()) return wrong();
    if (auto it = schema.find("minItems"); it != schema.end() && v.size() < it->get<std::size_t>())
      return fail(path + ": needs at least " + dump(*it) + " item(s)");
    if (auto it = schema.find("items"); it != schema.end()) {
      for (std::size_t i = 0; i < v.size(); ++i)
        if (auto s = checkValue(*it, v[i], path + "[" + std::to_string(i) + "]"); !s) return s;
    }
  } else if (want == "object") {
    if (!v.is_object()) return wrong();
    const Json* props = member(schema, "properties");
    // Goes over what the client sent, not over the schema, so unknown names are met here. They
    // pass unchecked unless the schema sets additionalProperties to false.
    for (auto it = v.begin(); it != v.end(); ++it) {
      const Json* p = props ? member(*props, it.key()) : nullptr;
      std::string sub = path.empty() ? it.key() : path + "." + it.key();
      if (p == nullptr) {
        if (schema.value("additionalProperties", true) == false) return fail(sub + ": unknown argument");
        continue;
      }
      if (auto s = checkValue(*p, it.value(), sub); !s) return s;
    }
    // Runs after the loop above, so a wrong or unknown argument is reported before a missing one.
    if (const Json* req = member(schema, "required")) {
      for (const auto& r : *req) {
        const auto& name = r.get_ref<const std::string&>();
        if (!v.contains(name)) return fail((path.empty() ? name : path + "." + name) + ": required");
      }
    }
  }
  return ok();
}

}  // namespace

// For "2025-06-18" this gives annotations and structured output, but argument errors still go out
// as JSON-RPC errors. The comparison does not check that the revision exists; knownRevision does
// that.
Features featuresOf(std::string_view revision) {
  Features f;
  // Revision names are dates, so they order as text.
  f.annotations = revision >= "2025-03-26";
  f.structured = revision >= "2025-06-18";
  f.argumentErrorsAsResults = revision >= "2025-11-25";
  return f;
}

bool knownRevision(std::string_view revision) {
  return std::find(std::begin(kRevisions), std::end(kRevisions), revision) != std::end(kRevisions);
}

// The empty path makes top-level faults start with the bare argument name. The object check stands
// apart because an empty path would leave that message without a subject.
Status checkArguments(const Json& schema, const Json& arguments) {
  if (!arguments.is_object()) return fail("arguments must be an object");
  return checkValue(schema, arguments, "");
}

// ---------------------------------------------------------------- lines

bool LineReader::fill() {
  // The end is sticky: after a read that returned 0 or an error, read_ is not called again.
  if (eof_) return false;
  // Drops the lines already handed out before reading more, so the buffer does not grow with the
  // length of the session. This moves pos_, so callers may keep offsets across fill() only
  // relative to pos_.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char tmp[65536];
  long n = read_(tmp, sizeof tmp);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

// Looks for a newline in what is buffered and reads more only when there is none. One read may
// bring several lines; the later ones stay in buf_ for the next calls.
LineReader::Kind LineReader::next(std::string& line) {
  std::size_t scanned = 0;  // bytes after pos_ known to hold no newline
  for (;;) {
    auto nl = buf_.find('\n', pos_ + scanned);
    if (nl != std::string::npos) {
      std::size_t len = nl - pos_;
      // A line can arrive whole and still be over the bound, since a read may bring more than max_
      // bytes. Only that line is skipped; what follows its newline is kept.
      if (len > max_) {
        pos_ = nl + 1;
        return Kind::TooLong;
      }
      line.assign(buf_, pos_, len);
      pos_ = nl + 1;
      return Kind::Line;
    }
    // The next search starts where this one stopped, so a long line that arrives in small pieces
    // is not scanned from its start each time.
    scanned = buf_.size() - pos_;
    if (scanned > max_) {
      // Too long already: throw it away up to its newline, keeping no more
      // than one read's worth in memory.
      for (;;) {
        buf_.clear();
        pos_ = 0;
        // When the input ends inside the dropped line, TooLong is reported now and the next call
        // returns End, because the buffer is empty.
        if (!fill()) return Kind::TooLong;
        auto end = buf_.find('\n');
        if (end != std::string::npos) {
          pos_ = end + 1;
          return Kind::TooLong;
        }
      }
    }
    if (!fill()) {
      // Nothing left means the end. Otherwise the remaining bytes are the last line, and moving
      // pos_ past them makes the following call return End.
      if (buf_.size() == pos_) return Kind::End;
      line.assign(buf_, pos_);
      pos_ = buf_.size();
      return Kind::Line;
    }
  }
}

// ---------------------------------------------------------------- server

Server::Server(ServerInfo info, std::vector<Tool> tools, Sink out, Sink log)
    : info_(std::move(info)), tools_(std::move(tools)), out_(std::move(out)), log_(std::move(log)) {}

// Workers hold a pointer to this server, so they must be finished and joined before its members
// go.
Server::~Server() { drain(); }

// May run with mu_ held, as in finishCall and the progress callback, so out_ must not call back
// into the server: it would block on a lock its own thread holds.
void Server::send(const Json& message) {
  std::string line = dump(message);
  std::lock_guard g(outMu_);
  out_(line);
}

void Server::reply(const Json& id, Json result) {
  send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

void Server::replyError(const Json& id, int code, std::string message, Json data) {
  Json err{{"code", code}, {"message", std::move(message)}};
  if (!data.is_null()) err["data"] = std::move(data);
  send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(err)}});
}

// The id was lost with the dropped line, so the error carries a null id.
void Server::handleOversized(std::size_t bound) {
  log_("mcp: dropped a line longer than " + std::to_string(bound) + " bytes");
  replyError(nullptr, kInvalidRequest, "message too long (limit " + std::to_string(bound) + " bytes)");
}

void Server::handleLine(std::string_view line) {
  // Blank lines are skipped without an answer; "\r" is in the set so that an empty line ending in
  // CRLF counts as blank.
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  auto parsed = json::parse(line);
  if (!parsed) return replyError(nullptr, kParseError, "parse error: " + parsed.error().text());
  const Json& msg = *parsed;
  if (!msg.is_object()) {
    // Batches went out of the protocol in 2025-06-18; nothing older is spoken here.
    return replyError(nullptr, kInvalidRequest,
                      msg.is_array() ? "batches are not supported" : "not a JSON-RPC message");
  }
  // Absent and null differ: without an id the message is a notification, while "id": null is a
  // request with a bad id and gets an error.
  const Json* id = member(msg, "id");
  // For faults found before the id itself is judged: a usable id is echoed, anything else becomes
  // null.
  Json replyId = (id != nullptr && validId(*id)) ? *id : Json(nullptr);
  const Json* version = member(msg, "jsonrpc");
  if (version == nullptr || *version != "2.0") return replyError(replyId, kInvalidRequest, "jsonrpc must be \"2.0\"");
  const Json* method = member(msg, "method");
  if (method == nullptr) {
    // An answer to a request of ours (a question for the person); one that
    // nothing waits for is noise.
    if (id != nullptr && (msg.contains("result") || msg.contains("error"))) {
      (void)deliverAnswer(*id, msg);
      return;
    }
    return replyError(replyId, kInvalidRequest, "no method");
  }
  if (!method->is_string()) return replyError(replyId, kInvalidRequest, "method must be a string");
  if (id != nullptr && !validId(*id)) return replyError(nullptr, kInvalidRequest, "id must be a string or an integer");
  Json params = Json::object();
  if (const Json* p = member(msg, "params")) {
    if (!p->is_object()) {
      if (id == nullptr) return;  // a notification is never answered
      return replyError(*id, kInvalidParams, "params must be an object");
    }
    params = *p;
  }
  // The missing id decides, not the method name: a "tools/call" sent without an id lands here and
  // starts nothing.
  if (id == nullptr) return handleNotification(method->get<std::string>(), params);
  handleRequest(*id, method->get<std::string>(), params);
}

void Server::handleNotification(const std::string& method, const Json& params) {
  if (method == "notifications/cancelled") {
    const Json* rid = member(params, "requestId");
    if (rid == nullptr || !validId(*rid)) return;
    std::lock_guard g(mu_);
    auto it = inflight_.find(dump(*rid));
    if (it == inflight_.end()) return;  // finished already, or never ours
    // finishCall reads this flag under the same mutex, so either the answer went out first and the
    // call was no longer found above, or it never goes out.
    it->second->cancelled = true;
    it->second->ctx.cancel();
    // Frees the id at once, although the worker may still be running until its tool notices the
    // cancelled context.
    inflight_.erase(it);
    return;
  }
  // notifications/initialized and anything else need no action.
}

// A revision named in the request itself beats the one from the handshake. On nullopt the error
// has been sent, so the caller must just return.
std::optional<std::string> Server::revisionFor(const Json& id, const Json& params) {
  if (const Json* v = metaField(params, "protocolVersion")) {
    if (v->is_string() && knownRevision(v->get_ref<const std::string&>())) return v->get<std::string>();
    Json supported = Json::array();
    for (auto r : kRevisions) supported.push_back(std::string(r));
    replyError(id, kInvalidParams, "Unsupported protocol version", Json{{"supported", supported}, {"requested", *v}});
    return std::nullopt;
  }
  std::lock_guard g(mu_);
  // Without a handshake and without "_meta", answer the way the previous
  // revision does; ping and discovery need neither.
  return session_.empty() ? std::string(kHandshakeRevision) : session_;
}

Json Server::listTools(const Features& f) const {
  Json list = Json::array();
  for (const auto& t : tools_) {
    Json j{{"name", t.name}};
    if (f.structured && !t.title.empty()) j["title"] = t.title;
    j["description"] = t.description;
    j["inputSchema"] = t.inputSchema;
    if (f.structured && !t.outputSchema.is_null()) j["outputSchema"] = t.outputSchema;
    if (f.annotations && !t.annotations.is_null()) j["annotations"] = t.annotations;
    list.push_back(std::move(j));
  }
  return list;
}

void Server::handleRequest(const Json& id, const std::string& method, const Json& params) {
  Json serverInfo{{"name", info_.name}, {"version", info_.version}};
  Json capabilities{{"tools", {{"listChanged", false}}}};

  if (method == "initialize") {
    const Json* v = member(params, "protocolVersion");
    if (v == nullptr || !v->is_string()) return replyError(id, kInvalidParams, "initialize needs protocolVersion");
    // Asked for "2025-03-26", the server agrees to it; asked for "2026-07-28" or a name not in
    // kRevisions, it offers "2025-11-25".
    std::string asked = v->get<std::string>();
    // The stateless revision has no handshake; a client that asks for it here
    // (or for one unknown) gets the newest revision that has one.
    std::string rev = (knownRevision(asked) && asked != kStatelessRevision) ? asked : std::string(kHandshakeRevision);
    {
      std::lock_guard g(mu_);
      // A later initialize replaces revision and capabilities for new requests; calls already
      // running keep the copies they started with.
      session_ = rev;
      const Json* caps = member(params, "capabilities");
      sessionCaps_ = caps != nullptr && caps->is_object() ? *caps : Json::object();
    }
    std::string client = "unnamed client";
    if (const Json* ci = member(params, "clientInfo"))
      client = ci->value("name", std::string("unnamed client")) + " " + ci->value("version", std::string());
    log_("mcp: " + client + " speaks " + rev);
    Json result{{"protocolVersion", rev}, {"capabilities", capabilities}, {"serverInfo", serverInfo}};
    if (featuresOf(rev).structured && !info_.title.empty()) result["serverInfo"]["title"] = info_.title;
    if (!info_.instructions.empty()) result["instructions"] = info_.instructions;
    return reply(id, std::move(result));
  }
  // Answered before the revision is looked at, so a ping succeeds even if its "_meta" names an
  // unsupported one.
  if (method == "ping") return reply(id, Json::object());

  auto rev = revisionFor(id, params);
  if (!rev) return;
  Features f = featuresOf(*rev);

  // Describes the stateless revision whatever revision this request resolved to, hence the
  // separate feature set for the tool list.
  if (method == "server/discover") {
    serverInfo["title"] = info_.title;
    Json result{{"protocolVersion", std::string(kStatelessRevision)},
                {"capabilities", capabilities},
                {"serverInfo", serverInfo},
                {"tools", listTools(featuresOf(kStatelessRevision))}};
    if (!info_.instructions.empty()) result["instructions"] = info_.instructions;
    return reply(id, std::move(result));
  }
  if (method == "tools/list") {
    // The whole list goes out in one page, so a cursor is checked for its type and otherwise
    // ignored.
    if (const Json* c = member(params, "cursor"); c != nullptr && !c->is_string())
      return replyError(id, kInvalidParams, "cursor must be a string");
    return reply(id, Json{{"tools", listTools(f)}});
  }
  if (method == "tools/call") return callTool(id, params, *rev);
  replyError(id, kMethodNotFound, "Method not found: " + method);
}

// Everything that can refuse the call happens here on the reader thread; only a call that is
// accepted and entered in inflight_ gets a worker.
void Server::callTool(const Json& id, const Json& params, const std::string& revision) {
  Features f = featuresOf(revision);
  const Json* name = member(params, "name");
  if (name == nullptr || !name->is_string()) return replyError(id, kInvalidParams, "tools/call needs a tool name");
  const std::string wanted = name->get<std::string>();
  auto tool = std::find_if(tools_.begin(), tools_.end(), [&](const Tool& t) { return t.name == wanted; });
  if (tool == tools_.end()) {
    std::string msg = "Unknown tool: " + wanted;
    if (auto why = info_.withheld.find(wanted); why != info_.withheld.end()) msg += " (" + why->second + ")";
    return replyError(id, kInvalidParams, msg);
  }
  // Missing or null arguments become an empty object, so the schema check still reports the
  // required ones.
  Json args = Json::object();
  if (const Json* a = member(params, "arguments"); a != nullptr && !a->is_null()) {
    if (!a->is_object()) return replyError(id, kInvalidParams, "arguments must be an object");
    args = *a;
  }
  if (auto s = checkArguments(tool->inputSchema, args); !s) {
    std::string msg = "invalid arguments for " + tool->name + ": " + s.error().text();
    if (!f.argumentErrorsAsResults) return replyError(id, kInvalidParams, msg);
    Json result{{"content", Json::array({Json{{"type", "text"}, {"text", msg}}})}, {"isError", true}};
    return reply(id, std::move(result));
  }

  // Shared by inflight_, the worker and the progress callback, because a cancellation removes the
  // table's entry while the other two still use the call.
  auto call = std::make_shared<Call>();
  call->key = dump(id);
  call->id = id;
  call->ctx = Context::withCancel(Context::background());
  if (const Json* meta = member(params, "_meta"))
    if (const Json* tok = member(*meta, "progressToken");
        tok != nullptr && (tok->is_string() || tok->is_number_integer()))
      call->progressToken = *tok;
  {
    std::lock_guard g(mu_);
    // The key must be unique among running calls, since cancellation and finishCall find a call by
    // it. Test and insertion share one lock. With 32 calls in the table, the next is refused as
    // busy.
    if (inflight_.contains(call->key))
      return replyError(id, kInvalidRequest, "a request with this id is still running");
    if (inflight_.size() >= kMaxInFlight) return replyError(id, kServerBusy, "too many calls running; try again later");
    inflight_[call->key] = call;
  }
  // Joins threads that have ended since the last call, so they do not pile up over a long session.
  // It locks mu_ itself, so it must stay outside the block above.
  reapWorkers();

  CallContext cc;
  cc.ctx = call->ctx;
  cc.revision = revision;
  {
    // The stateless revision names the client's capabilities in each
    // request; the older ones once, at the handshake.
    Json caps;
    // When the request names no capabilities, caps stays null and canElicit stays false; the
    // handshake's capabilities are not used as a substitute.
    if (revision == kStatelessRevision) {
      if (const Json* c = metaField(params, "clientCapabilities"); c != nullptr && c->is_object()) caps = *c;
    } else {
      std::lock_guard g(mu_);
      caps = sessionCaps_;
    }
    // An empty elicitation object means form mode too.
    if (const Json* el = member(caps, "elicitation"); el != nullptr && el->is_object())
      cc.canElicit = el->empty() || el->contains("form");
  }
  if (revision == kStatelessRevision) {
    if (const Json* r = member(params, "inputResponses"); r != nullptr && r->is_object()) cc.inputResponses = *r;
    if (const Json* st = member(params, "requestState"); st != nullptr && st->is_string())
      cc.requestState = st->get<std::string>();
  } else if (cc.canElicit) {
    // Set only for handshake revisions whose client can ask. The copied context lets a
    // cancellation of this call end the wait for the person.
    cc.elicit = [this, ctx = call->ctx](const Json& p) { return askClient(ctx, "elicitation/create", p); };
  }
  cc.progress = [this, call](double progress, std::optional<double> total, const std::string& message) {
    if (call->progressToken.is_null()) return;
    Json p{{"progressToken", call->progressToken}, {"progress", progress}};
    if (total) p["total"] = *total;
    if (!message.empty()) p["message"] = message;
    // Held across the send, so finishCall cannot put the answer out between the check and the
    // notification. lastProgress starts at -1: of 0, 5, 5, 7 the second 5 is dropped.
    std::lock_guard g(mu_);
    // Progress only increases, and none follows the answer or a cancellation.
    if (call->cancelled || call->finished || progress <= call->lastProgress) return;
    call->lastProgress = progress;
    send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", std::move(p)}});
  };

  auto done = std::make_shared<std::atomic<bool>>(false);
  // Stays valid for the worker's lifetime: tools_ is not changed after construction, and the
  // destructor drains first.
  const Tool* t = &*tool;
  std::thread worker([this, t, call, cc = std::move(cc), args = std::move(args), f, done, revision] {
    ToolResult r;
    try {
      r = t->run(cc, args);
    } catch (const std::exception& e) {
      // Tools return errors as values; this is a fault of ours, and the
      // server lives on.
      log_(std::string("mcp: ") + t->name + " failed: " + e.what());
      r = ToolResult{"quillbox: internal error", std::nullopt, true};
    }
    // Comes before done is set, so once drain() returns, each answer that was due has been passed
    // to out_.
    finishCall(call, r, f, revision);
    {
      // The flag is atomic, yet it is set under mu_: otherwise it could change between drain()'s
      // test and its sleep, and the wakeup would be lost.
      std::lock_guard g(mu_);
      done->store(true);
    }
    idle_.notify_all();
  });
  // The worker may have finished before it is listed here. That does no harm, because its done
  // flag is shared and already set when the next reaping looks.
  std::lock_guard g(mu_);
  workers_.push_back(Worker{std::move(worker), std::move(done)});
}

void Server::finishCall(const std::shared_ptr<Call>& call, const ToolResult& r, const Features& f,
                        const std::string& revision) {
  Json result;
  // Only the stateless revision has this form of answer. The members of inputRequired are placed
  // beside resultType, not nested under a key; other revisions get the ordinary text content.
  if (r.inputRequired && revision == kStatelessRevision) {
    result = Json{{"resultType", "input_required"}};
    for (auto it = r.inputRequired->begin(); it != r.inputRequired->end(); ++it) result[it.key()] = it.value();
  } else {
    if (revision == kStatelessRevision) result["resultType"] = "complete";
    result["content"] = Json::array({Json{{"type", "text"}, {"text", r.text}}});
    if (f.structured && r.structured && !r.isError) result["structuredContent"] = *r.structured;
    if (r.isError) result["isError"] = true;
  }
  // Held until the reply is out, so a cancellation is handled wholly before or wholly after it.
  std::lock_guard g(mu_);
  call->finished = true;
  // Must return before the erase: the cancellation has already removed the entry, and a newer call
  // may be using the same id by now.
  if (call->cancelled) return;  // the client gave up on it: no answer
  inflight_.erase(call->key);
  reply(call->id, std::move(result));
}

// Moves finished threads out under the lock and joins them after releasing it, so other workers
// and the reader are not held up while a thread exits.
void Server::reapWorkers() {
  std::vector<std::thread> finished;
  {
    std::lock_guard g(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(it->thread));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : finished) t.join();
}

// Returns at once when no worker is listed. A tool must not call it, since it would wait for its
// own worker to finish.
void Server::drain() {
  {
    std::unique_lock g(mu_);
    idle_.wait(g, [&] {
      return std::all_of(workers_.begin(), workers_.end(), [](const Worker& w) { return w.done->load(); });
    });
  }
  reapWorkers();
}

void Server::serve(LineReader& in) {
  std::string line;
  for (;;) {
    auto kind = in.next(line);
    if (kind == LineReader::Kind::End) break;
    if (kind == LineReader::Kind::TooLong) handleOversized(in.maxLine());
    else handleLine(line);
  }
  {
    // No answer can come any more: questions still open fail now.
    std::lock_guard g(mu_);
    // Must precede drain(): a worker waiting for the person would otherwise hold it up for as long
    // as kElicitWait, with nobody left to read an answer.
    inputEnded_ = true;
  }
  answered_.notify_all();
  drain();
}

bool Server::deliverAnswer(const Json& id, const Json& message) {
  if (!validId(id)) return false;
  {
    std::lock_guard g(mu_);
    auto it = asked_.find(dump(id));
    // Only the first answer counts. A repeated one finds the slot filled, and a late one finds it
    // erased by askClient.
    if (it == asked_.end() || !it->second.is_null()) return false;
    it->second = message;
  }
  answered_.notify_all();
  return true;
}

// Runs on the tool's worker thread and blocks it. The null entry in asked_ marks the question as
// open, deliverAnswer replaces it with the client's whole message, and each way out after that
// removes the entry.
Result<Json> Server::askClient(const Context& ctx, const std::string& method, const Json& params) {
  std::string id;
  {
    std::lock_guard g(mu_);
    if (inputEnded_) return fail("the client has gone");
    // Ids of our own that no client request can be mistaken for.
    id = "quillbox-" + std::to_string(++nextAsk_);
    asked_[dump(Json(id))] = nullptr;
  }
  // Sent only after the entry exists, or a quick answer would find no question and be thrown away.
  // mu_ is free here, so a slow output does not block the other users of the table.
  send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
  const auto key = dump(Json(id));
  // The steady clock keeps the deadline unaffected by changes to the system time.
  const auto until = std::chrono::steady_clock::now() + kElicitWait;
  std::unique_lock l(mu_);
  Json answer;
  for (;;) {
    if (auto it = asked_.find(key); it != asked_.end() && !it->second.is_null()) {
      answer = std::move(it->second);
      break;
    }
    // Cancellation is polled, so the wait wakes now and then to look.
    answered_.wait_for(l, std::chrono::milliseconds(50));
    std::string why = inputEnded_                                 ? "the client has gone"
                      : ctx.ended()                               ? "the call was cancelled"
                      : std::chrono::steady_clock::now() >= until ? "no answer came in time"
                                                                  : "";
    // An answer that came in during the wait wins over the end of input, a cancellation or the
    // deadline: the loop goes round once more and takes it.
    if (!why.empty() && !(asked_.contains(key) && !asked_[key].is_null())) {
      asked_.erase(key);
      return fail(why);
    }
  }
  asked_.erase(key);
  // The client may answer with a JSON-RPC error instead of a result; its message is passed on to
  // the tool as a failure, not thrown.
  if (const Json* err = member(answer, "error")) {
    std::string msg = err->is_object() ? err->value("message", std::string("an error")) : std::string("an error");
    return fail("the client answered " + method + " with: " + msg);
  }
  const Json* result = member(answer, "result");
  if (result == nullptr || !result->is_object()) return fail("the client's answer to " + method + " has no result");
  return *result;
}

}  // namespace qb::mcp

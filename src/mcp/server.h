// A Model Context Protocol server: JSON-RPC 2.0, one message per line.
//
// It speaks two revisions and answers each client in the one it uses:
//   - 2026-07-28, stateless: no handshake; every request names the revision
//     and the client in its "_meta"; "server/discover" describes the server.
//   - 2025-11-25 and its predecessors: the "initialize" handshake fixes the
//     revision for the rest of the stream.
//
// The reader thread parses and answers cheap requests itself; each tool call
// runs on a worker thread of its own with a Context the client can cancel
// ("notifications/cancelled"), so the reader keeps reading while tools wait.
// A cancelled call is never answered.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qb::mcp {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kStatelessRevision = "2026-07-28";
inline constexpr std::string_view kHandshakeRevision = "2025-11-25";
// Every revision answered, newest first.
inline constexpr std::string_view kRevisions[] = {"2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kServerBusy = -32000;

// What a revision's wire format has, so an older client gets only what it knows.
struct Features {
  bool annotations = true;              // tool annotations (2025-03-26 on)
  bool structured = true;               // title, outputSchema, structuredContent (2025-06-18 on)
  bool argumentErrorsAsResults = true;  // bad arguments as isError results (2025-11-25 on)
};
Features featuresOf(std::string_view revision);
bool knownRevision(std::string_view revision);

struct ToolResult {
  std::string text;                // the short text form
  std::optional<Json> structured;  // matches the tool's outputSchema
  bool isError = false;
  // Revision 2026-07-28: instead of a result, what the client must ask its
  // user before the call is made again: {"inputRequests", "requestState"}.
  std::optional<Json> inputRequired;
};

// How long a question to the person may stay open before the call gives up.
inline constexpr std::chrono::minutes kElicitWait{10};

// What a running tool gets from the server.
struct CallContext {
  Context ctx = Context::background();  // cancelled when the client cancels the request
  // Sends "notifications/progress" when the client asked for progress; values
  // that do not increase are dropped, as the protocol wants.
  std::function<void(double progress, std::optional<double> total, const std::string& message)> progress;
  // The revision the call is answered in.
  std::string revision;
  // The client declared that it can ask its user with a form (elicitation).
  bool canElicit = false;
  // Before 2026-07-28: sends "elicitation/create" with these params and
  // waits for the client's answer (its "result"); fails when the client
  // answers with an error, the call is cancelled, the input ends or the
  // person does not answer within kElicitWait.
  std::function<Result<Json>(const Json& params)> elicit;
  // 2026-07-28: a call made again after an input_required answer carries
  // the client's answers and the state it was handed; null and empty else.
  Json inputResponses;
  std::string requestState;
};

struct Tool {
  std::string name;
  std::string title;
  std::string description;
  Json inputSchema;   // a JSON Schema of type object; arguments are checked against it
  Json outputSchema;  // null when the tool has none
  Json annotations;   // readOnlyHint, destructiveHint, idempotentHint, openWorldHint
  std::function<ToolResult(const CallContext&, const Json& arguments)> run;
};

struct ServerInfo {
  std::string name;
  std::string version;
  std::string title;
  std::string instructions;
  // Tools left out of this run, each with why (said when one is called).
  std::map<std::string, std::string> withheld;
};

// Checks arguments against the subset of JSON Schema the tools use (object
// with typed properties, required, additionalProperties false; string,
// integer with bounds, boolean, array of strings). Returns the first fault.
Status checkArguments(const Json& schema, const Json& arguments);

// Bounded line reading: a line longer than the bound is dropped up to its
// newline and reported once, so one huge message cannot exhaust memory.
class LineReader {
 public:
  // read(buf, n) returns the bytes read, 0 at the end, < 0 on an error (the end).
  using ReadFn = std::function<long(char* buf, std::size_t n)>;
  LineReader(ReadFn read, std::size_t maxLine) : read_(std::move(read)), max_(maxLine) {}

  enum class Kind { Line, TooLong, End };
  // The next line without its "\n" (a final line without one counts too).
  Kind next(std::string& line);
  std::size_t maxLine() const { return max_; }

 private:
  bool fill();
  ReadFn read_;
  std::size_t max_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

inline constexpr std::size_t kMaxLine = 1 << 20;  // 1 MiB: no honest message comes near it
inline constexpr std::size_t kMaxInFlight = 32;

class Server {
 public:
  // out receives each message as one line without its newline; it is called
  // under a lock, so lines never interleave. log receives diagnostics.
  using Sink = std::function<void(std::string_view line)>;
  Server(ServerInfo info, std::vector<Tool> tools, Sink out, Sink log);
  ~Server();  // waits for running calls
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // One line from the client.
  void handleLine(std::string_view line);
  // A line that went over the bound and was dropped.
  void handleOversized(std::size_t bound);
  // Reads lines until the end, then waits for the calls still running (the
  // client closing its side ends the session, not the answers it awaits).
  void serve(LineReader& in);
  // Waits until no call runs.
  void drain();

 private:
  struct Call {
    std::string key;  // the request id's JSON text
    Json id;
    Json progressToken;  // null: no progress wanted
    Context ctx = Context::background();
    bool cancelled = false;
    bool finished = false;
    double lastProgress = -1;
  };

  void send(const Json& message);
  void reply(const Json& id, Json result);
  void replyError(const Json& id, int code, std::string message, Json data = nullptr);
  void handleRequest(const Json& id, const std::string& method, const Json& params);
  void handleNotification(const std::string& method, const Json& params);

  // The revision a request is answered in, or an error already sent.
  std::optional<std::string> revisionFor(const Json& id, const Json& params);
  Json listTools(const Features& f) const;
  void callTool(const Json& id, const Json& params, const std::string& revision);
  void finishCall(const std::shared_ptr<Call>& call, const ToolResult& r, const Features& f,
                  const std::string& revision);
  void reapWorkers();
  // An answer of the client to a request of ours; false when none waits for it.
  bool deliverAnswer(const Json& id, const Json& message);
  Result<Json> askClient(const Context& ctx, const std::string& method, const Json& params);

  ServerInfo info_;
  std::vector<Tool> tools_;
  Sink out_, log_;
  std::mutex outMu_;

  std::mutex mu_;        // guards everything below
  std::string session_;  // the revision fixed by initialize, empty before
  Json sessionCaps_;     // the client's capabilities, as initialize declared them
  // Requests of ours awaiting the client's answer, by id; null until answered.
  std::map<std::string, Json> asked_;
  std::uint64_t nextAsk_ = 0;
  bool inputEnded_ = false;
  std::condition_variable answered_;
  std::map<std::string, std::shared_ptr<Call>> inflight_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
  std::condition_variable idle_;
};

}  // namespace qb::mcp

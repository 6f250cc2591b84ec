#include "cli/gen/gen.h"

#include <map>
#include <set>
#include <sstream>

#include "base/encoding.h"
#include "cli/commands.h"
#include "mail/defaults.h"

namespace qb::cli::gen {

namespace {

CommandInfo infoOf(const Command& c, std::string_view path) {
  CommandInfo info{std::string(c.word), {}};
  if (auto flags = flagsFor(c, path)) info.flags = flags->set().flags();
  return info;
}

bool takesValue(const FlagInfo& f) { return f.kind != FlagKind::Bool; }

bool isZeroDefault(const FlagInfo& f) {
  switch (f.kind) {
    case FlagKind::Bool: return f.defaultText == "false";
    case FlagKind::Int:
    case FlagKind::Uint: return f.defaultText == "0";
    case FlagKind::String:
    case FlagKind::Multi: return f.defaultText.empty();
  }
  return true;
}

std::string joinWords(const std::vector<CommandInfo>& cs) {
  std::string out;
  for (const auto& c : cs) {
    if (!out.empty()) out += ' ';
    out += c.word;
  }
  return out;
}

// ---- bash

void bashFlagCase(std::ostringstream& o, const CommandInfo& c, const char* indent) {
  if (c.flags.empty()) return;
  std::string flags, valued, repeated;
  for (const auto& f : c.flags) {
    flags += (flags.empty() ? "--" : " --") + f.name;
    if (takesValue(f)) valued += (valued.empty() ? "" : " ") + f.name;
    if (f.kind == FlagKind::Multi) repeated += (repeated.empty() ? "" : " ") + f.name;
  }
  o << indent << c.word << ") flags=\"" << flags << "\" valued=\"" << valued << "\"";
  if (!repeated.empty()) o << " repeated=\"" << repeated << "\"";
  o << " ;;\n";
}

// ---- zsh

// Text inside single quotes, inside the [...] of an _arguments item.
std::string zshExplanation(std::string_view help) {
  std::string out;
  for (char ch : help) {
    if (ch == '\'') out += "'\\''";
    else if (ch == '[' || ch == ']' || ch == ':' || ch == '\\') (out += '\\') += ch;
    else out += ch;
  }
  return out;
}

std::string zshArguments(const CommandInfo& c) {
  std::string out = "_arguments -A '-*'";
  for (const auto& f : c.flags) {
    out += " '";
    if (f.kind == FlagKind::Multi) out += '*';
    out += "--" + f.name + "[" + zshExplanation(f.help) + "]";
    if (takesValue(f)) out += ":" + std::string(typeWord(f.kind)) + ": ";
    out += "'";
  }
  return out;
}

// One "word) _arguments ... ;;" arm per command that has flags.
void zshCaseArms(std::ostream& o, const std::vector<CommandInfo>& commands) {
  for (const auto& c : commands)
    if (!c.flags.empty()) o << "    " << c.word << ") " << zshArguments(c) << " ;;\n";
}

// ---- fish

std::string fishQuote(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "'";
}

// ---- manual page

// Plain text as roff: backslashes printed, nothing read as a request.
std::string roffText(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch == '\\') out += "\\e";
    else out += ch;
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// A name typed on the command line: hyphens as the minus sign, so they can
// be copied from the page.
std::string roffLiteral(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch == '-') out += "\\-";
    else if (ch == '\\') out += "\\e";
    else out += ch;
  }
  return out;
}

std::string manFlags(const CommandInfo& c) {
  std::string out = ".RS\n";
  for (const auto& f : c.flags) {
    out += ".TP\n\\fB\\-\\-" + roffLiteral(f.name) + "\\fR";
    if (std::string_view w = typeWord(f.kind); !w.empty()) out += " \\fI" + std::string(w) + "\\fR";
    out += "\n" + roffText(f.help);
    if (!isZeroDefault(f)) {
      out += f.kind == FlagKind::String ? " (default \\(lq" + roffText(f.defaultText) + "\\(rq)"
                                        : " (default " + roffText(f.defaultText) + ")";
    }
    out += "\n";
  }
  return out + ".RE\n";
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

}  // namespace

CommandTable readCommandTable() {
  CommandTable t;
  for (const auto& c : commands()) t.commands.push_back(infoOf(c, c.word));
  for (const auto& c : findCommand(commands(), "wallet")->subcommands())
    t.wallet.push_back(infoOf(c, "wallet " + std::string(c.word)));
  return t;
}

std::string bashCompletion(const CommandTable& t) {
  std::ostringstream o;
  o << "# bash completion for quillbox, generated from its command table.\n"
       "_quillbox() {\n"
       "  local words=() cword=0 line=${COMP_LINE:0:COMP_POINT} piece glued i\n"
       "  # bash splits words at the characters of COMP_WORDBREAKS, \"@\" and \":\"\n"
       "  # among them, so an address or a URL arrives in pieces. Pieces with no\n"
       "  # blank between them are joined back into the word that was typed; \"=\"\n"
       "  # stays apart, since it marks a flag's value.\n"
       "  for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do\n"
       "    piece=${COMP_WORDS[i]}\n"
       "    glued=0\n"
       "    if [[ -n ${COMP_LINE+set} ]]; then\n"
       "      [[ $line == [[:blank:]]* ]] || glued=1\n"
       "      line=${line#\"${line%%[![:blank:]]*}\"}\n"
       "      line=${line#\"$piece\"}\n"
       "    fi\n"
       "    if ((i > 0 && glued)) && [[ $piece == [@:]* || ${words[${#words[@]}-1]} == *[@:] ]]; then\n"
       "      words[${#words[@]}-1]+=$piece\n"
       "    else\n"
       "      words+=(\"$piece\")\n"
       "    fi\n"
       "    ((i == COMP_CWORD)) && cword=$((${#words[@]} - 1))\n"
       "  done\n"
       "  local cur=${words[cword]}\n"
       "  local flags=\"\" valued=\"\" repeated=\"\" given=\" \" offer=\"\" f w name\n"
       "  i=2\n"
       "  COMPREPLY=()\n"
       "  if ((cword == 1)); then\n"
       "    COMPREPLY=($(compgen -W \""
    << joinWords(t.commands)
    << "\" -- \"$cur\"))\n"
       "    return\n"
       "  fi\n"
       "  case ${words[1]} in\n"
       "    help)\n"
       "      if ((cword == 2)); then\n"
       "        COMPREPLY=($(compgen -W \""
    << joinWords(t.commands)
    << "\" -- \"$cur\"))\n"
       "      elif ((cword == 3)) && [[ ${words[2]} == wallet ]]; then\n"
       "        COMPREPLY=($(compgen -W \""
    << joinWords(t.wallet)
    << "\" -- \"$cur\"))\n"
       "      fi\n"
       "      return\n"
       "      ;;\n";
  for (const auto& c : t.commands) {
    if (c.word == "wallet") continue;
    bashFlagCase(o, c, "    ");
  }
  o << "    wallet)\n"
       "      if ((cword == 2)); then\n"
       "        COMPREPLY=($(compgen -W \""
    << joinWords(t.wallet)
    << "\" -- \"$cur\"))\n"
       "        return\n"
       "      fi\n"
       "      i=3\n"
       "      case ${words[2]} in\n";
  for (const auto& c : t.wallet) bashFlagCase(o, c, "        ");
  o << "      esac\n"
       "      ;;\n"
       "  esac\n"
       "  # Flags end at the first positional argument or \"--\"; the word after a\n"
       "  # flag that takes a value is that value.\n"
       "  while ((i < cword)); do\n"
       "    w=${words[i]}\n"
       "    [[ $w == -?* && $w != -- ]] || return 0\n"
       "    name=${w#-}\n"
       "    name=${name#-}\n"
       "    given+=\"$name \"\n"
       "    if [[ ${words[i+1]-} == = ]]; then\n"
       "      ((i + 2 >= cword)) && return 0\n"
       "      ((i += 3))\n"
       "      continue\n"
       "    fi\n"
       "    if [[ \" $valued \" == *\" $name \"* ]]; then\n"
       "      ((i + 1 == cword)) && return 0\n"
       "      ((i++))\n"
       "    fi\n"
       "    ((i++))\n"
       "  done\n"
       "  [[ $cur == = ]] && return 0\n"
       "  # Each flag is offered once, but for those that may be repeated.\n"
       "  for f in $flags; do\n"
       "    [[ $given == *\" ${f#--} \"* && \" $repeated \" != *\" ${f#--} \"* ]] || offer+=\"$f \"\n"
       "  done\n"
       "  if [[ -z $cur || $cur == -* ]]; then\n"
       "    COMPREPLY=($(compgen -W \"$offer\" -- \"$cur\"))\n"
       "  fi\n"
       "}\n"
       "# Where no word is offered, file names are (wallet receive token.txt).\n"
       "complete -o default -F _quillbox quillbox\n";
  return o.str();
}

std::string zshCompletion(const CommandTable& t) {
  std::ostringstream o;
  o << "#compdef quillbox\n"
       "# zsh completion for quillbox, generated from its command table.\n"
       "\n"
       "_quillbox_wallet() {\n"
       "  local curcontext=$curcontext state line\n"
       "  _arguments -C '1:wallet command:("
    << joinWords(t.wallet)
    << ")' '*::argument:->argument'\n"
       "  [[ $state == argument ]] || return\n"
       "  case $words[1] in\n";
  zshCaseArms(o, t.wallet);
  o << "  esac\n"
       "}\n"
       "\n"
       "_quillbox() {\n"
       "  local curcontext=$curcontext state line\n"
       "  _arguments -C '1:command:("
    << joinWords(t.commands)
    << ")' '*::argument:->argument'\n"
       "  [[ $state == argument ]] || return\n"
       "  case $words[1] in\n";
  zshCaseArms(o, t.commands);
  o << "    help)\n"
       "      if [[ $words[2] == wallet ]]; then\n"
       "        _arguments '1:command:("
    << joinWords(t.commands) << ")' '2:wallet command:(" << joinWords(t.wallet)
    << ")'\n"
       "      else\n"
       "        _arguments '1:command:("
    << joinWords(t.commands)
    << ")'\n"
       "      fi\n"
       "      ;;\n"
       "    wallet) _quillbox_wallet ;;\n"
       "  esac\n"
       "}\n"
       "\n"
       "_quillbox \"$@\"\n";
  return o.str();
}

std::string fishCompletion(const CommandTable& t) {
  std::ostringstream o;
  o << "# fish completion for quillbox, generated from its command table.\n"
       "\n"
       "# True when the words before the cursor begin with quillbox and then $argv.\n"
       "function __quillbox_in\n"
       "    set -l words (commandline -opc)\n"
       "    test (count $words) -gt (count $argv); or return 1\n"
       "    set -l i 2\n"
       "    for w in $argv\n"
       "        test \"$words[$i]\" = \"$w\"; or return 1\n"
       "        set i (math $i + 1)\n"
       "    end\n"
       "end\n"
       "\n"
       "# True when they are exactly quillbox and $argv: the next word is a command.\n"
       "function __quillbox_next\n"
       "    set -l words (commandline -opc)\n"
       "    test (count $words) -eq (math (count $argv) + 1); and __quillbox_in $argv\n"
       "end\n"
       "\n"
       "complete -c quillbox -f\n"
       "complete -c quillbox -n __quillbox_next -a "
    << fishQuote(joinWords(t.commands))
    << "\n"
       "complete -c quillbox -n '__quillbox_next wallet' -a "
    << fishQuote(joinWords(t.wallet))
    << "\n"
       "complete -c quillbox -n '__quillbox_next help' -a "
    << fishQuote(joinWords(t.commands))
    << "\n"
       "complete -c quillbox -n '__quillbox_next help wallet' -a "
    << fishQuote(joinWords(t.wallet)) << "\n";
  auto flagLines = [&](const CommandInfo& c, const std::string& path) {
    for (const auto& f : c.flags) {
      // A flag already given is not offered again, unless it repeats.
      std::string condition = "__quillbox_in " + path;
      if (f.kind != FlagKind::Multi) condition += "; and not __fish_seen_argument -l " + f.name;
      o << "complete -c quillbox -n " << fishQuote(condition) << " -l " << f.name << (takesValue(f) ? " -x" : "")
        << " -d " << fishQuote(f.help) << "\n";
    }
  };
  for (const auto& c : t.commands) flagLines(c, c.word);
  for (const auto& c : t.wallet) flagLines(c, "wallet " + c.word);
  return o.str();
}

Result<std::string> manPage(const CommandTable& t, std::string_view tmpl, std::string_view version) {
  std::map<std::string, const CommandInfo*> known;
  for (const auto& c : t.commands)
    if (c.word != "wallet") known[c.word] = &c;
  for (const auto& c : t.wallet) known["wallet " + c.word] = &c;

  std::set<std::string> entered, flagged;
  const CommandInfo* current = nullptr;
  std::string currentName;
  std::string out;
  std::istringstream in{std::string(tmpl)};
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    auto where = [&] { return sprintf("quillbox.1 template line %d: ", lineNo); };
    if (line.starts_with("@command ")) {
      std::istringstream words(line.substr(9));
      std::string name, sub;
      words >> name;
      if (name == "wallet") {
        words >> sub;
        name += " " + sub;
      }
      std::string rest;
      std::getline(words, rest);
      if (auto s = rest.find_first_not_of(' '); s != std::string::npos) rest = rest.substr(s);
      else rest.clear();
      auto it = known.find(name);
      if (it == known.end()) return fail(where() + "no command \"" + name + "\" in the command table");
      if (!entered.insert(name).second) return fail(where() + "a second entry for \"" + name + "\"");
      current = it->second;
      currentName = name;
      out += ".TP\n\\fB" + roffLiteral(name) + "\\fR";
      if (!current->flags.empty()) out += " [\\fIflags\\fR]";
      if (!rest.empty()) out += " " + rest;
      out += "\n";
      continue;
    }
    if (line == "@flags") {
      if (current == nullptr) return fail(where() + "@flags before any @command");
      if (current->flags.empty()) return fail(where() + "\"" + currentName + "\" has no flags");
      if (!flagged.insert(currentName).second) return fail(where() + "flags of \"" + currentName + "\" listed twice");
      out += manFlags(*current);
      continue;
    }
    // Directives are lower case; placeholders ("@VERSION@") upper case.
    if (line.size() > 1 && line[0] == '@' && line[1] >= 'a' && line[1] <= 'z')
      return fail(where() + "unknown directive " + line);
    line = replaceAll(line, "@VERSION@", version);
    line = replaceAll(line, "@SERVICE_URL@", defaults::kServiceURL);
    line = replaceAll(line, "@MINT_URL@", defaults::kMintURL);
    line = replaceAll(line, "@COINPERCH_URL@", defaults::kCoinperchURL);
    out += line + "\n";
  }
  for (const auto& [name, info] : known) {
    if (!entered.contains(name)) return fail("quillbox.1 template: command \"" + name + "\" is not described");
    if (!info->flags.empty() && !flagged.contains(name))
      return fail("quillbox.1 template: the flags of \"" + name + "\" are not listed (@flags)");
  }
  return out;
}

}  // namespace qb::cli::gen

// Our event-log reader, writer and reload beside nlohmann::json and simdjson, like for like: one
// realistic 100,000-event log written by the job log itself (mostly streamed fragments, tool calls
// whose input is JSON text stored as an escaped string, results with 2,000-character previews,
// usage), every reader ending with the same std::vector<SessionEvent> (checked equal before
// timing), every writer producing the same bytes (checked equal), every rate over the same byte
// count.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/events.h"
#include "jobs/engine/job_log.h"
#include "support/sample_events.h"
#include "support/temp_folder.h"
#ifdef WF_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace {

namespace stdfs = std::filesystem;
using namespace wf;

constexpr int kEvents = 100'000;

// ---- The log
// --------------------------------------------------------------------------------------

// The log is written once, by the job log itself, for every benchmark of the program.
struct TheLog {
  TheLog() {
    {
      JobLog writer(File);
      Events.reserve(kEvents);
      for (int i = 0; i < kEvents; ++i)
        Events.push_back(*writer.Append(bench::SessionMixEvent(i)));
    }
    std::ifstream in(File, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    Text = ss.str();
  }

  bench::TempFolder Dir{"wf-bench-peers"};
  stdfs::path File = Dir.Path() / "session.jsonl";
  std::string Text;                  // the file's bytes
  std::vector<SessionEvent> Events;  // what was appended, as it reads back
};

const TheLog& Log() {
  static const TheLog log;
  return log;
}

int64_t Bytes() {
  return static_cast<int64_t>(Log().Text.size());
}

// ---- Our side
// -------------------------------------------------------------------------------------

std::vector<SessionEvent> OurRead(std::string_view text) {
  std::vector<SessionEvent> out;
  out.reserve(kEvents);
  for (std::string_view line : SplitLines(text))
    if (auto event = ReadEventLine(line)) out.push_back(std::move(*event));
  return out;
}

// The writers append lines to a buffer that is handed on (to a file, in the job log) whenever it
// holds 64 KiB; `flush` receives each full buffer and the last one.
constexpr size_t kFlushBytes = 64 * 1024;

template <class Flush>
void OurWrite(const std::vector<SessionEvent>& events, Flush&& flush) {
  std::string pending;
  for (const auto& event : events) {
    AppendEventLine(pending, event);
    if (pending.size() >= kFlushBytes) {
      flush(std::string_view(pending));
      pending.clear();
    }
  }
  flush(std::string_view(pending));
}

// Every flushed byte, for the check; the timed runs only count them.
template <class Write>
std::string WholeText(Write&& write) {
  std::string out;
  write([&](std::string_view part) { out += part; });
  return out;
}

// ---- Records from a peer's tree
// ---------------------------------------------------------------------
//
// Each peer reads a line into its own tree and the same code shape makes the record from it: the
// kind first, then the kind's members; absent or null text members read as no value.

template <class Get>
SessionEvent MakeEvent(std::string_view kind, Get&& get) {
  SessionEvent e;
  auto str = [&](std::string_view name) { return get.Str(name); };
  if (kind == AssistantText::KindName) {
    e.Data = AssistantText{.Text = str("text"), .Delta = get.Bool("delta")};
  } else if (kind == ToolCall::KindName) {
    e.Data = ToolCall{.Id = str("id"), .Name = str("name"), .Input = str("input")};
  } else if (kind == ToolResult::KindName) {
    e.Data = ToolResult{.Id = str("id"),
                        .IsError = get.Bool("isError"),
                        .Preview = str("preview"),
                        .Truncated = get.Bool("truncated"),
                        .SpillPath = str("spillPath")};
  } else if (kind == Usage::KindName) {
    e.Data = Usage{.InputTokens = get.Int("inputTokens"),
                   .OutputTokens = get.Int("outputTokens"),
                   .CostUsd = get.Double("costUsd"),
                   .CacheReadTokens = get.Int("cacheReadTokens"),
                   .CacheWriteTokens = get.Int("cacheWriteTokens"),
                   .SessionTotal = get.Bool("sessionTotal")};
  } else if (kind == RunnerNotice::KindName) {
    e.Data = RunnerNotice{.Level = str("level"), .Text = str("text")};
  } else if (kind == TurnStart::KindName) {
    e.Data = TurnStart{.Runner = str("runner"),
                       .SessionId = str("sessionId"),
                       .Model = str("model"),
                       .CliVersion = str("cliVersion")};
  } else {
    throw std::runtime_error("kind not in the benchmark's mix: " + std::string(kind));
  }
  e.Seq = get.Int("seq");
  auto ts = str("ts");
  e.Ts = ts ? ParseIso(*ts).value_or(DateTimeOffset{}) : DateTimeOffset{};
  e.Turn = static_cast<int32_t>(get.Int("turn"));
  return e;
}

struct NlohmannGet {
  const nlohmann::json& J;
  const nlohmann::json* Find(std::string_view name) const {
    auto it = J.find(name);
    return it == J.end() || it->is_null() ? nullptr : &*it;
  }
  std::optional<std::string> Str(std::string_view name) const {
    const auto* v = Find(name);
    if (!v) return std::nullopt;
    return v->get<std::string>();
  }
  bool Bool(std::string_view name) const {
    const auto* v = Find(name);
    return v && v->get<bool>();
  }
  int64_t Int(std::string_view name) const {
    const auto* v = Find(name);
    return v ? v->get<int64_t>() : 0;
  }
  std::optional<double> Double(std::string_view name) const {
    const auto* v = Find(name);
    if (!v) return std::nullopt;
    return v->get<double>();
  }
};

std::vector<SessionEvent> NlohmannRead(std::string_view text) {
  std::vector<SessionEvent> out;
  out.reserve(kEvents);
  for (std::string_view line : SplitLines(text)) {
    if (IsBlankLine(line)) continue;
    const nlohmann::json j = nlohmann::json::parse(line);
    const auto& kind = j.at("kind").get_ref<const std::string&>();
    out.push_back(MakeEvent(kind, NlohmannGet{j}));
  }
  return out;
}

#ifdef WF_HAVE_SIMDJSON
struct DomGet {
  simdjson::dom::object O;
  std::optional<std::string> Str(std::string_view name) const {
    std::string_view s;
    if (O[name].get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
    return std::string(s);
  }
  bool Bool(std::string_view name) const {
    bool b = false;
    return O[name].get_bool().get(b) == simdjson::SUCCESS && b;
  }
  int64_t Int(std::string_view name) const {
    int64_t v = 0;
    return O[name].get_int64().get(v) == simdjson::SUCCESS ? v : 0;
  }
  std::optional<double> Double(std::string_view name) const {
    double v = 0;
    if (O[name].get_double().get(v) != simdjson::SUCCESS) return std::nullopt;
    return v;
  }
};

std::vector<SessionEvent> DomRead(simdjson::dom::parser& parser,
                                  const simdjson::padded_string& text) {
  std::vector<SessionEvent> out;
  out.reserve(kEvents);
  simdjson::dom::document_stream stream;
  if (parser.parse_many(text).get(stream) != simdjson::SUCCESS) throw std::runtime_error("dom");
  for (auto doc : stream) {
    simdjson::dom::object o;
    if (doc.get_object().get(o) != simdjson::SUCCESS) throw std::runtime_error("dom line");
    std::string_view kind;
    if (o["kind"].get_string().get(kind) != simdjson::SUCCESS) throw std::runtime_error("kind");
    out.push_back(MakeEvent(kind, DomGet{o}));
  }
  return out;
}

// On-Demand reads the members in the order they stand, once each; a member that is absent or null
// is no value.
struct OnDemandGet {
  simdjson::ondemand::object& O;
  std::optional<std::string> Str(std::string_view name) const {
    simdjson::ondemand::value v;
    if (O.find_field_unordered(name).get(v) != simdjson::SUCCESS) return std::nullopt;
    std::string_view s;
    if (v.get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
    return std::string(s);
  }
  bool Bool(std::string_view name) const {
    bool b = false;
    return O.find_field_unordered(name).get_bool().get(b) == simdjson::SUCCESS && b;
  }
  int64_t Int(std::string_view name) const {
    int64_t v = 0;
    return O.find_field_unordered(name).get_int64().get(v) == simdjson::SUCCESS ? v : 0;
  }
  std::optional<double> Double(std::string_view name) const {
    double v = 0;
    if (O.find_field_unordered(name).get_double().get(v) != simdjson::SUCCESS) return std::nullopt;
    return v;
  }
};

std::vector<SessionEvent> OnDemandRead(simdjson::ondemand::parser& parser,
                                       const simdjson::padded_string& text) {
  std::vector<SessionEvent> out;
  out.reserve(kEvents);
  simdjson::ondemand::document_stream stream;
  if (parser.iterate_many(text).get(stream) != simdjson::SUCCESS)
    throw std::runtime_error("ondemand");
  for (auto doc : stream) {
    simdjson::ondemand::object o;
    if (doc.get_object().get(o) != simdjson::SUCCESS) throw std::runtime_error("ondemand line");
    std::string_view kindView;
    if (o.find_field("kind").get_string().get(kindView) != simdjson::SUCCESS)
      throw std::runtime_error("kind");
    // The kind's text lives in the parser's string buffer, which later strings do not overwrite.
    out.push_back(MakeEvent(kindView, OnDemandGet{o}));
  }
  return out;
}
#endif

// ---- nlohmann writing the same bytes
// ----------------------------------------------------------------

nlohmann::ordered_json NlohmannTree(const SessionEvent& e) {
  nlohmann::ordered_json j;
  j["kind"] = std::string(e.Kind());
  auto str = [&](const char* name, const std::optional<std::string>& v) {
    if (v)
      j[name] = *v;
    else
      j[name] = nullptr;
  };
  e.Visit([&](const auto& k) {
    using K = std::decay_t<decltype(k)>;
    if constexpr (std::is_same_v<K, AssistantText>) {
      str("text", k.Text);
      j["delta"] = k.Delta;
    } else if constexpr (std::is_same_v<K, ToolCall>) {
      str("id", k.Id);
      str("name", k.Name);
      str("input", k.Input);
    } else if constexpr (std::is_same_v<K, ToolResult>) {
      str("id", k.Id);
      j["isError"] = k.IsError;
      str("preview", k.Preview);
      j["truncated"] = k.Truncated;
      str("spillPath", k.SpillPath);
    } else if constexpr (std::is_same_v<K, Usage>) {
      j["inputTokens"] = k.InputTokens;
      j["outputTokens"] = k.OutputTokens;
      if (k.CostUsd)
        j["costUsd"] = *k.CostUsd;
      else
        j["costUsd"] = nullptr;
      j["cacheReadTokens"] = k.CacheReadTokens;
      j["cacheWriteTokens"] = k.CacheWriteTokens;
      if (k.SessionTotal) j["sessionTotal"] = true;
    } else if constexpr (std::is_same_v<K, RunnerNotice>) {
      str("level", k.Level);
      str("text", k.Text);
    } else if constexpr (std::is_same_v<K, TurnStart>) {
      str("runner", k.Runner);
      str("sessionId", k.SessionId);
      str("model", k.Model);
      str("cliVersion", k.CliVersion);
    } else {
      throw std::runtime_error("kind not in the benchmark's mix");
    }
  });
  j["seq"] = e.Seq;
  j["ts"] = FormatIso(e.Ts);
  j["turn"] = e.Turn;
  return j;
}

// nlohmann's ASCII output differs from the stored form only in its escapes: \" for a quote,
// lower-case hex, and & ' + < > ` DEL left as they are (except in "ts", whose offset is stored
// with its "+"). One pass brings it to the stored form.
void AppendStoredForm(std::string& out, std::string_view dumped) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  bool inString = false;
  bool plain = false;
  for (size_t i = 0; i < dumped.size(); ++i) {
    const char c = dumped[i];
    if (!inString) {
      if (c == '"') {
        inString = true;
        plain = i >= 5 && dumped.substr(i - 5, 5) == "\"ts\":";
      }
      out += c;
      continue;
    }
    if (plain && c != '"') {
      out += c;
      continue;
    }
    if (c == '"') {
      inString = false;
      out += c;
    } else if (c == '\\') {
      const char e = dumped[i + 1];
      if (e == '"') {
        out += "\\u0022";
        ++i;
      } else if (e == 'u') {
        out += "\\u";
        for (size_t k = i + 2; k < i + 6; ++k)
          out += static_cast<char>(std::toupper(static_cast<unsigned char>(dumped[k])));
        i += 5;
      } else {
        out += c;
        out += e;
        ++i;
      }
    } else if (c == '&' || c == '\'' || c == '+' || c == '<' || c == '>' || c == '`' || c == 0x7F) {
      const auto u = static_cast<unsigned char>(c);
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
}

template <class Flush>
void NlohmannWrite(const std::vector<SessionEvent>& events, Flush&& flush) {
  std::string pending;
  for (const auto& e : events) {
    const std::string dumped = NlohmannTree(e).dump(-1, ' ', /*ensure_ascii=*/true,
                                                    nlohmann::json::error_handler_t::strict);
    AppendStoredForm(pending, dumped);
    pending += "\r\n";
    if (pending.size() >= kFlushBytes) {
      flush(std::string_view(pending));
      pending.clear();
    }
  }
  flush(std::string_view(pending));
}

// ---- Checks: every side gives the same result before anything is timed -------------------------

bool Check(benchmark::State& state, bool same, const char* what) {
  if (!same) state.SkipWithError(what);
  return same;
}

// Names the first byte where a writer's text leaves the file's.
bool SameBytes(benchmark::State& state, const std::string& written, const std::string& file,
               const std::string& who) {
  if (written == file) return true;
  size_t at = 0;
  while (at < written.size() && at < file.size() && written[at] == file[at])
    ++at;
  const size_t from = at < 40 ? 0 : at - 40;
  state.SkipWithError((who + " wrote other bytes from offset " + std::to_string(at) + ": ..." +
                       written.substr(from, 80) + " instead of ..." + file.substr(from, 80))
                          .c_str());
  return false;
}

// ---- Readers ------------------------------------------------------------------------------------

void BM_ReadOurs(benchmark::State& state) {
  const auto& log = Log();
  if (!Check(state, OurRead(log.Text) == log.Events, "our reader read other events")) return;
  for (auto _ : state)
    benchmark::DoNotOptimize(OurRead(log.Text));
  state.SetBytesProcessed(state.iterations() * Bytes());
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_ReadOurs)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_ReadNlohmann(benchmark::State& state) {
  const auto& log = Log();
  if (!Check(state, NlohmannRead(log.Text) == log.Events, "nlohmann read other events")) return;
  for (auto _ : state)
    benchmark::DoNotOptimize(NlohmannRead(log.Text));
  state.SetBytesProcessed(state.iterations() * Bytes());
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_ReadNlohmann)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

#ifdef WF_HAVE_SIMDJSON
void BM_ReadSimdjsonDom(benchmark::State& state) {
  const auto& log = Log();
  const simdjson::padded_string text(log.Text);
  simdjson::dom::parser parser;
  if (!Check(state, DomRead(parser, text) == log.Events, "simdjson DOM read other events")) return;
  for (auto _ : state)
    benchmark::DoNotOptimize(DomRead(parser, text));
  state.SetBytesProcessed(state.iterations() * Bytes());
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_ReadSimdjsonDom)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

void BM_ReadSimdjsonOnDemand(benchmark::State& state) {
  const auto& log = Log();
  const simdjson::padded_string text(log.Text);
  simdjson::ondemand::parser parser;
  if (!Check(state, OnDemandRead(parser, text) == log.Events,
             "simdjson On-Demand read other events"))
    return;
  for (auto _ : state)
    benchmark::DoNotOptimize(OnDemandRead(parser, text));
  state.SetBytesProcessed(state.iterations() * Bytes());
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_ReadSimdjsonOnDemand)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
#endif

// Not a reader: the same records made by copying them, with no text read at all. What every
// reader above spends on allocating and filling the records is at least this.
void BM_RecordsAloneByCopy(benchmark::State& state) {
  const auto& log = Log();
  for (auto _ : state) {
    std::vector<SessionEvent> copy;
    copy.reserve(kEvents);
    copy.insert(copy.end(), log.Events.begin(), log.Events.end());
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(state.iterations() * Bytes());
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_RecordsAloneByCopy)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// ---- Writers ------------------------------------------------------------------------------------

void BM_WriteOurs(benchmark::State& state) {
  const auto& log = Log();
  const std::string whole = WholeText([&](auto&& flush) { OurWrite(log.Events, flush); });
  if (!SameBytes(state, whole, log.Text, "our writer")) return;
  for (auto _ : state) {
    int64_t written = 0;
    OurWrite(log.Events,
             [&](std::string_view part) { written += static_cast<int64_t>(part.size()); });
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(state.iterations() * Bytes());
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_WriteOurs)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_WriteNlohmann(benchmark::State& state) {
  const auto& log = Log();
  const std::string whole = WholeText([&](auto&& flush) { NlohmannWrite(log.Events, flush); });
  if (!SameBytes(state, whole, log.Text, "nlohmann")) return;
  for (auto _ : state) {
    int64_t written = 0;
    NlohmannWrite(log.Events,
                  [&](std::string_view part) { written += static_cast<int64_t>(part.size()); });
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(state.iterations() * Bytes());
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_WriteNlohmann)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// ---- Strings that need no escaping ------------------------------------------------------------
//
// Every run of 16 or more bytes of the log's text that needs no escape, written as JSON strings
// beside a plain copy of the same bytes with their quotes and commas: such strings should be
// written at the speed of memory.

bool NeedsNoEscape(unsigned char c) {
  return c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '&' && c != '\'' && c != '+' &&
         c != '<' && c != '>' && c != '`';
}

const std::vector<std::string_view>& PlainRuns() {
  static const std::vector<std::string_view> runs = [] {
    std::vector<std::string_view> found;
    const std::string& text = Log().Text;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
      if (i < text.size() && NeedsNoEscape(static_cast<unsigned char>(text[i]))) continue;
      if (i - start >= 16) found.emplace_back(text.data() + start, i - start);
      start = i + 1;
    }
    return found;
  }();
  return runs;
}

int64_t PlainBytes() {
  int64_t bytes = 0;
  for (std::string_view run : PlainRuns())
    bytes += static_cast<int64_t>(run.size());
  return bytes;
}

// Both sides write the quoted strings one after the other into a buffer handed on every 64 KiB,
// as the job log and the server hand on what they write.
void BM_WritePlainStrings(benchmark::State& state) {
  PlainRuns();
  json::Writer w;
  int64_t written = 0;
  for (auto _ : state) {
    written = 0;
    w.Clear();
    for (std::string_view run : PlainRuns()) {
      w.String(run);
      if (w.View().size() >= kFlushBytes) {
        written += static_cast<int64_t>(w.View().size());
        w.Clear();
      }
    }
    written += static_cast<int64_t>(w.View().size());
    benchmark::DoNotOptimize(written);
  }
  // Written as they stand: the bytes and their quotes, nothing more.
  if (written != PlainBytes() + static_cast<int64_t>(PlainRuns().size()) * 2) {
    state.SkipWithError("the strings were not written as they stand");
  }
  state.counters["strings"] = static_cast<double>(PlainRuns().size());
  state.counters["mean_bytes"] =
      static_cast<double>(PlainBytes()) / static_cast<double>(PlainRuns().size());
  state.SetBytesProcessed(state.iterations() * PlainBytes());
}
BENCHMARK(BM_WritePlainStrings)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

void BM_CopyPlainStrings(benchmark::State& state) {
  PlainRuns();
  std::string buffer(kFlushBytes * 2, ' ');
  for (auto _ : state) {
    int64_t written = 0;
    char* p = buffer.data();
    for (std::string_view run : PlainRuns()) {
      if (run.size() + 2 > buffer.size() - static_cast<size_t>(p - buffer.data())) {
        written += p - buffer.data();
        p = buffer.data();
        if (run.size() + 2 > buffer.size()) buffer.resize(run.size() + 2);
      }
      *p++ = '"';
      std::memcpy(p, run.data(), run.size());
      p += run.size();
      *p++ = '"';
      if (static_cast<size_t>(p - buffer.data()) >= kFlushBytes) {
        written += p - buffer.data();
        p = buffer.data();
      }
    }
    written += p - buffer.data();
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(state.iterations() * PlainBytes());
}
BENCHMARK(BM_CopyPlainStrings)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// ---- Reload: the job log's start-up read beside simdjson parsing the same file
// -------------------

void BM_ReloadJobLog(benchmark::State& state) {
  const auto& log = Log();
  for (auto _ : state) {
    std::vector<std::string> problems;
    auto opened = JobLog::Open(log.File, problems);
    if (opened->LastSeq() != kEvents || !problems.empty()) {
      state.SkipWithError("reload lost events");
      break;
    }
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(state.iterations() * Bytes());
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_ReloadJobLog)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

#ifdef WF_HAVE_SIMDJSON
// Loads the file and parses every line into simdjson's DOM (no records): the speed to aim at.
void BM_ReloadSimdjsonDom(benchmark::State& state) {
  const auto& log = Log();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::padded_string text;
    if (simdjson::padded_string::load(log.File.string()).get(text) != simdjson::SUCCESS) {
      state.SkipWithError("load failed");
      break;
    }
    simdjson::dom::document_stream stream;
    if (parser.parse_many(text).get(stream) != simdjson::SUCCESS) {
      state.SkipWithError("parse failed");
      break;
    }
    int64_t count = 0;
    for (auto doc : stream) {
      simdjson::dom::element e;
      if (doc.get(e) != simdjson::SUCCESS) break;
      ++count;
    }
    if (count != kEvents) {
      state.SkipWithError("simdjson read another number of lines");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * Bytes());
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_ReloadSimdjsonDom)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
#endif

// Keeps the median time of every benchmark while the console shows the usual table.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> Medians;  // by benchmark name, in its time unit (ms here)

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.aggregate_name == "median")
        Medians[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

// Prints `slow` / `fast` beside its goal (none when goalText is null), when both were run.
void PrintRatio(const MedianReporter& reporter, const char* what, const char* fast,
                const char* slow, const char* peer, double goal, const char* goalText) {
  auto f = reporter.Medians.find(fast);
  auto s = reporter.Medians.find(slow);
  if (f == reporter.Medians.end() || s == reporter.Medians.end() || f->second <= 0) return;
  const double ratio = s->second / f->second;
  if (goalText == nullptr) {
    std::printf("%s: %.1f ms beside %s's %.1f ms = %.2fx\n", what, f->second, peer, s->second,
                ratio);
    return;
  }
  std::printf("%s: %.1f ms beside %s's %.1f ms = %.2fx (goal: %s) %s\n", what, f->second, peer,
              s->second, ratio, goalText, ratio >= goal ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  PrintRatio(reporter, "writer on the realistic log", "BM_WriteOurs", "BM_WriteNlohmann",
             "nlohmann", 5.0, "5x nlohmann, same bytes");
  // Reading has no goal on this log: most of its time is making the records themselves (the
  // copy below), which every reader pays alike.
  PrintRatio(reporter, "reader on the realistic log", "BM_ReadOurs", "BM_ReadNlohmann", "nlohmann",
             0, nullptr);
  PrintRatio(reporter, "reader on the realistic log", "BM_ReadOurs", "BM_ReadSimdjsonDom",
             "simdjson DOM", 0, nullptr);
  PrintRatio(reporter, "the same records made by copying, no reading", "BM_RecordsAloneByCopy",
             "BM_ReadOurs", "our reader", 0, nullptr);
  // Memory speed: at least half the rate of a plain copy of the same bytes.
  PrintRatio(reporter, "strings that need no escaping, written", "BM_WritePlainStrings",
             "BM_CopyPlainStrings", "memcpy", 0.5, "memory speed, at least 0.5x memcpy");
  return 0;
}

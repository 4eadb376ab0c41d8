// Reading a bootstrap reply (500 tasks, 50 teammates) and a search reply (200 hits) into their
// records: our reader, nlohmann::json::parse of the same bytes, and simdjson On Demand filling
// the same records.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "wire/json.h"
#include "wire/records.h"

namespace {

using namespace qm::wire;

std::string bootstrap_document() {
  std::string s =
      R"({"user":{"id":"7f1c2a9e-0000-4000-8000-000000000001","display_name":"Ana Souza","email":"ana@example.com","locale":"pt-BR"},)";
  s += R"("role":"manager","team":{"id":"team-42","name":"Platform","slug":"platform"},"tasks":[)";
  for (int i = 0; i < 500; ++i) {
    if (i) s += ',';
    const auto n = std::to_string(i);
    s += R"({"id":"task-)" + n + R"(","provider":")" + (i % 3 ? "jira" : "linear") +
         R"(","external_id":"100)" + n + R"(","external_key":"QM-)" + n +
         R"(","title":"Improve the \"sync\" path for tenant )" + n +
         R"( and cut retries","url":"https://tracker.example.com/browse/QM-)" + n +
         R"(","status":"In Progress","updated_at":"2026-01-0)" + std::to_string(i % 9 + 1) +
         R"(T10:00:00Z"})";
  }
  s +=
      R"(],"current":{"provider":"jira","external_id":"1001","external_key":"QM-1","title":"Improve the sync path",)";
  s +=
      R"("url":"https://tracker.example.com/browse/QM-1","selected_at":"2026-01-01T09:00:00Z","active_seconds":3600,"idle_seconds":120,"away_since":null,"paused_at":null},)";
  s += R"("team_snapshot":[)";
  for (int i = 0; i < 50; ++i) {
    if (i) s += ',';
    const auto n = std::to_string(i);
    s += R"({"user_id":"7f1c2a9e-0000-4000-8000-0000000000)" + n + R"(","display_name":"Member Número )" + n +
         R"(","email":"member)" + n + R"(@example.com","role":"member","status":")" +
         (i % 2 ? "online" : "away") + '"';
    if (i % 3 == 0) s += R"(,"manual_status":null)";
    if (i % 3 == 1) s += R"(,"manual_status":"focus")";
    s +=
        R"(,"away_reason":null,"last_seen_at":"2026-01-01T10:00:00Z","idle_since":null,"avatar_url":"https://cdn.example.com/a/)" +
        n + R"(.png",)";
    s += R"("current":{"provider":"jira","external_id":"200)" + n + R"(","external_key":"QM-2)" + n +
         R"(","title":"Teammate task )" + n + R"(","url":"https://tracker.example.com/browse/QM-2)" + n +
         R"(","selected_at":"2026-01-01T08:00:00Z","paused_at":null}})";
  }
  s += R"(],"activity_today":{"active_seconds":14400,"idle_seconds":900}})";
  return s;
}

std::string search_document() {
  std::string s = R"({"tasks":[)";
  for (int i = 0; i < 200; ++i) {
    if (i) s += ',';
    const auto n = std::to_string(i);
    s += '{';
    if (i % 2) s += R"("id":"row-)" + n + R"(",)";
    s += R"("integration_id":"int-1","provider":"jira","external_id":"300)" + n +
         R"(","external_key":"QM-3)" + n + R"(","title":"Search hit )" + n +
         R"( \u2013 checkout flow","url":"https://tracker.example.com/browse/QM-3)" + n +
         R"(","status":"To Do","source":")" + (i % 2 ? "cache" : "live") + R"(","assigned_to_me":)" +
         (i % 4 ? "false" : "true") + R"(,"score":0.)" + n + '}';
  }
  s += R"(],"partial":false})";
  return s;
}

const std::string& bootstrap_bytes() {
  static const std::string s = bootstrap_document();
  return s;
}
const std::string& search_bytes() {
  static const std::string s = search_document();
  return s;
}

// ---- simdjson On Demand filling the same records ----

namespace od = simdjson::ondemand;

void text(od::value v, std::string& out) {
  std::string_view s = v.get_string();
  out.assign(s);
}
void opt_text(od::value v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  std::string_view s = v.get_string();
  out.emplace(s);
}

TaskRef sj_task_ref(od::object o) {
  TaskRef t;
  for (auto f : o) {
    const std::string_view k = f.unescaped_key();
    if (k == "id")
      text(f.value(), t.id);
    else if (k == "provider")
      text(f.value(), t.provider);
    else if (k == "external_id")
      text(f.value(), t.external_id);
    else if (k == "external_key")
      opt_text(f.value(), t.external_key);
    else if (k == "title")
      opt_text(f.value(), t.title);
    else if (k == "url")
      opt_text(f.value(), t.url);
  }
  return t;
}

TeammateTask sj_teammate_task(od::object o) {
  TeammateTask t;
  for (auto f : o) {
    const std::string_view k = f.unescaped_key();
    if (k == "provider")
      opt_text(f.value(), t.provider);
    else if (k == "external_id")
      opt_text(f.value(), t.external_id);
    else if (k == "external_key")
      opt_text(f.value(), t.external_key);
    else if (k == "title")
      opt_text(f.value(), t.title);
    else if (k == "url")
      opt_text(f.value(), t.url);
    else if (k == "selected_at")
      opt_text(f.value(), t.selected_at);
    else if (k == "paused_at")
      opt_text(f.value(), t.paused_at);
  }
  return t;
}

Bootstrap sj_bootstrap(od::document& doc) {
  Bootstrap b;
  for (auto f : doc.get_object()) {
    const std::string_view k = f.unescaped_key();
    od::value v = f.value();
    if (k == "user") {
      if (v.is_null()) continue;
      ProfileRef p;
      for (auto g : v.get_object()) {
        const std::string_view gk = g.unescaped_key();
        if (gk == "id")
          text(g.value(), p.id);
        else if (gk == "display_name")
          text(g.value(), p.display_name);
        else if (gk == "email")
          text(g.value(), p.email);
        else if (gk == "locale")
          opt_text(g.value(), p.locale);
      }
      b.user = std::move(p);
    } else if (k == "role") {
      opt_text(v, b.role);
    } else if (k == "team") {
      if (v.is_null()) continue;
      TeamRef t;
      for (auto g : v.get_object()) {
        const std::string_view gk = g.unescaped_key();
        if (gk == "id")
          text(g.value(), t.id);
        else if (gk == "name")
          text(g.value(), t.name);
        else if (gk == "slug")
          text(g.value(), t.slug);
      }
      b.team = std::move(t);
    } else if (k == "tasks") {
      for (auto e : v.get_array()) b.tasks.push_back(sj_task_ref(e.get_object()));
    } else if (k == "current") {
      if (v.is_null()) continue;
      CurrentTask c;
      for (auto g : v.get_object()) {
        const std::string_view gk = g.unescaped_key();
        if (gk == "provider")
          opt_text(g.value(), c.provider);
        else if (gk == "external_id")
          opt_text(g.value(), c.external_id);
        else if (gk == "external_key")
          opt_text(g.value(), c.external_key);
        else if (gk == "title")
          opt_text(g.value(), c.title);
        else if (gk == "url")
          opt_text(g.value(), c.url);
        else if (gk == "selected_at")
          opt_text(g.value(), c.selected_at);
        else if (gk == "active_seconds")
          c.active_seconds = static_cast<std::uint32_t>(std::uint64_t(g.value().get_uint64()));
        else if (gk == "idle_seconds")
          c.idle_seconds = static_cast<std::uint32_t>(std::uint64_t(g.value().get_uint64()));
        else if (gk == "away_since")
          opt_text(g.value(), c.away_since);
        else if (gk == "paused_at")
          opt_text(g.value(), c.paused_at);
      }
      b.current = std::move(c);
    } else if (k == "team_snapshot") {
      for (auto e : v.get_array()) {
        TeammateSnapshot s;
        for (auto g : e.get_object()) {
          const std::string_view gk = g.unescaped_key();
          if (gk == "user_id")
            text(g.value(), s.user_id);
          else if (gk == "display_name")
            text(g.value(), s.display_name);
          else if (gk == "email")
            text(g.value(), s.email);
          else if (gk == "role")
            text(g.value(), s.role);
          else if (gk == "status")
            text(g.value(), s.status);
          else if (gk == "manual_status") {
            od::value m = g.value();
            if (m.is_null())
              s.manual_status.emplace();
            else
              s.manual_status.emplace(std::string(std::string_view(m.get_string())));
          } else if (gk == "away_reason")
            opt_text(g.value(), s.away_reason);
          else if (gk == "last_seen_at")
            opt_text(g.value(), s.last_seen_at);
          else if (gk == "idle_since")
            opt_text(g.value(), s.idle_since);
          else if (gk == "current") {
            od::value c = g.value();
            if (!c.is_null()) s.current = sj_teammate_task(c.get_object());
          }
        }
        b.team_snapshot.push_back(std::move(s));
      }
    } else if (k == "activity_today") {
      for (auto g : v.get_object()) {
        const std::string_view gk = g.unescaped_key();
        if (gk == "active_seconds")
          b.activity_today.active_seconds = static_cast<std::uint32_t>(std::uint64_t(g.value().get_uint64()));
        else if (gk == "idle_seconds")
          b.activity_today.idle_seconds = static_cast<std::uint32_t>(std::uint64_t(g.value().get_uint64()));
      }
    }
  }
  return b;
}

TaskSearchResponse sj_search(od::document& doc) {
  TaskSearchResponse r;
  for (auto f : doc.get_object()) {
    const std::string_view k = f.unescaped_key();
    if (k == "tasks") {
      for (auto e : f.value().get_array()) {
        TaskSearchResult t;
        for (auto g : e.get_object()) {
          const std::string_view gk = g.unescaped_key();
          if (gk == "id")
            opt_text(g.value(), t.id);
          else if (gk == "integration_id")
            opt_text(g.value(), t.integration_id);
          else if (gk == "provider")
            text(g.value(), t.provider);
          else if (gk == "external_id")
            text(g.value(), t.external_id);
          else if (gk == "external_key")
            opt_text(g.value(), t.external_key);
          else if (gk == "title")
            text(g.value(), t.title);
          else if (gk == "url")
            opt_text(g.value(), t.url);
          else if (gk == "status")
            opt_text(g.value(), t.status);
          else if (gk == "source")
            text(g.value(), t.source);
          else if (gk == "assigned_to_me")
            t.assigned_to_me = g.value().get_bool();
        }
        r.tasks.push_back(std::move(t));
      }
    } else if (k == "partial") {
      r.partial = f.value().get_bool();
    }
  }
  return r;
}

// ---- benchmarks ----

template <class R>
void ours(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    auto r = read_document<R>(bytes);
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void nlohmann_parse(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(bytes);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

template <class R, R (*Extract)(od::document&)>
void simdjson_fill(benchmark::State& state, const std::string& bytes) {
  od::parser parser;
  const simdjson::padded_string padded(bytes);  // simdjson's padding is its own requirement
  for (auto _ : state) {
    od::document doc = parser.iterate(padded);
    R r = Extract(doc);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_Bootstrap_Wire(benchmark::State& s) {
  ours<Bootstrap>(s, bootstrap_bytes());
}
void BM_Bootstrap_Nlohmann(benchmark::State& s) {
  nlohmann_parse(s, bootstrap_bytes());
}
void BM_Bootstrap_Simdjson(benchmark::State& s) {
  simdjson_fill<Bootstrap, sj_bootstrap>(s, bootstrap_bytes());
}
void BM_Search_Wire(benchmark::State& s) {
  ours<TaskSearchResponse>(s, search_bytes());
}
void BM_Search_Nlohmann(benchmark::State& s) {
  nlohmann_parse(s, search_bytes());
}
void BM_Search_Simdjson(benchmark::State& s) {
  simdjson_fill<TaskSearchResponse, sj_search>(s, search_bytes());
}

BENCHMARK(BM_Bootstrap_Wire);
BENCHMARK(BM_Bootstrap_Nlohmann);
BENCHMARK(BM_Bootstrap_Simdjson);
BENCHMARK(BM_Search_Wire);
BENCHMARK(BM_Search_Nlohmann);
BENCHMARK(BM_Search_Simdjson);

}  // namespace

int main(int argc, char** argv) {
  // The three readers must agree before their times mean anything.
  {
    od::parser parser;
    const simdjson::padded_string pb(bootstrap_bytes());
    od::document db = parser.iterate(pb);
    const Bootstrap sb = sj_bootstrap(db);
    const simdjson::padded_string ps(search_bytes());
    od::document ds = parser.iterate(ps);
    const TaskSearchResponse ss = sj_search(ds);
    const auto wb = read_document<Bootstrap>(bootstrap_bytes());
    const auto ws = read_document<TaskSearchResponse>(search_bytes());
    if (!wb || !ws || !(*wb == sb) || !(*ws == ss) || wb->tasks.size() != 500 ||
        wb->team_snapshot.size() != 50 || ws->tasks.size() != 200) {
      std::fprintf(stderr, "wire_bench: the readers disagree on the documents\n");
      return 1;
    }
    std::printf("bootstrap reply: %zu bytes, search reply: %zu bytes\n", bootstrap_bytes().size(),
                search_bytes().size());
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

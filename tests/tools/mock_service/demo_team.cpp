#include "demo_team.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

namespace qm::mock {

using nlohmann::json;

namespace {

constexpr std::int64_t kAccessSeconds = 3600;

std::string iso_time(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

std::string now_iso() {
  return iso_time(std::chrono::system_clock::now());
}

std::chrono::system_clock::time_point minutes_ago(std::int64_t minutes) {
  return std::chrono::system_clock::now() - std::chrono::minutes(minutes);
}

std::string today() {
  return now_iso().substr(0, 10);
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Base64url without padding of the SHA-256 of `text`: the PKCE S256 challenge of a verifier.
std::string s256(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned i = 0; i < len; ++i) {
    acc = (acc << 8) | digest[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

Reply error(int status, std::string code, std::string message) {
  return Reply::json(status,
                     json{{"error", {{"code", std::move(code)}, {"message", std::move(message)}}}}.dump());
}

Reply ok(const json& body = json::object()) {
  return Reply::json(200, body.dump());
}

json text_or_null(const json& o, const char* key) {
  return o.contains(key) && o[key].is_string() ? o[key] : json(nullptr);
}

const json& need(const json& o, const char* key, const char* where) {
  if (!o.is_object() || !o.contains(key))
    throw std::invalid_argument(std::string(where) + ": `" + key + "` missing");
  return o[key];
}

std::string need_text(const json& o, const char* key, const char* where) {
  const json& v = need(o, key, where);
  if (!v.is_string()) throw std::invalid_argument(std::string(where) + ": `" + key + "` is not a string");
  return v.get<std::string>();
}

// A text member of a body; empty when it is missing or not a text.
std::string text(const json& body, const char* key) {
  return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>()
                                                                         : std::string();
}

// The team a request names, in its query or its body.
std::string team_of(const RecordedRequest& req, const json& body) {
  if (auto q = req.query_param("teamId")) return *q;
  if (body.is_object() && body.contains("teamId") && body["teamId"].is_string())
    return body["teamId"].get<std::string>();
  if (body.is_object() && body.contains("team_id") && body["team_id"].is_string())
    return body["team_id"].get<std::string>();
  return std::string();
}

// Who may call a route: anyone, a member with a valid access token, or one of the team's members
// (the team named in the request).
enum class Access { open, signed_in, team_member };

}  // namespace

struct DemoTeam::State {
  std::mutex mu;
  std::string email, password, anon_key;
  json team, member;
  std::string role;
  // TaskRef objects with an internal "assigned" flag, in the file's order, then created ones.
  std::vector<json> tasks;
  std::vector<std::pair<std::string, std::string>> suggested;                  // task id, reason
  std::vector<json> catalog;                                                   // live hits not imported yet
  std::vector<std::string> order;                                              // user ids, the member first
  std::map<std::string, json> rows;                                            // user id → TeammateSnapshot
  std::map<std::string, std::chrono::system_clock::time_point> offline_since;  // offline rows
  json current = nullptr;                                                      // the member's CurrentTask
  std::map<std::string, json> standups;                                        // day → saved fields
  std::string suggestion;
  std::uint32_t active_today = 0, idle_today = 0;
  std::set<std::string> access_tokens, refresh_tokens, provider_tokens;
  std::map<std::string, std::string> codes;  // authorization code → challenge
  std::uint64_t serial = 0;
  std::uint64_t heartbeats = 0, audit_summaries = 0, audit_events = 0, sign_ins = 0;
  json last_heartbeat = nullptr;

  std::string next(const std::string& prefix) { return prefix + std::to_string(++serial); }

  const json* task(const std::string& id) const {
    for (const auto& t : tasks)
      if (t["id"] == id) return &t;
    return nullptr;
  }

  static json task_ref(const json& t) {
    json r = t;
    r.erase("assigned");
    return r;
  }

  static json teammate_task(const json& t, std::string selected_at) {
    return {{"provider", t["provider"]},
            {"external_id", t["external_id"]},
            {"external_key", t["external_key"]},
            {"title", t["title"]},
            {"url", text_or_null(t, "url")},
            {"selected_at", std::move(selected_at)},
            {"paused_at", nullptr}};
  }

  // The rows as the service would send them now: those not offline were seen just now.
  json snapshot() const {
    json out = json::array();
    for (const auto& id : order) {
      json row = rows.at(id);
      if (row["status"] != "offline")
        row["last_seen_at"] = now_iso();
      else if (auto it = offline_since.find(id); it != offline_since.end())
        row["last_seen_at"] = iso_time(it->second);
      out.push_back(std::move(row));
    }
    return out;
  }

  json login_response() {
    const std::string access = next("demo-access-"), refresh = next("demo-refresh-");
    access_tokens.insert(access);
    refresh_tokens.insert(refresh);
    ++sign_ins;
    return {{"access_token", access}, {"expires_in", kAccessSeconds}, {"refresh_token", refresh},
            {"team_id", team["id"]},  {"team_slug", team["slug"]},    {"team_name", team["name"]}};
  }

  void set_current(const json* t) {
    json& own = rows[member["id"].get<std::string>()];
    if (!t) {
      current = nullptr;
      own["current"] = nullptr;
      return;
    }
    const std::string at = now_iso();
    current = {{"provider", (*t)["provider"]},
               {"external_id", (*t)["external_id"]},
               {"external_key", (*t)["external_key"]},
               {"title", (*t)["title"]},
               {"url", text_or_null(*t, "url")},
               {"selected_at", at},
               {"active_seconds", 0},
               {"idle_seconds", 0},
               {"away_since", nullptr},
               {"paused_at", nullptr}};
    own["current"] = teammate_task(*t, at);
  }

  // A teammate's change at the control address: {user_id, status, away_reason, task}.
  Reply move(const json& body);

  // The service's routes, one each (DemoTeam::serve's table).
  static Reply device_login(State& st, const RecordedRequest& req, const json& body);
  static Reply password_reset(State& st, const RecordedRequest& req, const json& body);
  static Reply device_refresh(State& st, const RecordedRequest& req, const json& body);
  static Reply exchange_provider_token(State& st, const RecordedRequest& req, const json& body);
  static Reply provider_authorize(State& st, const RecordedRequest& req, const json& body);
  static Reply provider_token(State& st, const RecordedRequest& req, const json& body);
  static Reply heartbeat(State& st, const RecordedRequest& req, const json& body);
  static Reply audit_summary(State& st, const RecordedRequest& req, const json& body);
  static Reply bootstrap(State& st, const RecordedRequest& req, const json& body);
  static Reply realtime_token(State& st, const RecordedRequest& req, const json& body);
  static Reply update_me(State& st, const RecordedRequest& req, const json& body);
  static Reply suggested_tasks(State& st, const RecordedRequest& req, const json& body);
  static Reply search_tasks(State& st, const RecordedRequest& req, const json& body);
  static Reply select_task(State& st, const RecordedRequest& req, const json& body);
  static Reply clear_task(State& st, const RecordedRequest& req, const json& body);
  static Reply resume_task(State& st, const RecordedRequest& req, const json& body);
  static Reply unpause_task(State& st, const RecordedRequest& req, const json& body);
  static Reply auto_transition(State& st, const RecordedRequest& req, const json& body);
  static Reply create_manual_task(State& st, const RecordedRequest& req, const json& body);
  static Reply import_task(State& st, const RecordedRequest& req, const json& body);
  static Reply standup(State& st, const RecordedRequest& req, const json& body);
  static Reply save_standup(State& st, const RecordedRequest& req, const json& body);

  json search_hit(const json& t) const {
    return {{"id", t["id"]},
            {"integration_id", text_or_null(t, "integration_id")},
            {"provider", t["provider"]},
            {"external_id", t["external_id"]},
            {"external_key", t["external_key"]},
            {"title", t["title"]},
            {"url", text_or_null(t, "url")},
            {"status", text_or_null(t, "status")},
            {"source", "cache"},
            {"assigned_to_me", t.value("assigned", false)}};
  }
};

DemoTeam::DemoTeam(const json& data) : state_(std::make_shared<State>()) {
  State& s = *state_;
  const json& creds = need(data, "credentials", "team file");
  s.email = lower(need_text(creds, "email", "credentials"));
  s.password = need_text(creds, "password", "credentials");
  s.anon_key = data.value("anon_key", "demo-anon-key");
  s.team = need(data, "team", "team file");
  for (const char* k : {"id", "name", "slug"}) need_text(s.team, k, "team");
  const json& member = need(data, "member", "team file");
  s.member = {{"id", need_text(member, "id", "member")},
              {"display_name", need_text(member, "display_name", "member")},
              {"email", need_text(member, "email", "member")},
              {"locale", text_or_null(member, "locale")}};
  s.role = member.value("role", "member");

  for (const auto& t : need(data, "tasks", "team file")) {
    for (const char* k : {"id", "provider", "external_id", "title"}) need_text(t, k, "task");
    json task = {{"id", t["id"]},
                 {"provider", t["provider"]},
                 {"external_id", t["external_id"]},
                 {"external_key", text_or_null(t, "external_key")},
                 {"title", t["title"]},
                 {"url", text_or_null(t, "url")},
                 {"assigned", t.value("assigned", false)}};
    s.tasks.push_back(std::move(task));
  }
  for (const auto& sg : data.value("suggested", json::array())) {
    const std::string id = need_text(sg, "task", "suggestion");
    if (!s.task(id)) throw std::invalid_argument("suggestion: no task " + id);
    s.suggested.emplace_back(id, sg.value("reason", "assigned"));
  }
  for (const auto& c : data.value("catalog", json::array())) {
    for (const char* k : {"provider", "external_id", "title"}) need_text(c, k, "catalog entry");
    s.catalog.push_back(c);
  }

  const std::string me = s.member["id"];
  s.order.push_back(me);
  s.rows[me] = {{"user_id", me},
                {"display_name", s.member["display_name"]},
                {"email", s.member["email"]},
                {"role", s.role},
                {"status", "online"},
                {"manual_status", nullptr},
                {"away_reason", nullptr},
                {"last_seen_at", now_iso()},
                {"idle_since", nullptr},
                {"current", nullptr}};
  std::int64_t started = 10;
  for (const auto& m : need(data, "teammates", "team file")) {
    const std::string id = need_text(m, "user_id", "teammate");
    json row = {{"user_id", id},
                {"display_name", need_text(m, "display_name", "teammate")},
                {"email", need_text(m, "email", "teammate")},
                {"role", m.value("role", "member")},
                {"status", m.value("status", "online")},
                {"manual_status", text_or_null(m, "manual_status")},
                {"away_reason", text_or_null(m, "away_reason")},
                {"last_seen_at", nullptr},
                {"idle_since", nullptr},
                {"current", nullptr}};
    if (m.contains("current")) {
      const json* t = s.task(m["current"].get<std::string>());
      if (!t) throw std::invalid_argument("teammate " + id + ": no task " + m["current"].get<std::string>());
      row["current"] = State::teammate_task(*t, iso_time(minutes_ago(started += 17)));
    }
    if (m.contains("last_seen_minutes_ago"))
      s.offline_since[id] = minutes_ago(m["last_seen_minutes_ago"].get<std::int64_t>());
    s.order.push_back(id);
    s.rows[id] = std::move(row);
  }
  s.suggestion = data.value("standup", json::object()).value("suggestion", "");
}

DemoTeam::~DemoTeam() = default;

std::string DemoTeam::anon_key() const {
  return state_->anon_key;
}

void DemoTeam::serve(MockService& service) {
  struct Route {
    const char* method;
    const char* path;
    Access access;
    Reply (*handle)(State&, const RecordedRequest&, const json& body);
  };
  static constexpr Route kRoutes[] = {
      {"POST", "/api/auth/device/login", Access::open, &State::device_login},
      {"POST", "/api/auth/device/password-reset", Access::open, &State::password_reset},
      {"POST", "/api/auth/device/refresh", Access::open, &State::device_refresh},
      {"POST", "/api/auth/device/exchange-supabase", Access::open, &State::exchange_provider_token},
      {"GET", "/auth/v1/authorize", Access::open, &State::provider_authorize},
      {"POST", "/auth/v1/token", Access::open, &State::provider_token},
      {"POST", "/api/agent/heartbeat", Access::signed_in, &State::heartbeat},
      {"POST", "/api/agent/audit-summary", Access::signed_in, &State::audit_summary},
      {"GET", "/api/agent/bootstrap", Access::team_member, &State::bootstrap},
      {"GET", "/api/agent/realtime-token", Access::signed_in, &State::realtime_token},
      {"PATCH", "/api/agent/me", Access::signed_in, &State::update_me},
      {"GET", "/api/tasks/suggested", Access::team_member, &State::suggested_tasks},
      {"GET", "/api/tasks/search", Access::team_member, &State::search_tasks},
      {"POST", "/api/tasks/select", Access::team_member, &State::select_task},
      {"POST", "/api/tasks/clear", Access::team_member, &State::clear_task},
      {"POST", "/api/tasks/resume", Access::team_member, &State::resume_task},
      {"POST", "/api/tasks/unpause", Access::team_member, &State::unpause_task},
      {"GET", "/api/integrations/auto-transition", Access::team_member, &State::auto_transition},
      {"POST", "/api/tasks/manual", Access::team_member, &State::create_manual_task},
      {"POST", "/api/tasks/import", Access::team_member, &State::import_task},
      {"GET", "/api/standups", Access::team_member, &State::standup},
      {"PUT", "/api/standups", Access::team_member, &State::save_standup},
  };
  const auto s = state_;
  // Every handler runs under the state's lock with the body parsed (null when there is none).
  for (const Route& route : kRoutes)
    service.on(route.method, route.path, [s, route](const RecordedRequest& req) {
      json body = nullptr;
      if (!req.body.empty()) {
        body = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
        if (!body.is_object()) return error(400, "bad_request", "expected a JSON object");
      }
      std::lock_guard l(s->mu);
      if (route.access != Access::open) {
        const auto auth = req.header("Authorization").value_or("");
        if (!auth.starts_with("Bearer ") || !s->access_tokens.contains(auth.substr(7)))
          return error(401, "unauthorized", "invalid or expired access token");
      }
      // A body of the wrong shape gets an answer, never the end of the demo.
      try {
        // Team-scoped endpoints answer 403 for any other team, as the real service does for a
        // non-member.
        if (route.access == Access::team_member && team_of(req, body) != s->team["id"])
          return error(403, "not_a_member", "not a member of this team");
        return route.handle(*s, req, body);
      } catch (const json::exception& e) {
        return error(400, "bad_request", e.what());
      }
    });
}

void DemoTeam::control(MockService& control) {
  const auto s = state_;
  control.on("GET", "/demo/state", [s, &control](const RecordedRequest&) {
    // The realtime service asks every second for as long as the demo runs; nobody reads the
    // control address's own record.
    control.clear_requests();
    std::lock_guard l(s->mu);
    json tasks = json::array();
    for (const auto& t : s->tasks) tasks.push_back(t);
    return ok({{"team", s->team},
               {"member", s->member},
               {"team_snapshot", s->snapshot()},
               {"current", s->current},
               {"tasks", tasks},
               {"counts",
                {{"sign_ins", s->sign_ins},
                 {"heartbeats", s->heartbeats},
                 {"audit_summaries", s->audit_summaries},
                 {"audit_events", s->audit_events}}},
               {"last_heartbeat", s->last_heartbeat}});
  });
  // A teammate starts or ends a task, or changes status; the realtime service tells the agents.
  control.on("POST", "/demo/teammate", [s](const RecordedRequest& req) {
    const json body = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
    if (!body.is_object() || !body.contains("user_id") || !body["user_id"].is_string())
      return error(400, "bad_request", "expected {user_id, status, away_reason, task}");
    std::lock_guard l(s->mu);
    try {
      return s->move(body);
    } catch (const json::exception& e) {
      return error(400, "bad_request", e.what());
    }
  });
}

Reply DemoTeam::State::move(const json& body) {
  const std::string id = body["user_id"];
  if (id == member["id"] || !rows.contains(id)) return error(404, "not_found", "no such teammate");
  json& row = rows[id];
  if (body.contains("status")) {
    const std::string status = body["status"];
    static const std::set<std::string> kStatuses = {"online", "away", "meeting", "focus", "offline"};
    if (!kStatuses.contains(status))
      return error(400, "bad_status", "status is one of " + json(kStatuses).dump());
    if (status == "offline" && row["status"] != "offline")
      offline_since[id] = std::chrono::system_clock::now();
    row["status"] = status;
    row["manual_status"] = status == "online" || status == "offline" ? json(nullptr) : json(status);
    row["away_reason"] = status == "away" ? text_or_null(body, "away_reason") : json(nullptr);
  }
  if (body.contains("task")) {
    const json* t = body["task"].is_null() ? nullptr : task(body["task"].get<std::string>());
    if (!body["task"].is_null() && !t) return error(404, "task_not_found", "no such task");
    row["current"] = t ? teammate_task(*t, now_iso()) : json(nullptr);
  }
  return ok(row);
}

// ---- the service's routes ----------------------------------------------------------------
Reply DemoTeam::State::device_login(State& st, const RecordedRequest&, const json& body) {
  if (lower(trim(text(body, "email"))) != st.email || text(body, "password") != st.password)
    return error(401, "invalid_credentials", "Invalid email or password");
  return ok(st.login_response());
}

Reply DemoTeam::State::password_reset(State&, const RecordedRequest&, const json&) {
  return ok();
}

Reply DemoTeam::State::device_refresh(State& st, const RecordedRequest&, const json& body) {
  if (!st.refresh_tokens.contains(text(body, "refresh_token")))
    return error(401, "invalid_refresh_token", "refresh token is not valid");
  const std::string access = st.next("demo-access-");
  st.access_tokens.insert(access);
  return ok({{"access_token", access}, {"expires_in", kAccessSeconds}});
}

Reply DemoTeam::State::exchange_provider_token(State& st, const RecordedRequest&, const json& body) {
  if (!st.provider_tokens.contains(text(body, "supabase_access_token")))
    return error(401, "invalid_supabase_token", "the identity provider's token is not valid");
  return ok(st.login_response());
}

// The identity provider: the authorize page signs the demo member in at once and sends the
// browser back to the agent's loopback listener; nowhere else.
Reply DemoTeam::State::provider_authorize(State& st, const RecordedRequest& req, const json&) {
  const auto redirect = req.query_param("redirect_to").value_or("");
  const auto challenge = req.query_param("code_challenge").value_or("");
  if (!redirect.starts_with("http://127.0.0.1:") || challenge.empty())
    return Reply::text(400, "redirect_to must be a loopback address and code_challenge is required");
  const std::string code = st.next("demo-code-");
  st.codes[code] = challenge;
  return Reply::redirect(302,
                         redirect + (redirect.find('?') == std::string::npos ? "?" : "&") + "code=" + code);
}

Reply DemoTeam::State::provider_token(State& st, const RecordedRequest& req, const json& body) {
  if (req.header("apikey").value_or("") != st.anon_key)
    return Reply::json(401, R"({"message":"Invalid API key"})");
  const auto it = st.codes.find(text(body, "auth_code"));
  if (it == st.codes.end() || s256(text(body, "code_verifier")) != it->second)
    return Reply::json(400,
                       R"({"error":"invalid_grant","error_description":"code and verifier do not match"})");
  st.codes.erase(it);
  const std::string token = st.next("demo-provider-");
  st.provider_tokens.insert(token);
  return ok({{"access_token", token}, {"token_type", "bearer"}, {"expires_in", kAccessSeconds}});
}

Reply DemoTeam::State::heartbeat(State& st, const RecordedRequest&, const json& body) {
  if (!body.is_object() || body.value("team_id", "") != st.team["id"])
    return error(403, "not_a_member", "not a member of this team");
  // Read before anything changes, so a beat of the wrong shape is refused without a trace.
  const auto active = body.value("interval_active_seconds", 0u),
             idle = body.value("interval_idle_seconds", 0u);
  ++st.heartbeats;
  st.last_heartbeat = body;
  st.active_today += active;
  st.idle_today += idle;
  if (st.current.is_object()) {
    st.current["active_seconds"] = st.current["active_seconds"].get<std::uint32_t>() + active;
    st.current["idle_seconds"] = st.current["idle_seconds"].get<std::uint32_t>() + idle;
  }
  json& own = st.rows[st.member["id"].get<std::string>()];
  const json manual = text_or_null(body, "manual_status");
  own["manual_status"] = manual;
  own["status"] = manual.is_string() ? manual : json("online");
  own["away_reason"] = manual == "away" ? text_or_null(body, "away_reason") : json(nullptr);
  return ok();
}

Reply DemoTeam::State::audit_summary(State& st, const RecordedRequest&, const json& body) {
  std::uint64_t events = 0;
  if (body.is_object() && body.contains("summaries") && body["summaries"].is_array())
    for (const auto& e : body["summaries"]) events += e.value("event_count", 0u);
  ++st.audit_summaries;
  st.audit_events += events;
  return ok();
}

Reply DemoTeam::State::bootstrap(State& st, const RecordedRequest&, const json&) {
  json tasks = json::array();
  for (const auto& t : st.tasks)
    if (t["assigned"] == true) tasks.push_back(State::task_ref(t));
  return ok({{"user", st.member},
             {"role", st.role},
             {"team", st.team},
             {"tasks", tasks},
             {"current", st.current},
             {"team_snapshot", st.snapshot()},
             {"activity_today", {{"active_seconds", st.active_today}, {"idle_seconds", st.idle_today}}}});
}

Reply DemoTeam::State::realtime_token(State& st, const RecordedRequest&, const json&) {
  return ok({{"token", st.next("demo-realtime-")}, {"expires_at", unix_now() + kAccessSeconds}});
}

Reply DemoTeam::State::update_me(State& st, const RecordedRequest&, const json& body) {
  const std::string locale = text(body, "locale");
  if (locale.empty()) return error(422, "invalid_locale", "locale is required");
  st.member["locale"] = locale;
  return ok();
}

Reply DemoTeam::State::suggested_tasks(State& st, const RecordedRequest&, const json&) {
  json out = json::array();
  for (const auto& [id, reason] : st.suggested) {
    json t = State::task_ref(*st.task(id));
    t["reason"] = reason;
    out.push_back(std::move(t));
  }
  return ok({{"tasks", out}});
}

Reply DemoTeam::State::search_tasks(State& st, const RecordedRequest& req, const json&) {
  const std::string q = lower(trim(req.query_param("q").value_or("")));
  auto matches = [&](const json& t) {
    return q.empty() || lower(t["title"].get<std::string>()).find(q) != std::string::npos ||
           (t["external_key"].is_string() &&
            lower(t["external_key"].get<std::string>()).find(q) != std::string::npos);
  };
  json hits = json::array();
  for (const auto& t : st.tasks)
    if (matches(t)) hits.push_back(st.search_hit(t));
  for (const auto& c : st.catalog) {
    json hit = {{"id", nullptr},
                {"integration_id", text_or_null(c, "integration_id")},
                {"provider", c["provider"]},
                {"external_id", c["external_id"]},
                {"external_key", text_or_null(c, "external_key")},
                {"title", c["title"]},
                {"url", text_or_null(c, "url")},
                {"status", text_or_null(c, "status")},
                {"source", "live"},
                {"assigned_to_me", c.value("assigned_to_me", false)}};
    if (matches(hit)) hits.push_back(std::move(hit));
  }
  return ok({{"tasks", hits}, {"partial", false}});
}

Reply DemoTeam::State::select_task(State& st, const RecordedRequest&, const json& body) {
  const json* t = st.task(text(body, "externalTaskId"));
  if (!t) return error(404, "task_not_found", "no such task");
  const bool same = st.current.is_object() && st.current["provider"] == (*t)["provider"] &&
                    st.current["external_id"] == (*t)["external_id"];
  if (!same) st.set_current(t);
  return ok({{"ok", true}, {"idempotent", same}, {"event_id", st.next("demo-event-")}});
}

Reply DemoTeam::State::clear_task(State& st, const RecordedRequest&, const json&) {
  st.set_current(nullptr);
  return ok();
}

Reply DemoTeam::State::resume_task(State& st, const RecordedRequest&, const json& body) {
  if (body.value("keep", false)) {
    if (st.current.is_object()) st.current["away_since"] = nullptr;
  } else {
    st.set_current(nullptr);
  }
  return ok();
}

Reply DemoTeam::State::unpause_task(State& st, const RecordedRequest&, const json&) {
  const bool paused = st.current.is_object() && st.current["paused_at"].is_string();
  if (paused) st.current["paused_at"] = nullptr;
  return ok({{"ok", true},
             {"was_paused", paused},
             {"open_time_entry_id", paused ? json(st.next("demo-entry-")) : json(nullptr)}});
}

Reply DemoTeam::State::auto_transition(State&, const RecordedRequest&, const json&) {
  return ok();
}

Reply DemoTeam::State::create_manual_task(State& st, const RecordedRequest&, const json& body) {
  const std::string title = trim(text(body, "title"));
  if (title.empty()) return error(422, "invalid_title", "A task needs a title.");
  const std::string id = st.next("task-manual-");
  st.tasks.push_back({{"id", id},
                      {"provider", "manual"},
                      {"external_id", id},
                      {"external_key", text_or_null(body, "externalKey")},
                      {"title", title},
                      {"url", text_or_null(body, "url")},
                      {"assigned", true}});
  return ok({{"task", State::task_ref(st.tasks.back())}});
}

Reply DemoTeam::State::import_task(State& st, const RecordedRequest&, const json& body) {
  const std::string provider = text(body, "provider"), external_id = text(body, "externalId");
  const bool assign = body.value("assign", false);
  for (auto& t : st.tasks)
    if (t["provider"] == provider && t["external_id"] == external_id) {
      if (assign) t["assigned"] = true;
      return ok({{"task", State::task_ref(t)}, {"assigned", t["assigned"]}});
    }
  const auto it = std::find_if(st.catalog.begin(), st.catalog.end(), [&](const json& c) {
    return c["provider"] == provider && c["external_id"] == external_id;
  });
  if (it == st.catalog.end()) return error(404, "issue_not_found", "The tracker has no such issue.");
  const bool assigned = assign || it->value("assigned_to_me", false);
  st.tasks.push_back({{"id", st.next("task-imported-")},
                      {"provider", provider},
                      {"external_id", external_id},
                      {"external_key", text_or_null(*it, "external_key")},
                      {"title", (*it)["title"]},
                      {"url", text_or_null(*it, "url")},
                      {"assigned", assigned}});
  st.catalog.erase(it);
  return ok({{"task", State::task_ref(st.tasks.back())}, {"assigned", assigned}});
}

Reply DemoTeam::State::standup(State& st, const RecordedRequest&, const json&) {
  const std::string day = today();
  const auto it = st.standups.find(day);
  return ok({{"day", day},
             {"saved", it == st.standups.end() ? json(nullptr) : it->second},
             {"suggestion", st.suggestion}});
}

Reply DemoTeam::State::save_standup(State& st, const RecordedRequest&, const json& body) {
  st.standups[today()] = {{"yesterday", text(body, "yesterday")},
                          {"today", text(body, "today")},
                          {"blockers", text(body, "blockers")}};
  return ok();
}

}  // namespace qm::mock

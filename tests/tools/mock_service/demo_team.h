#pragma once
// A small made-up team that the mock service plays as the real product API and identity
// provider would: sign-in with the data file's credentials, the bootstrap, tasks, stand-ups,
// heartbeats, all kept in memory for the life of the process. For trying the agent by hand
// (scripts/run.sh --demo) and its end-to-end test; nothing here is part of the agent.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "mock_service.h"

namespace qm::mock {

class DemoTeam {
 public:
  // `data` is the team file (tests/tools/demo/team.json); throws std::invalid_argument naming
  // what is missing or malformed.
  explicit DemoTeam(const nlohmann::json& data);
  ~DemoTeam();
  DemoTeam(const DemoTeam&) = delete;
  DemoTeam& operator=(const DemoTeam&) = delete;

  // The identity provider's anonymous key the agent must send.
  std::string anon_key() const;

  // Scripts every endpoint of the product API and the identity provider on `service`.
  void serve(MockService& service);
  // On the control address: GET /demo/state (the team as the service holds it, and what it
  // counted) and POST /demo/teammate (moves a teammate: {user_id, status, away_reason, task}).
  void control(MockService& control);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qm::mock

/*
 * A Cluster for a server running alone: every method does nothing, status_elsewhere never finds a
 * status, and hand_over calls done with a default HandoverOutcome before it returns.
 */
#include "zopiru/server/cluster.h"

namespace zopiru::server {
namespace cluster_detail {

// Nobody else: every account's socket is here or nowhere.
class LoneCluster final : public Cluster {
 public:
  void start(ClusterEvents&) override {}
  void stop() override {}
  void claim(const std::string&, const std::string&) override {}
  void set_status(const std::string&, const std::string&) override {}
  void release(const std::string&) override {}
  std::optional<std::string> status_elsewhere(const std::string&) override { return std::nullopt; }
  void send(const std::vector<std::pair<std::string, std::string>>&) override {}
  void hand_over(Handover, std::function<void(HandoverOutcome)> done) override { done({}); }
  void end_session(const std::string&, const std::string&) override {}
  void sign_out(const std::string&, const std::string&) override {}
};

}  // namespace cluster_detail

Cluster& lone_cluster() {
  // One instance for the whole program, built once on the first call, even when several threads
  // call it together.
  static cluster_detail::LoneCluster cluster;
  return cluster;
}

}  // namespace zopiru::server

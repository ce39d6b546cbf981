// A throwaway PostgreSQL server for tests, benchmarks and trying things locally: a
// fresh cluster (initdb, trust authentication) in a new temporary folder, started with
// pg_ctl on a free port of 127.0.0.1 only (its socket folder inside the temporary
// folder), stopped and removed by the destructor. When the process runs as root the
// server runs as the "postgres" system user (PostgreSQL refuses root), through runuser.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace tsy::server {

class local_postgres {
 public:
  // Starts the server; nullptr with `why_not` filled when it cannot (no PostgreSQL
  // binaries, no unprivileged user, initdb or start failed).
  static std::unique_ptr<local_postgres> start(std::string& why_not);
  ~local_postgres();
  local_postgres(const local_postgres&) = delete;
  local_postgres& operator=(const local_postgres&) = delete;

  // A libpq connection string for the "postgres" database of this server.
  const std::string& connection() const { return connection_; }
  uint16_t port() const { return port_; }

 private:
  local_postgres() = default;
  std::filesystem::path folder_;
  std::filesystem::path bin_;
  std::string run_as_;
  std::string connection_;
  uint16_t port_ = 0;
};

}  // namespace tsy::server

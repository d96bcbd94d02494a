// Test doubles for the library-location tests: a scripted operating-system probe, a service that
// owns a LocationState, and a fresh temporary data directory per test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "core/service_context.hpp"
#include "library/location_state.hpp"
#include "library/os_probe.hpp"
#include "settings/data_dir.hpp"
#include "support/portable.hpp"

namespace zuno::library::testing {

class FakeProbe : public OsProbe {
 public:
  explicit FakeProbe(HostSystem system = HostSystem::other) : system_(system) {}
  HostSystem system() const override { return system_; }
  std::optional<int> drive_type(const std::string& root) override {
    ++drive_type_calls;
    auto it = drive_types.find(root);
    if (it == drive_types.end()) return std::nullopt;
    return it->second;
  }
  NetConnection network_connection(const std::string& drive) override {
    ++connection_calls;
    auto it = connections.find(drive);
    if (it == connections.end()) return NetConnection{2250, ""};  // ERROR_NOT_CONNECTED
    return NetConnection{0, it->second};
  }
  std::optional<std::string> mount_output() override {
    ++mount_calls;
    return mount;
  }

  HostSystem system_;
  std::map<std::string, int> drive_types;          // "C:\\" → GetDriveTypeW answer
  std::map<std::string, std::string> connections;  // "Z:" → "\\\\NAS\\design"
  std::optional<std::string> mount;
  std::atomic<int> drive_type_calls{0};
  std::atomic<int> connection_calls{0};
  std::atomic<int> mount_calls{0};
};

// Installs the probe for the scope of a test.
class ProbeScope {
 public:
  explicit ProbeScope(std::shared_ptr<OsProbe> probe) { set_os_probe_for_tests(std::move(probe)); }
  ~ProbeScope() { set_os_probe_for_tests(nullptr); }
};

class FakeService : public core::ServiceContext, public LocationProvider {
 public:
  explicit FakeService(const ConfiguredPaths& configured) : state_(configured) {}
  LocationState& location_state() override { return state_; }

 private:
  LocationState state_;
};

// Registers a service owning a LocationState for the scope of a test.
class ServiceScope {
 public:
  explicit ServiceScope(const ConfiguredPaths& configured)
      : service_(std::make_shared<FakeService>(configured)) {
    core::set_service_context(service_);
  }
  ~ServiceScope() { core::set_service_context(nullptr); }
  LocationState& state() { return service_->location_state(); }

 private:
  std::shared_ptr<FakeService> service_;
};

inline std::filesystem::path make_temp_dir() {
  return test_support::make_unique_temp_dir("zuno-library");
}

inline void write_file(const std::filesystem::path& path, const std::string& data = "x") {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// A fresh temporary folder with DATA_DIR inside it.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    settings::set_data_dir_for_tests(dir_ / "data");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
};

}  // namespace zuno::library::testing

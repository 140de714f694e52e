// Crash consistency of the update. webmoat-cli runs a foreground update with the fault
// variant of the DLL, which ends the process right after its N-th log line; N walks
// from the first line of FeedUpdater::update to the last line the process writes. After
// every kill a fresh host process must initialise, classify from a complete feed (the
// version installed before or the new one, nothing in between), and update successfully
// to the new version.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <vector>

#include "reliability/child_process.h"
#include "reliability/feed_files.h"
#include "support/feed_servers.h"

namespace webmoat {
namespace {

constexpr DWORD kFaultExitCode = 0xFA;  // the fault point's exit code (src/core/log.cpp)
constexpr DWORD kChildTimeoutMs = 120000;
const std::vector<std::wstring> kProbeKeys = {L"a.example", L"only1.example", L"only2.example", L"only3.example"};
constexpr char kNothingLoaded[] = "nothing loaded";

struct Scenario {
  const char* id;
  const char* name;
  const wchar_t* installed;  // empty: a fresh installation
  const char* offered;
};

// What a host process saw: its init result, the state of its table, its update result
// and the state after it.
struct HostReport {
  int init = -1;
  std::string before;
  int update = -1;
  std::string after;
};

struct Tally {
  int tried = 0;
  int loadable = 0;
  int updated = 0;
  std::map<std::string, int> seen;  // which version the fresh process found
  std::vector<std::string> failures;
};

std::wstring binary_path(const std::wstring& relative) {
  return L"Z:" + test::env_text(L"WEBMOAT_BINARY_DIR") + L"/" + relative;
}

std::size_t count_lines(const std::string& log) {
  std::size_t lines = 0;
  for (std::size_t at = log.find("\r\n"); at != std::string::npos; at = log.find("\r\n", at + 2)) ++lines;
  return lines;
}

// 1-based number of the first line holding `text`, 0 when none does.
std::size_t line_of(const std::string& log, const std::string& text) {
  const std::size_t at = log.find(text);
  return at == std::string::npos ? 0 : count_lines(log.substr(0, at)) + 1;
}

std::string last_line(const std::string& log) {
  std::string text = log;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const std::size_t start = text.rfind('\n');
  text = start == std::string::npos ? text : text.substr(start + 1);
  const std::size_t bar = text.find(" | ");
  return bar == std::string::npos ? text : text.substr(bar + 3, 120);
}

class CrashConsistencyTest : public testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.available()) << "run through run_with_test_server.py --publish";
    for (const char* version : {"1", "2", "3"}) {
      const std::wstring file = server_.folder() + L"\\feeds\\" + std::wstring(version, version + 1) + L".db";
      tables_[version] = test::verdicts_in(test::feed_text_of(file), kProbeKeys);
      ASSERT_NE(tables_[version], "unloadable") << version;
    }
    env_.set(L"WEBMOAT_FAULT_AFTER_LOG_LINE", L"");
  }
  void TearDown() override { server_.offer("3"); }

  // The installed version (or none), the folder and the settings as before an update.
  void reset(const Scenario& scenario) {
    test::forget_feeds(sandbox_);
    ASSERT_TRUE(sandbox_.set_string(L"url", server_.url()));
    const std::wstring installed = scenario.installed;
    if (!installed.empty()) {
      const std::string file = server_.feed_bytes(std::string(installed.begin(), installed.end()));
      // An older version still waits to be deleted, so the kill points cover that step too.
      ASSERT_TRUE(test::install_version(sandbox_, L"0", file));
      ASSERT_TRUE(test::install_version(sandbox_, installed, file));
      ASSERT_TRUE(sandbox_.set_string(L"obsolete", L"0"));
    }
    ASSERT_TRUE(server_.offer(scenario.offered));
    sandbox_.clear_log();
  }

  test::ChildOutcome run_cli_update(long fault_line) {
    env_.set(L"WEBMOAT_DLL", binary_path(L"webmoat_faults.dll"));
    env_.set(L"WEBMOAT_FAULT_AFTER_LOG_LINE", fault_line > 0 ? std::to_wstring(fault_line) : L"");
    const std::wstring cli = binary_path(L"tools/webmoat-cli/webmoat-cli.exe");
    test::ChildOutcome outcome = test::run_child(test::quoted(cli) + L" update", scratch_.path() + L"\\cli.txt",
                                                 kChildTimeoutMs);
    env_.set(L"WEBMOAT_FAULT_AFTER_LOG_LINE", L"");
    return outcome;
  }

  // A fresh process with the normal DLL: init, the probes, an update, the probes again.
  HostReport run_fresh_host() {
    env_.set(L"WEBMOAT_DLL", binary_path(L"webmoat.dll"));
    std::wstring steps = L" init";
    for (const std::wstring& key : kProbeKeys) steps += L" classify " + key;
    steps += L" update";
    for (const std::wstring& key : kProbeKeys) steps += L" classify " + key;
    const test::ChildOutcome outcome =
        test::run_child(test::quoted(test::own_folder() + L"reliability_host.exe") + steps,
                        scratch_.path() + L"\\host.txt", kChildTimeoutMs);
    HostReport report;
    if (!outcome.finished || outcome.exit_code != 0) return report;
    std::istringstream lines(outcome.output);
    std::string word, key;
    std::string* state = &report.before;
    bool not_loaded = false;
    while (lines >> word) {
      int result = 0, verdict = 0;
      if (word == "init") {
        lines >> report.init;
      } else if (word == "update") {
        lines >> report.update;
        state = &report.after;
        not_loaded = false;
      } else if (word == "classify" && lines >> key >> result >> verdict) {
        if (result == WEBMOAT_ERROR_NOT_INITIALIZED) not_loaded = true;
        *state += (state->empty() ? "" : ",") + std::to_string(result == WEBMOAT_OK ? verdict : -result);
        if (not_loaded) *state = kNothingLoaded;
      }
    }
    return report;
  }

  // Which version a probe state belongs to ("1", "2", "3", nothing loaded), or empty.
  std::string version_of(const std::string& state) const {
    if (state == kNothingLoaded) return state;
    for (const auto& [version, table] : tables_) {
      if (table == state) return version;
    }
    return std::string();
  }

  void kill_at(const Scenario& scenario, long line, Tally& tally) {
    reset(scenario);
    const test::ChildOutcome killed = run_cli_update(line);
    const std::string log = sandbox_.log();
    std::ostringstream where;
    where << "line " << line << " (" << last_line(log) << ")";
    ++tally.tried;
    if (!killed.finished || killed.exit_code != kFaultExitCode || count_lines(log) != std::size_t(line)) {
      tally.failures.push_back(where.str() + ": the fault did not fire there, exit code " +
                               std::to_string(killed.exit_code));
      return;
    }
    const HostReport fresh = run_fresh_host();
    const std::string old_version =
        *scenario.installed ? std::string(scenario.installed, scenario.installed + 1) : kNothingLoaded;
    const std::string found = version_of(fresh.before);
    const bool init_ok = fresh.init == WEBMOAT_OK || (found == kNothingLoaded && fresh.init == WEBMOAT_ERROR_STREAM);
    if (init_ok && (found == old_version || found == scenario.offered)) {
      ++tally.loadable;
      ++tally.seen[found == scenario.offered ? "new" : "old"];
    } else {
      tally.failures.push_back(where.str() + ": init " + std::to_string(fresh.init) + ", table " + fresh.before);
    }
    if (fresh.update == WEBMOAT_OK && version_of(fresh.after) == scenario.offered) {
      ++tally.updated;
    } else {
      tally.failures.push_back(where.str() + ": next update " + std::to_string(fresh.update) + ", table " +
                               fresh.after);
    }
  }

  test::SandboxProduct sandbox_;
  test::FeedServer server_;
  test::ScopedEnv env_;
  test::TempFolder scratch_;
  std::map<std::string, std::string> tables_;
};

TEST_P(CrashConsistencyTest, EveryKillPointLeavesALoadableInstall) {
  const Scenario& scenario = GetParam();
  // A run without a fault shows which lines belong to the update.
  reset(scenario);
  const test::ChildOutcome whole = run_cli_update(0);
  ASSERT_TRUE(whole.finished && whole.exit_code == 0) << whole.output;
  const std::string log = sandbox_.log();
  const long first = static_cast<long>(line_of(log, "FeedUpdater::update - updating feed..."));
  const long last = static_cast<long>(count_lines(log));
  ASSERT_GT(first, 0) << log;

  Tally tally;
  for (long line = first; line <= last; ++line) kill_at(scenario, line, tally);

  std::printf("[ figures  ] %s: killed after log line %ld (the update's first) to %ld (the process's last): "
              "%d kill points tried, %d left a loadable install (%s %d, new version %d), "
              "%d next updates succeeded\n",
              scenario.name, first, last, tally.tried, tally.loadable,
              *scenario.installed ? "old version" : "still nothing installed", tally.seen["old"], tally.seen["new"],
              tally.updated);
  std::fflush(stdout);
  for (const std::string& failure : tally.failures) ADD_FAILURE() << failure;
  EXPECT_EQ(tally.loadable, tally.tried);
  EXPECT_EQ(tally.updated, tally.tried);
}

const Scenario kScenarios[] = {
    {"FullDownload", "full download 1 -> 3", L"1", "3"},
    {"Incremental", "incremental 1 -> 2", L"1", "2"},
    {"FirstInstall", "first install -> 1", L"", "1"},
};

std::string scenario_name(const testing::TestParamInfo<Scenario>& info) { return info.param.id; }

INSTANTIATE_TEST_SUITE_P(Updates, CrashConsistencyTest, testing::ValuesIn(kScenarios), scenario_name);

}  // namespace
}  // namespace webmoat

// The service state: the index-job slot and its watchdog, the stop request, the status record of
// every writer, the resume and automatic runs. Runs are injected so that each test controls when
// a job progresses and ends.
#include "service/app_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <sqlite3.h>

#include "core/service_context.hpp"
#include "index/database.hpp"
#include "settings/app_meta.hpp"
#include "settings/runtime_log.hpp"
#include "settings/temp_data_dir.hpp"
#include "imaging/encode.hpp"
#include "support/test_pictures.hpp"

namespace zuno::service {
namespace {

using core::Json;
namespace fs = std::filesystem;

// A run that reports once, then waits until released (or stopped), then answers its result.
class GatedRun {
 public:
  // Records the request and makes the first progress report before counting the run as entered.
  // When wait_entered(n) returns true, n runs have been recorded and their reports made, so a test
  // can read the status without waiting further.
  core::Json operator()(const IndexRunRequest& request) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    // Called with the mutex released, so the gate never calls into the service state while holding
    // its own lock.
    request.on_status(Json{{"running", true}, {"processed", 1}, {"total", 10}, {"message", "进行中"}});
    std::unique_lock lock(mutex_);
    ++entered_;
    cv_.notify_all();
    // The predicate is evaluated again only on a notification or at the 20 s limit, so a stop
    // request alone does not end the wait at once: wake() has to follow it. A run nobody releases
    // answers after 20 s as if it had been released.
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return released_ > 0 || request.should_stop(); });
    // Each release is a token for one run. A token given before a run arrives is kept, and that
    // run passes straight through.
    if (released_ > 0) --released_;
    // Tested before fail_, so a stopped run answers as stopped even when it was also released or
    // told to fail.
    if (request.should_stop())
      return Json{{"running", false}, {"stopped", true}, {"indexed", 1}, {"skipped", 0},
                  {"errors", 0}, {"message", "索引已停止"}};
    // The exception leaves the runner. The caller has to turn it into the failed status and free
    // the slot, which StatusKeysOfEachWriter checks.
    if (fail_) throw core::Error(core::ErrorKind::io, "磁盘坏了");
    return Json{{"running", false}, {"mode", request.mode}, {"indexed", 3}, {"skipped", 2},
                {"errors", 0}, {"message", "完成：3 张"}};
  }
  void release() {
    std::lock_guard lock(mutex_);
    ++released_;
    cv_.notify_all();
  }
  // Makes the waiting runs ask should_stop again without giving a token, so a run that was not
  // asked to stop goes on waiting.
  void wake() { cv_.notify_all(); }
  // entered_ is never lowered, so n counts the runs since the gate was made, across all states of
  // the test that use it. The second run of a test is awaited with n = 2 even though the first has
  // long ended.
  bool wait_entered(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
  }
  // Returns a copy taken under the lock, because a later run may grow the vector while the test is
  // still reading.
  std::vector<IndexRunRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  bool fail_ = false;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int entered_ = 0;
  int released_ = 0;
  std::vector<IndexRunRequest> requests_;
};

// Options with one field set (designated initialisers would have to name every field).
AppStateOptions opts(const std::function<void(AppStateOptions&)>& set) {
  AppStateOptions o;
  set(o);
  return o;
}

// Gives each test a library folder, an index database, a hand-moved clock and states built by
// make(). Every state made is kept in state_ or extra_, so that TearDown can end the jobs of all
// of them, also when a test left early on a failed assertion.
class AppStateTest : public test_support::TempDataDirTest {
 protected:
  void SetUp() override {
    TempDataDirTest::SetUp();
    library_ = root_ / "library";
    fs::create_directories(library_);
    db_ = (root_ / "index.sqlite3").string();
    // Needed this early because some tests write app_meta rows before they make any state.
    index::connect_db(db_);  // creates the tables
  }
  void TearDown() override {
    // Jobs still waiting in the gate end before the gate goes away.
    for (auto& s : all_states()) {
      s->stop_background();
      // The stop request must be in place before gate_.wake() below. A run woken earlier would
      // find nothing changed and wait again.
      s->request_index_stop();
    }
    gate_.wake();
    // The wait is bounded at about 10 s for each state and its result is ignored, so a stuck job
    // delays the teardown but does not block it for good.
    for (auto& s : all_states()) wait_idle(*s);
    core::set_service_context(nullptr);
    state_.reset();
    TempDataDirTest::TearDown();
  }

  // Fills in only what the test left open: without a runner the runs go to gate_, without a clock
  // the time comes from clock_. warm_search_cache is the exception, as it is switched off whatever
  // the test asked for. The first state becomes state_, later ones go to extra_.
  std::shared_ptr<AppState> make(AppStateOptions options = {}) {
    library::ConfiguredPaths paths;
    paths.roots = {{library_.string(), true}};
    // Automatic and resumed runs wait for a chosen cache folder.
    paths.local_cache_root = (root_ / "cache").string();
    paths.local_cache_custom = true;
    // The default runner and clock capture the fixture itself, so a job must not outlive it.
    // TearDown waits for the jobs for this reason.
    if (!options.runner)
      options.runner = [this](const IndexRunRequest& r) { return gate_(r); };
    if (!options.clock) options.clock = [this] { return clock_.load(); };
    options.warm_search_cache = false;
    auto state = make_app_state(paths, db_, std::move(options));
    if (!state_) state_ = state;
    else extra_.push_back(state);
    return state;
  }

  std::vector<std::shared_ptr<AppState>> all_states() {
    auto out = extra_;
    if (state_) out.push_back(state_);
    return out;
  }
  // The log is shared by all states of a test, so the counts include records of earlier runs and
  // of other states.
  static std::vector<Json> events(const std::string& name) {
    std::vector<Json> out;
    const Json log = settings::read_runtime_logs(200);
    for (const auto& e : log["entries"])
      if (e.value("event", "") == name) out.push_back(e);
    return out;
  }
  // Returns the names in the object's own order. The tests compare them with lists that are not
  // alphabetical, so they fix the order in which each writer sets its fields as well as the set of
  // fields.
  static std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
  }
  // Waits until the slot is free again (the job's thread ended).
  static bool wait_idle(AppState& state) {
    // 1000 rounds of 10 ms, so about 10 s before it gives up and answers false.
    for (int i = 0; i < 1000; ++i) {
      if (!state.index_active()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // For conditions other than a free slot, with the same limit of about 10 s.
  static bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  fs::path library_;
  std::string db_;
  // Seconds, standing still unless a test moves them, which makes time differences exact. Atomic
  // because jobs on other threads can read the clock while the test changes it.
  std::atomic<double> clock_{1'000'000.0};
  // Declared before the states, so it is destroyed after them: their runners call into it.
  GatedRun gate_;
  std::shared_ptr<AppState> state_;
  std::vector<std::shared_ptr<AppState>> extra_;
};

TEST_F(AppStateTest, ConstructionStatusAndStartMessages) {
  auto state = make(opts([](auto& o) { o.auto_interval_sec = 600; }));
  EXPECT_EQ(state->get_status(),
            Json::parse(R"({"running":false,"mode":"idle","source":"system","auto_interval_sec":600,
                            "processed":0,"total":0,"message":"空闲"})"));
  EXPECT_EQ(index_start_message("new", "auto"), "自动索引：正在检查新增/修改图片");
  EXPECT_EQ(index_start_message("full", "auto"), "自动索引：正在更新索引");
  // A resumed run is worded as a manual one. Of the sources tried here, only "auto" gives the
  // automatic prefix.
  EXPECT_EQ(index_start_message("new", "resume"), "手动索引：正在检查新增/修改图片");
  EXPECT_EQ(index_start_message("full", "manual"), "手动索引：正在更新索引");
}

// Which thread wins is left open, so the test counts the successes. The gate keeps the winner's
// job running. Without it the first job could end before the second start, and both would be
// accepted.
TEST_F(AppStateTest, TwoConcurrentStartsGiveOneJobAndOneBusy) {
  auto state = make();
  std::atomic<int> started{0};
  std::thread a([&] { started += start_index_job(*state, "full", "manual") ? 1 : 0; });
  std::thread b([&] { started += start_index_job(*state, "full", "manual") ? 1 : 0; });
  a.join();
  b.join();
  EXPECT_EQ(started.load(), 1);
  ASSERT_TRUE(gate_.wait_entered(1));
  // The refused start leaves one record, carrying the mode and source it asked for.
  auto busy = events("index_busy");
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(busy[0]["level"], "notice");
  EXPECT_EQ(busy[0]["message"], "已有索引任务正在运行");
  EXPECT_EQ(busy[0]["mode"], "full");
  EXPECT_EQ(busy[0]["source"], "manual");
  gate_.release();
  ASSERT_TRUE(wait_idle(*state));
  EXPECT_EQ(gate_.requests().size(), 1u);
}

TEST_F(AppStateTest, StatusKeysOfEachWriter) {
  auto state = make(opts([](auto& o) { o.auto_interval_sec = 600; }));
  ASSERT_TRUE(start_index_job(*state, "full", "manual"));
  // Job accepted, then replaced by the run's first progress report.
  ASSERT_TRUE(gate_.wait_entered(1));
  Json progress = state->status_snapshot();
  EXPECT_EQ(keys(progress), (std::vector<std::string>{"running", "processed", "total", "message",
                                                       "mode", "started_at", "elapsed_sec",
                                                       "source", "auto_interval_sec", "root",
                                                       "roots"}));
  EXPECT_EQ(progress["roots"], Json::array({library_.string()}));
  EXPECT_EQ(progress["root"], library_.string());
  // Moved while the run is held in the gate, so the start is stamped 1,000,000 and the end
  // 1,000,005. The difference of 5.0 is checked below.
  clock_ = clock_ + 5.0;
  gate_.release();
  ASSERT_TRUE(wait_idle(*state));
  Json finished = state->status_snapshot();
  EXPECT_EQ(keys(finished),
            (std::vector<std::string>{"running", "mode", "indexed", "skipped", "errors", "message",
                                      "source", "auto_interval_sec", "root", "roots", "started_at",
                                      "finished_at"}));
  EXPECT_DOUBLE_EQ(finished["finished_at"].get<double>() - finished["started_at"].get<double>(), 5.0);
  auto done = events("index_finished");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["message"], "完成：3 张");
  EXPECT_EQ(done[0]["indexed"], 3);
  // The two fallbacks tell the cases apart: an ended run leaves the key present with an empty
  // value, while a missing key would read as "?" and fail.
  EXPECT_EQ(settings::read_app_meta(db_, "index_in_progress").value_or("?"), "");

  // A failing run.
  gate_.fail_ = true;
  // The same state takes a new job after a finished one. The gate's count goes on, hence
  // wait_entered(2).
  ASSERT_TRUE(start_index_job(*state, "new", "auto"));
  ASSERT_TRUE(gate_.wait_entered(2));
  gate_.release();
  ASSERT_TRUE(wait_idle(*state));
  Json failed = state->status_snapshot();
  EXPECT_EQ(keys(failed), (std::vector<std::string>{"running", "mode", "source",
                                                     "auto_interval_sec", "root", "roots",
                                                     "started_at", "finished_at", "elapsed_sec",
                                                     "message", "error"}));
  EXPECT_EQ(failed["message"], "索引失败：磁盘坏了");
  EXPECT_EQ(failed["error"], "磁盘坏了");
  auto record = events("index_failed");
  ASSERT_EQ(record.size(), 1u);
  // The bare class name of the core::Error thrown by the gate, without its namespace.
  EXPECT_EQ(record[0]["error_type"], "Error");
  EXPECT_EQ(settings::read_app_meta(db_, "index_in_progress").value_or("?"), "");
  EXPECT_FALSE(gate_.requests()[1].fill_missing);  // new-only, but not a manual start

  // Roots unavailable.
  fs::remove_all(library_);
  // Refused before any job exists: the call answers false, and the status it wrote can be read at
  // once, with no thread to wait for. The missing root is counted as one error.
  EXPECT_FALSE(start_index_job(*state, "full", "manual"));
  Json unavailable = state->status_snapshot();
  EXPECT_EQ(keys(unavailable),
            (std::vector<std::string>{"running", "mode", "source", "auto_interval_sec",
                                      "processed", "total", "indexed", "skipped", "errors", "root",
                                      "roots", "roots_config", "missing_roots", "message",
                                      "error"}));
  EXPECT_EQ(unavailable["errors"], 1);
  EXPECT_EQ(unavailable["missing_roots"], Json::array({library_.string()}));
  EXPECT_EQ(unavailable["message"], unavailable["error"]);
  EXPECT_EQ(events("roots_unavailable").size(), 1u);
}

TEST_F(AppStateTest, JobAcceptedStatus) {
  // A run that blocks before its first report leaves the accepted status in place.
  std::promise<void> go;
  // A shared future, because the runner is stored in a std::function and must be copyable, which a
  // plain std::future is not.
  auto gate = go.get_future().share();
  auto state = make(opts([gate](auto& o) {
    o.auto_interval_sec = 0;
    o.runner = [gate](const IndexRunRequest&) {
      gate.wait();
      return Json{{"running", false}, {"message", "ok"}};
    };
  }));
  ASSERT_TRUE(start_index_job(*state, "new", "manual"));
  // Read without waiting: start_index_job writes the accepted status before it returns, and the
  // blocked runner cannot replace it.
  Json accepted = state->status_snapshot();
  // The only one of the status records checked in these tests that carries thumbnailed and
  // preview_cache_mode.
  EXPECT_EQ(keys(accepted),
            (std::vector<std::string>{"running", "mode", "source", "auto_interval_sec",
                                      "processed", "total", "indexed", "skipped", "thumbnailed",
                                      "preview_cache_mode", "errors", "root", "roots",
                                      "started_at", "elapsed_sec", "message"}));
  EXPECT_EQ(accepted["message"], "手动索引：正在检查新增/修改图片");
  EXPECT_EQ(accepted["preview_cache_mode"], "bulk");
  go.set_value();
  ASSERT_TRUE(wait_idle(*state));
}

// The first run reports progress at 1,000,000 and then hangs in the gate. At 7199 s a start is
// still refused. At 7201 s, past the limit of 7200 s, the next start takes the slot over while the
// old worker is still alive.
TEST_F(AppStateTest, WatchdogTakeOverIgnoresTheOldWorker) {
  auto state = make(opts([](auto& o) { o.watchdog_sec = 7200; }));
  ASSERT_TRUE(start_index_job(*state, "full", "manual"));
  ASSERT_TRUE(gate_.wait_entered(1));
  const long long first = state->index_generation();
  // Within the limit the slot stays busy.
  clock_ = clock_ + 7199.0;
  EXPECT_FALSE(start_index_job(*state, "full", "manual"));
  clock_ = clock_ + 2.0;  // 7201 s without progress
  ASSERT_TRUE(start_index_job(*state, "new", "manual"));
  ASSERT_TRUE(gate_.wait_entered(2));
  // Exactly one higher, so the start refused at 7199 s did not advance the generation.
  EXPECT_EQ(state->index_generation(), first + 1);
  auto reset = events("index_watchdog_reset");
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(reset[0]["level"], "warning");
  EXPECT_EQ(reset[0]["message"],
            "上一个索引任务长时间无进展,判定卡死(多半网络盘掉线),已接管并启动新任务");

  // The old worker sees its generation superseded (its stop predicate) and ends: no status, no
  // log, no freed slot.
  Json before = state->status_snapshot();
  // Both workers are woken. The old one finds that it should stop and leaves, while the new one
  // has neither a stop nor a token and stays.
  gate_.wake();
  // A fixed pause, since the test checks that nothing happens and has no event to wait for. It
  // also lets the old worker leave before the release below. The token belongs to no particular
  // run, so the old worker could otherwise use it up and leave the new one waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(state->index_active());
  EXPECT_EQ(state->status_snapshot(), before);
  EXPECT_TRUE(events("index_stopped").empty());
  EXPECT_EQ(before["mode"], "new");

  gate_.release();
  ASSERT_TRUE(wait_idle(*state));
  // One record for two workers: only the run that owned the slot reported its end.
  EXPECT_EQ(events("index_finished").size(), 1u);
  EXPECT_EQ(state->status_snapshot()["mode"], "new");
}

TEST_F(AppStateTest, StopDuringARun) {
  auto state = make();
  ASSERT_TRUE(start_index_job(*state, "full", "manual"));
  ASSERT_TRUE(gate_.wait_entered(1));
  // While a run is active the flag holds its mode. A process that dies now leaves it behind, and
  // the resume tests start from that state.
  EXPECT_EQ(settings::read_app_meta(db_, "index_in_progress").value_or(""), "full");
  state->request_index_stop();
  // Comes after the stop request, so that the woken run finds it set.
  gate_.wake();
  ASSERT_TRUE(wait_idle(*state));
  Json status = state->status_snapshot();
  EXPECT_EQ(status["stopped"], true);
  EXPECT_EQ(status["running"], false);
  auto stopped = events("index_stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["message"], "索引已停止");
  EXPECT_EQ(settings::read_app_meta(db_, "index_in_progress").value_or("?"), "");
  // The request stays set until the next start clears it.
  EXPECT_TRUE(state->index_stop_requested());
  ASSERT_TRUE(start_index_job(*state, "full", "manual"));
  EXPECT_FALSE(state->index_stop_requested());
  ASSERT_TRUE(gate_.wait_entered(2));
  gate_.release();
  ASSERT_TRUE(wait_idle(*state));
}

TEST_F(AppStateTest, SetFlagAtStartResumesAsNewRun) {
  // Written before the state is made, as a process that died during a full run would have left it.
  settings::set_index_progress_flag(db_, "full");
  auto state = make(opts([](auto& o) { o.resume_delay_sec = 0.0; }));
  maybe_resume_interrupted_index(state);
  ASSERT_TRUE(gate_.wait_entered(1));
  auto requests = gate_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The interrupted run was a full one, yet the resumed one is new-only. The earlier mode survives
  // only as prev_mode in the log record.
  EXPECT_EQ(requests[0].mode, "new");
  EXPECT_FALSE(requests[0].fill_missing);
  EXPECT_EQ(state->status_snapshot()["source"], "resume");
  auto resume = events("index_resume");
  ASSERT_EQ(resume.size(), 1u);
  EXPECT_EQ(resume[0]["prev_mode"], "full");
  EXPECT_EQ(resume[0]["message"], "上次索引被中断(断电/强退),开机自动续扫");
  auto started = events("index_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["source"], "resume");
  gate_.release();
  ASSERT_TRUE(wait_idle(*state));
}

TEST_F(AppStateTest, ResumeAcceptedMessageAndNoFlagNoResume) {
  std::promise<void> go;
  auto gate = go.get_future().share();
  settings::set_index_progress_flag(db_, "new");
  auto state = make(opts([gate](auto& o) {
    o.resume_delay_sec = 0.0;
    // Blocks without reporting, so the accepted status stays in place long enough to be polled.
    o.runner = [gate](const IndexRunRequest&) {
      gate.wait();
      return Json{{"message", "ok"}};
    };
  }));
  maybe_resume_interrupted_index(state);
  // The slot is taken before the status is written: wait for the status itself.
  EXPECT_TRUE(wait_for([&] {
    return state->status_snapshot().value("message", "") == "手动索引：正在检查新增/修改图片";
  }));
  EXPECT_TRUE(state->index_active());
  go.set_value();
  ASSERT_TRUE(wait_idle(*state));

  // The flag was cleared by the completed run, and without it a start schedules nothing: the
  // check is made before any thread is started.
  EXPECT_EQ(settings::read_app_meta(db_, "index_in_progress").value_or("?"), "");
  // A second state on the same database, standing for the next start of the service.
  auto again = make(opts([](auto& o) { o.resume_delay_sec = 0.0; }));
  maybe_resume_interrupted_index(again);
  EXPECT_FALSE(again->index_active());
  // Still the single record of the first state, because the log is shared.
  EXPECT_EQ(events("index_resume").size(), 1u);
}

TEST_F(AppStateTest, AutomaticRuns) {
  auto off = make(opts([](auto& o) { o.auto_interval_sec = 0; }));
  // An interval of 0 means no automatic runs, so no indexer thread is left running.
  start_auto_indexer(off, off->auto_interval_sec());
  EXPECT_FALSE(off->auto_indexer_running());

  // Interval 1 s: the first cycle comes one interval after the start, as a new-only auto run.
  auto on = make(opts([](auto& o) { o.auto_interval_sec = 1; }));
  start_auto_indexer(on, 1);
  EXPECT_TRUE(on->auto_indexer_running());
  EXPECT_FALSE(on->index_active());
  // clock_ stands still here and the cycle comes all the same: the interval passes in real time,
  // and the wait covers about one second of it.
  ASSERT_TRUE(gate_.wait_entered(1));
  EXPECT_EQ(gate_.requests()[0].mode, "new");
  EXPECT_FALSE(gate_.requests()[0].fill_missing);
  EXPECT_EQ(on->status_snapshot()["source"], "auto");
  gate_.release();
  ASSERT_TRUE(wait_idle(*on));
  on->stop_background();
  // Polled, because the indexer thread may end a little after stop_background returns.
  EXPECT_TRUE(wait_for([&] { return !on->auto_indexer_running(); }));
}

// The automatic runs are new-only, except one full run whenever the last full run is at least
// auto_full_index_hours old (the count starts at the first automatic run).
TEST_F(AppStateTest, AutomaticRunsIncludeAFullRunAtItsInterval) {
  auto state = make(opts([](auto& o) {
    o.auto_interval_sec = 1;
    o.auto_full_index_hours = 2;
  }));
  start_auto_indexer(state, 1);
  ASSERT_TRUE(gate_.wait_entered(1));
  EXPECT_EQ(gate_.requests()[0].mode, "new");
  // With no earlier full run on record, the first automatic run stores the current time,
  // 1,000,000, as the start of the count and stays new-only. The value is already there when the
  // runner is entered.
  EXPECT_EQ(settings::read_app_meta(db_, LAST_FULL_INDEX_KEY), std::to_string(static_cast<long long>(clock_.load())));
  gate_.release();
  ASSERT_TRUE(wait_idle(*state));

  // Exactly the two hours, 7200 s, so this also covers the limit itself: an age equal to the
  // interval is due. The indexer keeps cycling every real second and finds the full run due at its
  // next cycle.
  clock_ = clock_.load() + 2 * 3600;
  ASSERT_TRUE(gate_.wait_entered(2));
  EXPECT_EQ(gate_.requests()[1].mode, "full");
  EXPECT_EQ(state->status_snapshot()["mode"], "full");
  EXPECT_EQ(state->status_snapshot()["source"], "auto");
  gate_.release();
  ASSERT_TRUE(wait_idle(*state));
  EXPECT_EQ(state->get_status()["mode"], "full");
  // The full run moved the stored time on to 1,007,200, which is why the third run is new-only
  // again.
  EXPECT_EQ(settings::read_app_meta(db_, LAST_FULL_INDEX_KEY), std::to_string(static_cast<long long>(clock_.load())));

  // Just run: the next ones are new-only again.
  ASSERT_TRUE(gate_.wait_entered(3));
  EXPECT_EQ(gate_.requests()[2].mode, "new");
  gate_.release();
  ASSERT_TRUE(wait_idle(*state));
  state->stop_background();
  EXPECT_TRUE(wait_for([&] { return !state->auto_indexer_running(); }));
}

TEST_F(AppStateTest, NoFullAutomaticRunWhenItsIntervalIsZero) {
  auto state = make(opts([](auto& o) { o.auto_full_index_hours = 0; }));
  index::Db db = index::connect_db(db_);
  // A last full run at time 0 is 1,000,000 s old by clock_, about 277 hours. That is overdue for
  // an interval of 24 hours, but an interval of 0 switches full runs off however old the last one
  // is.
  settings::write_app_meta(db.handle(), LAST_FULL_INDEX_KEY, 0LL);
  // db stays open until the end of the test, so the write is committed by hand. Other connections
  // do not see uncommitted rows.
  db.commit();
  EXPECT_EQ(auto_run_mode(*state), "new");
  auto daily = make(opts([](auto& o) { o.auto_full_index_hours = 24; }));
  EXPECT_EQ(auto_run_mode(*daily), "full");
}

// Reads the hash over a separate read-only connection, so it sees only what the run committed.
// Answers an empty string when the database cannot be opened or has no row for the path.
std::string stored_phash(const std::string& db_path, const std::string& path) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT phash FROM images WHERE path = ?", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    // Copied into out before the statement is finalized, because the text pointer is valid only
    // until then.
    if (sqlite3_step(stmt) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
  }
  // Also needed after a failed open, since SQLite normally hands out a handle in that case too.
  sqlite3_close(db);
  return out;
}

// A picture overwritten in place (same name, its folder's time unchanged) is skipped by the
// new-only runs and found by the next full automatic run.
TEST_F(AppStateTest, AnEditInPlaceIsFoundByTheNextFullAutomaticRun) {
  std::mutex lock;
  std::vector<std::string> modes;
  auto state = make(opts([&](auto& o) {
    o.auto_interval_sec = 1;
    o.auto_full_index_hours = 24;
    // Runs the real indexing functions instead of the gate, because the test is about what each
    // kind of run finds on disk.
    o.runner = [&](const IndexRunRequest& r) {
      core::Json result = r.mode == "new"
                              ? index::index_new_images(r.roots, r.db_path, r.on_status, r.should_stop, false)
                              : index::index_library(r.roots, r.db_path, r.on_status, r.should_stop);
      std::lock_guard guard(lock);
      // Added after the indexing has returned, so runs() == n means that n runs have done their
      // work. wait_idle then covers the state's own closing steps.
      modes.push_back(r.mode);
      return result;
    };
  }));
  auto runs = [&] {
    std::lock_guard guard(lock);
    return modes.size();
  };
  const fs::path picture = library_ / "edited.png";
  auto write_picture = [&](int seed) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a run can read it. Another seed gives another picture under the same name.
    std::ofstream(picture, std::ios::binary) << imaging::encode_png(zuno::testing::asymmetric_picture(96, 64, seed));
  };
  write_picture(1);
  ASSERT_TRUE(start_index_job(*state, "full", "manual"));
  ASSERT_TRUE(wait_for([&] { return runs() == 1; }));
  ASSERT_TRUE(wait_idle(*state));
  const std::string before = stored_phash(db_, picture.string());
  ASSERT_FALSE(before.empty());

  // Overwritten in place, the folder's time put back as it was.
  const auto folder_time = std::filesystem::last_write_time(library_);
  write_picture(6);
  std::filesystem::last_write_time(library_, folder_time);

  start_auto_indexer(state, 1);
  ASSERT_TRUE(wait_for([&] { return runs() == 2; }));
  ASSERT_TRUE(wait_idle(*state));
  EXPECT_EQ(modes[1], "new");
  EXPECT_EQ(stored_phash(db_, picture.string()), before);  // the new-only run does not see it

  // Every full run so far was stamped at 1,000,000, so adding 86,400 s makes the 24-hour interval
  // due at the next cycle.
  clock_ = clock_.load() + 24 * 3600;
  ASSERT_TRUE(wait_for([&] { return runs() == 3; }));
  ASSERT_TRUE(wait_idle(*state));
  EXPECT_EQ(modes[2], "full");
  EXPECT_NE(stored_phash(db_, picture.string()), before);
  state->stop_background();
}

TEST_F(AppStateTest, AutomaticCyclesWithTheSwitchOffLogNothing) {
  auto state = make(opts([](auto& o) { o.auto_interval_sec = 1; }));
  state->set_auto_index_enabled(false);
  start_auto_indexer(state, 1);
  // Long enough for two cycles of one second. The pause is fixed because the test checks that
  // nothing happens.
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  EXPECT_TRUE(gate_.requests().empty());
  EXPECT_TRUE(settings::read_runtime_logs(200)["entries"].empty());
}

TEST_F(AppStateTest, ManualNewRunFillsMissingThumbnails) {
  auto state = make();
  ASSERT_TRUE(start_index_job(*state, "new", "manual"));
  ASSERT_TRUE(gate_.wait_entered(1));
  // Set only for a manual new-only start. The automatic and resumed new-only runs in the tests
  // above have it false.
  EXPECT_TRUE(gate_.requests()[0].fill_missing);
  EXPECT_EQ(gate_.requests()[0].db_path, db_);
  gate_.release();
  ASSERT_TRUE(wait_idle(*state));
}

TEST_F(AppStateTest, GetStatusCarriesPersistedCacheCounts) {
  auto state = make();
  EXPECT_FALSE(state->get_status().contains("cache_counts"));
  {
    // The inner block closes this connection before the status is read.
    auto db = index::connect_db(db_);
    settings::write_app_meta(db.handle(), "cache_thumbs", 12);
    settings::write_app_meta(db.handle(), "cache_previews", 4);
  }
  EXPECT_EQ(state->get_status()["cache_counts"],
            Json::parse(R"({"root":"","exists":true,"slow":false,"thumbs":12,"previews":4})"));
  {
    auto db = index::connect_db(db_);
    db.exec("DELETE FROM app_meta WHERE key='cache_previews'");
  }
  // A missing preview count reads as 0 and the thumbnail count is still reported.
  EXPECT_EQ(state->get_persisted_cache_counts().value()["previews"], 0);
  {
    auto db = index::connect_db(db_);
    settings::write_app_meta(db.handle(), "cache_thumbs", "many");
  }
  // An unreadable thumbnail count discards the whole record instead of counting as 0.
  EXPECT_FALSE(state->get_persisted_cache_counts().has_value());
}

TEST_F(AppStateTest, SetRootsReplacesRootsAndSetStatusMerges) {
  auto state = make();
  fs::create_directories(root_ / "other");
  // The first root is disabled, so get_root answers the second one: the first enabled root, not
  // the first in the list.
  state->set_roots({{library_.string(), false}, {(root_ / "other").string(), true}});
  EXPECT_EQ(state->get_root(), (root_ / "other").string());
  EXPECT_EQ(state->get_enabled_roots().size(), 1u);
  Json merged = state->set_status(Json{{"message", "索引为空，请点击更新索引"}});
  // Not among the fields passed in, so its value shows that set_status keeps the fields it was not
  // given.
  EXPECT_EQ(merged["mode"], "idle");
  EXPECT_EQ(merged["message"], "索引为空，请点击更新索引");
}

}  // namespace
}  // namespace zuno::service

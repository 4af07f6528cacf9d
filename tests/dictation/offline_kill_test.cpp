// Reliability of the offline queue under crashes: a child process saves and sends clips and is
// killed (SIGKILL) at a random moment, 200 times over one folder. After every round each clip in
// the folder must still be readable and no clip's words may have been handed over twice.
//
// The child is this test program run again with a filter and an environment variable. It keeps a
// journal, one line per write, which a kill cannot tear: "S n" a clip was saved, "W n" the service
// answered its words, "D n" its words were handed over (n is the clip's number, carried in its
// samples).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "account/dictation_history.hpp"
#include "base/clock.hpp"
#include "base/files.hpp"
#include "dictation/offline.hpp"
#include "offline_support.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

using namespace vexo;
using namespace vexo::testing;
namespace fs = std::filesystem;

namespace {

constexpr const char* child_folder_env = "VEXO_OFFLINE_KILL_FOLDER";
constexpr const char* child_first_env = "VEXO_OFFLINE_KILL_FIRST";
// The child tells on this descriptor that its start-up is over and the saving begins.
constexpr int ready_fd = 3;
constexpr int clips_per_batch = 2;
constexpr int batches_per_child = 2;

PendingStore store_in(const fs::path& folder) { return {folder / "pending-dictations", key_of(3)}; }

std::int16_t marker_of(const std::vector<std::uint8_t>& wav) {
    return wav.size() >= 46 ? static_cast<std::int16_t>(wav[44] | (wav[45] << 8)) : -1;
}

class Journal {
public:
    explicit Journal(const fs::path& path) : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)) {}
    ~Journal() { ::close(fd_); }
    // One write per line, so a kill leaves whole lines only.
    void note(char what, long number) const {
        std::string line = std::string(1, what) + " " + std::to_string(number) + "\n";
        (void)!::write(fd_, line.data(), line.size());
    }

private:
    int fd_;
};

Task<UploadOutcome> journaled_upload(const Journal* journal, std::vector<std::uint8_t> wav) {
    const auto n = marker_of(wav);
    // Every fifth clip meets a lasting refusal, so the rewrite of its record is killed too.
    if (n % 5 == 0) co_return NoticeKind(NoticeKind::SignedOut);
    journal->note('W', n);
    co_return words("clip " + std::to_string(n));
}

}  // namespace

// The child's body; skipped in an ordinary run.
TEST(OfflineKillChild, SavesAndSends) {
    const char* folder_text = std::getenv(child_folder_env);
    const char* first_text = std::getenv(child_first_env);
    if (!folder_text || !first_text) GTEST_SKIP() << "runs only as the child of the kill test";
    const fs::path folder = folder_text;
    const int first = std::atoi(first_text);
    const PendingStore store = store_in(folder);
    Journal journal(folder / "journal");

    // Joined to no pipeline: the sent words go into no history.
    QueuePorts p;
    p.upload = [&journal](std::vector<std::uint8_t> wav, std::string, std::string, std::uint64_t) {
        return journaled_upload(&journal, std::move(wav));
    };
    p.store = [&store] { return std::optional<PendingStore>(store); };
    p.copy = [&journal](std::string_view text) -> Result<void> {
        journal.note('D', std::atol(std::string(text.substr(text.find(' ') + 1)).c_str()));
        return {};
    };
    const auto queue = OfflineQueue::create(std::move(p));

    Runtime runtime{2, 1};
    (void)!::write(ready_fd, "R", 1);
    ::close(ready_fd);
    int n = first;
    for (int batch = 0; batch < batches_per_child; ++batch) {
        for (int i = 0; i < clips_per_batch; ++i, ++n) {
            if (save_clip(store, clip_audio(static_cast<std::int16_t>(n)), 100, std::nullopt, now_ms()))
                journal.note('S', n);
        }
        runtime.block_on(queue->deliver_saved_clips(false));
    }
}

namespace {

// What the journal and the folder say about every clip that ever became visible.
struct Census {
    std::set<long> saved, delivered, left, cut, lost;
    std::vector<std::string> faults;  // unreadable records, double deliveries
};

Census take_census(const fs::path& folder) {
    Census census;
    std::map<long, int> delivered_times;
    std::set<long> answered;
    if (auto text = read_whole(folder / "journal")) {
        std::istringstream lines(*text);
        char what;
        long n;
        while (lines >> what >> n) {
            census.saved.insert(n);
            if (what == 'D') ++delivered_times[n];
            if (what == 'W') answered.insert(n);
        }
    }
    const PendingStore store = store_in(folder);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(store.folder, ec)) {
        if (entry.path().extension() != ".json") continue;
        auto text = read_whole(entry.path());
        auto record = text ? parse_pending(*text) : std::nullopt;
        auto sealed = record ? read_whole(store.folder / (record->id + ".bin")) : Result<std::string>(fail("no record"));
        auto wav = sealed ? open_sealed(store.key, std::span(reinterpret_cast<const std::uint8_t*>(sealed->data()),
                                                             sealed->size()))
                          : std::nullopt;
        if (!wav) {
            census.faults.push_back("unreadable clip in the folder: " + entry.path().filename().string());
            continue;
        }
        census.left.insert(marker_of(*wav));
        census.saved.insert(marker_of(*wav));
    }
    for (auto [n, times] : delivered_times) {
        census.delivered.insert(n);
        if (times > 1) census.faults.push_back("clip " + std::to_string(n) + " delivered " + std::to_string(times) + " times");
        if (census.left.count(n)) census.faults.push_back("clip " + std::to_string(n) + " delivered and still kept");
    }
    for (long n : census.saved) {
        if (census.delivered.count(n) || census.left.count(n)) continue;
        // The service answered and the record was gone, but the kill came before the hand-over:
        // the words are dropped rather than ever typed twice.
        (answered.count(n) ? census.cut : census.lost).insert(n);
    }
    return census;
}

struct ChildRun {
    bool killed = false;
    std::chrono::microseconds working{0};  // from its ready signal to its end
};

// Runs the child; with a delay, kills it that long after it began saving.
ChildRun run_child(const fs::path& folder, int first, std::optional<std::chrono::microseconds> kill_after) {
    std::vector<std::string> env_text;
    // The child runs the one test its arguments name: the parent's GoogleTest settings (a shard of
    // a sharded run above all, which would hold no child test) stay out of its environment.
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("GTEST_")) env_text.emplace_back(*e);
    env_text.push_back(std::string(child_folder_env) + "=" + folder.string());
    env_text.push_back(std::string(child_first_env) + "=" + std::to_string(first));
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=OfflineKillChild.SavesAndSends";
    std::string quiet = "--gtest_brief=1";
    char* argv[] = {self.data(), filter.data(), quiet.data(), nullptr};

    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe";
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], ready_fd);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    EXPECT_EQ(spawned, 0);
    if (spawned != 0) {
        ::close(ready[0]);
        return {};
    }
    char signal = 0;
    const bool began = ::read(ready[0], &signal, 1) == 1;
    ::close(ready[0]);
    const auto began_at = std::chrono::steady_clock::now();
    if (kill_after && began) {
        // The random moment of the crash; the sleep is the point of the test, nothing waits on it.
        std::this_thread::sleep_for(*kill_after);
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ChildRun run;
    run.working = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began_at);
    run.killed = WIFSIGNALED(status);
    if (!run.killed) {
        EXPECT_TRUE(began && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed on its own";
    }
    return run;
}

}  // namespace

TEST(OfflineKill, EveryClipIsSentOrStillReadableAndNoneTwice) {
    constexpr int rounds = 200;
    constexpr int per_child = clips_per_batch * batches_per_child;
    // Memory-backed when there is such a folder: the crash is the process's, not the disk's, and
    // without waits on the disk the rounds stay quick.
    std::optional<testsupport::ScopedEnv> tmp;
    if (fs::is_directory("/dev/shm")) tmp.emplace("TMPDIR", "/dev/shm");
    testsupport::TempDir temp;
    std::mt19937 random{std::random_device{}()};

    // A child left alone gives the span of its work, in which the kills land; the span follows the
    // longest child that finished, as the folder fills with set-aside clips.
    auto span = run_child(temp.path(), 1, std::nullopt).working;

    int killed = 0;
    for (int round = 1; round <= rounds; ++round) {
        std::uniform_int_distribution<std::int64_t> moment(0, span.count());
        auto run = run_child(temp.path(), 1 + round * per_child, std::chrono::microseconds(moment(random)));
        killed += run.killed;
        if (!run.killed) span = std::max(span, run.working);
        auto census = take_census(temp.path());
        ASSERT_TRUE(census.faults.empty()) << "round " << round << ": " << census.faults.front();
        ASSERT_TRUE(census.lost.empty()) << "round " << round << ": clip " << *census.lost.begin() << " vanished";
    }
    // A last child that is not killed sends what the rounds left (set-aside clips stay).
    run_child(temp.path(), 1 + (rounds + 1) * per_child, std::nullopt);
    auto census = take_census(temp.path());
    EXPECT_TRUE(census.faults.empty()) << (census.faults.empty() ? "" : census.faults.front());
    EXPECT_TRUE(census.lost.empty());
    for (long n : census.left) EXPECT_EQ(n % 5, 0) << "clip " << n << " should have been sent by the last child";

    std::printf("offline queue kill test: rounds run %d (killed %d), clips saved %zu, delivered %zu, left %zu, "
                "cut between the answer and the hand-over %zu, lost %zu\n",
                rounds, killed, census.saved.size(), census.delivered.size(), census.left.size(), census.cut.size(),
                census.lost.size());
}

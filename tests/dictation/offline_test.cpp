// The offline queue: the saved clips on disk, the way a kept clip's words go, what each upload
// answer does to a sending run, the online switch and the connection watcher on a fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <atomic>
#include <deque>
#include <future>
#include <mutex>

#include "account/dictation_history.hpp"
#include "base/files.hpp"
#include "desk_fixture.hpp"
#include "dictation/dictation.hpp"
#include "dictation/offline.hpp"
#include "offline_support.hpp"
#include "shared/follow_ups.hpp"
#include "support/process_scope.hpp"
#include "support/temp_dir.hpp"

using namespace vexo;
using namespace vexo::testing;
namespace fs = std::filesystem;

namespace vexo {
// Lets gtest print a Flushed through flushed_text when an EXPECT_EQ on it fails. It sits in
// namespace vexo so that argument-dependent lookup finds it for the vexo type.
void PrintTo(const Flushed& flushed, std::ostream* out) { *out << flushed_text(flushed); }
}  // namespace vexo

namespace {

// Builds a Flushed from its counts in the order typed, copied and kept, then whether the run ended
// out of reach, then the refusal that marked the run. It keeps the outcome table's rows short.
Flushed ran(std::uint64_t typed, std::uint64_t copied, std::uint64_t kept, bool offline,
            std::optional<NoticeKind> refused = std::nullopt) {
    return Flushed{typed, copied, kept, offline, std::move(refused)};
}

// The folder and its files, without the sender.
class SavedClips : public ::testing::Test {
protected:
    // Declared before store, because store's folder is built from this scratch path.
    testsupport::TempDir temp;
    // The sealing key is filled with the byte 7. The damaged-audio test shows that a clip sealed
    // under another key does not open.
    PendingStore store{temp.path() / "pending-dictations", key_of(7)};

    // Saves a 1500 ms clip whose samples are marked 1, at the given time. A failed save is a test
    // failure, and an empty Pending is returned so the caller can go on.
    Pending save(std::uint64_t at_ms, std::optional<TargetWindow> target = std::nullopt) {
        auto saved = save_clip(store, clip_audio(1), 1500, target, at_ms);
        EXPECT_TRUE(saved);
        return saved.value_or(Pending{});
    }
    // Every name in the folder, sorted. It is used to check that only each clip's .bin and .json
    // remain.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(store.folder)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

}  // namespace

// An id is the time in ms padded to 13 decimal digits, a dash, then the second number as 8
// lower-case hex digits. For example, 2748 is 0xabc and becomes "00000abc".
TEST(PendingRecord, IdForm) {
    EXPECT_EQ(pending_id(1234, 2748), "0000000001234-00000abc");
    EXPECT_EQ(pending_id(1765432100123, 0xffffffff), "1765432100123-ffffffff");
    EXPECT_EQ(pending_id(0, 0), "0000000000000-00000000");
}

// Keys are written in a fixed order with no white space. The largest 64-bit window value survives
// the round trip, and held is left out when absent.
TEST(PendingRecord, WrittenCompactInKeyOrderAndReadBack) {
    Pending p{"0000000001234-00000abc", 1234, 1500, "desktop_dictation", TargetWindow{18446744073709551615ull, 4242},
              std::nullopt};
    EXPECT_EQ(pending_json(p), R"({"id":"0000000001234-00000abc","at_ms":1234,"duration_ms":1500,)"
                               R"("feature":"desktop_dictation","target":[18446744073709551615,4242]})");
    EXPECT_EQ(parse_pending(pending_json(p)), p);
    // Checks the other shape: a missing target is still written, as null, and held follows as the
    // last key.
    p.target.reset();
    p.held = "signed_out";
    EXPECT_EQ(pending_json(p), R"({"id":"0000000001234-00000abc","at_ms":1234,"duration_ms":1500,)"
                               R"("feature":"desktop_dictation","target":null,"held":"signed_out"})");
    EXPECT_EQ(parse_pending(pending_json(p)), p);
}

TEST(PendingRecord, ReadingTable) {
    // The four keys every readable record needs; each row adds to them or breaks them.
    const std::string base = R"("id":"a","at_ms":5,"duration_ms":9,"feature":"desktop_dictation")";
    struct Case {
        std::string text;
        bool readable;
    } cases[] = {
        {"{" + base + "}", true},                                    // no target, no held
        {"{" + base + "}  \n", true},                                // white space after the object
        {"{" + base + R"(,"target":null,"held":null})", true},       //
        {"{" + base + R"(,"target":[1,2],"other":true})", true},     // unknown keys are ignored
        {"{" + base + "} x", false},                                 // anything else after it
        {"{" + base + R"(,"target":[1]})", false},                   //
        {"{" + base + R"(,"target":[1,4294967296]})", false},        // the process id is 32-bit
        {"{" + base + R"(,"target":[-1,2]})", false},                //
        {"{" + base + R"(,"held":3})", false},                       //
        {R"({"id":"a","at_ms":5.5,"duration_ms":9,"feature":"f"})", false},
        {R"({"id":"a","duration_ms":9,"feature":"f"})", false},
        {R"([1,2])", false},
        {"", false},
    };
    // The record text is streamed so that a failing row can be seen.
    for (const auto& c : cases) EXPECT_EQ(parse_pending(c.text).has_value(), c.readable) << c.text;
}

// Two clips share the time 3000, so their ids differ only after the dash. The test checks only
// that one of those two carries the target, not which of them is listed first.
TEST_F(SavedClips, SavedSealedAndListedOldestFirst) {
    auto later = save(3000, TargetWindow{77, 9});
    auto earlier = save(1000);
    auto same_time = save(3000);
    EXPECT_EQ(later.feature, "desktop_dictation");
    // The first 14 characters are the 13-digit time and the dash.
    EXPECT_EQ(later.id.substr(0, 14), "0000000003000-");

    auto listed = list_pending(store.folder);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0], earlier);
    EXPECT_EQ(listed[1].at_ms, 3000u);
    EXPECT_EQ(listed[2].at_ms, 3000u);
    EXPECT_EQ(listed[1].target.has_value() + listed[2].target.has_value(), 1);

    // The .bin holds the sealed audio of the clip saved first.
    auto sealed = read_whole(store.folder / (later.id + ".bin"));
    ASSERT_TRUE(sealed);
    auto wav = clip_audio(1);
    // Sealing adds exactly sealed_overhead bytes, and no WAV "RIFF" header is left readable in the
    // file.
    EXPECT_EQ(sealed->size(), wav.size() + sealed_overhead);
    EXPECT_EQ(sealed->find("RIFF"), std::string::npos) << "the audio is sealed";
    // Opening with the store's own key gives back the exact WAV bytes.
    auto opened = open_sealed(store.key, std::span(reinterpret_cast<const std::uint8_t*>(sealed->data()), sealed->size()));
    EXPECT_EQ(opened, wav);
    EXPECT_EQ(read_whole(store.folder / (later.id + ".json")).value(), pending_json(later));
    // Three clips make six files, one .bin and one .json each. Any extra name would be a leftover
    // temporary.
    EXPECT_EQ(files().size(), 6u) << "no temporary file stays behind";
    (void)same_time;
}

TEST_F(SavedClips, OnlyWholeRecordsNamedAfterTheirOwnIdAreListed) {
    auto kept = save(1000);
    auto other = save(2000);
    // An upper-case extension, an audio file without its record, a record in mid-write, a record
    // that does not parse, and one that names another clip's files.
    fs::rename(store.folder / (other.id + ".json"), store.folder / (other.id + ".JSON"));
    // An audio file with no record beside it is not listed.
    ASSERT_TRUE(write_whole(store.folder / "0000000000009-00000001.bin", "sealed"));
    // A ".json.new" is a record still being written and is skipped.
    ASSERT_TRUE(write_whole(store.folder / (kept.id + ".json.new"), pending_json(kept)));
    // A truncated record that does not parse is skipped.
    ASSERT_TRUE(write_whole(store.folder / "0000000000010-00000002.json", "{\"id\":"));
    // This record parses, but its id names files other than its own, with a path leading out of
    // the folder. It is not listed.
    Pending stranger = kept;
    stranger.id = "../../elsewhere";
    ASSERT_TRUE(write_whole(store.folder / "0000000000011-00000003.json", pending_json(stranger)));

    auto listed = list_pending(store.folder);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], kept);
    // A folder that does not exist lists as empty instead of failing.
    EXPECT_TRUE(list_pending(temp.path() / "missing").empty());
}

// A plain file stands where a parent folder should be, so the store's folder cannot be created and
// save_clip returns a failed result.
TEST_F(SavedClips, NothingSavedWhenTheFolderCannotBeMade) {
    ASSERT_TRUE(write_whole(temp.path() / "blocked", "a file where the folder should be"));
    PendingStore blocked{temp.path() / "blocked" / "pending-dictations", store.key};
    EXPECT_FALSE(save_clip(blocked, clip_audio(1), 10, std::nullopt, 1));
}

// The run began at start. With no hold, a clip is typed only if it is at most 120000 ms older than
// start and its target equals the window in front in both fields. At 120001 ms it is kept on an
// automatic run but copied on an asked run. A held clip is kept unless the person asked, and any
// clip is kept while a hold records.
TEST(ClipWay, Table) {
    const std::uint64_t start = 1'000'000;
    const TargetWindow front{10, 20};
    struct Case {
        const char* name;
        std::uint64_t at_ms;
        std::optional<TargetWindow> target;
        std::optional<TargetWindow> front;
        std::optional<std::string> held;
        bool asked;
        bool recording;
        ClipWay way;
    } cases[] = {
        {"recent, dictated into the window in front", start - 120'000, front, front, {}, false, false, ClipWay::Typing},
        {"recent, another window in front", start - 5, TargetWindow{11, 20}, front, {}, false, false, ClipWay::Copying},
        {"recent, same window, other process", start - 5, TargetWindow{10, 21}, front, {}, false, false, ClipWay::Copying},
        {"recent, no target", start - 5, std::nullopt, front, {}, false, false, ClipWay::Copying},
        {"recent, nothing in front", start - 5, front, std::nullopt, {}, false, false, ClipWay::Copying},
        {"saved after the run began", start + 50, front, front, {}, false, false, ClipWay::Typing},
        {"one ms too old, automatic", start - 120'001, front, front, {}, false, false, ClipWay::Keep},
        {"one ms too old, asked", start - 120'001, front, front, {}, true, false, ClipWay::Copying},
        {"held, automatic", start - 5, front, front, "signed_out", false, false, ClipWay::Keep},
        {"held, asked", start - 5, front, front, "signed_out", true, false, ClipWay::Typing},
        {"a hold is recording", start - 5, front, front, {}, true, true, ClipWay::Keep},
    };
    // Each clip differs only in time, target and held.
    for (const auto& c : cases) {
        Pending clip{"x", c.at_ms, 10, "desktop_dictation", c.target, c.held};
        // clip_way also takes the run's start, the window in front, whether the run was asked for,
        // and whether a hold is recording.
        EXPECT_EQ(clip_way(clip, start, c.front, c.asked, c.recording), c.way) << c.name;
    }
}

// A refusal for now covers 429, rate_limited, 500, 502 and 503 even with a code of the service's
// own, or any refusal carrying a Retry-After. A 400 bad_audio with no wait, a 499, SignedOut and
// Offline are not.
TEST(PassingRefusal, Table) {
    EXPECT_TRUE(passing_refusal(NoticeKind::server("", 429)));
    EXPECT_TRUE(passing_refusal(NoticeKind::server("rate_limited", 400)));
    EXPECT_TRUE(passing_refusal(NoticeKind::server("", 500)));
    EXPECT_TRUE(passing_refusal(NoticeKind::server("", 503)));
    // A code of the service's own for its trouble does not make it lasting.
    EXPECT_TRUE(passing_refusal(NoticeKind::server("upstream_failed", 502)));
    EXPECT_TRUE(passing_refusal(NoticeKind::server("unavailable", 503)));
    auto asked_to_wait = NoticeKind::server("bad_audio", 400);
    asked_to_wait.retry_after_s = 30;
    EXPECT_TRUE(passing_refusal(asked_to_wait)) << "a Retry-After says it passes";
    EXPECT_FALSE(passing_refusal(NoticeKind::server("bad_audio", 400)));
    EXPECT_FALSE(passing_refusal(NoticeKind::server("", 499)));
    EXPECT_FALSE(passing_refusal(NoticeKind::SignedOut));
    EXPECT_FALSE(passing_refusal(NoticeKind::Offline));
}

// The back-off for tries 0 to 4 is 2, 5, 10, 20 and 30 s, and it stays at 30 after that. A
// Retry-After wins only when it is longer. For example, 5 s beats 2 s at try 0, but at try 3 the
// 20 s back-off wins. A wait of 0 gives the back-off, and 600 s is used as asked, above the 30 s
// cap.
TEST(RetrySoonDelay, BackOffGrowsAndTheServicesWaitIsHonoured) {
    using std::chrono::seconds;
    // Builds a 503 "unavailable" refusal that carries a Retry-After of s seconds.
    auto with_wait = [](std::uint32_t s) {
        auto refusal = NoticeKind::server("unavailable", 503);
        refusal.retry_after_s = s;
        return refusal;
    };
    struct Case {
        NoticeKind refusal;
        unsigned tries;
        seconds delay;
    } cases[] = {
        {NoticeKind::server("", 503), 0, seconds(2)},  {NoticeKind::server("", 503), 1, seconds(5)},
        {NoticeKind::server("", 503), 2, seconds(10)}, {NoticeKind::server("", 503), 3, seconds(20)},
        {NoticeKind::server("", 503), 4, seconds(30)}, {NoticeKind::server("", 503), 40, seconds(30)},
        {with_wait(5), 0, seconds(5)},                 {with_wait(5), 3, seconds(20)},
        {with_wait(0), 0, seconds(2)},                 {with_wait(600), 1, seconds(600)},
    };
    // The try count is streamed so a failing row can be found.
    for (const auto& c : cases) EXPECT_EQ(retry_soon_delay(c.refusal, c.tries), c.delay) << c.tries;
}

// Counts and flags are written in a fixed order. An absent refusal prints None and a present one
// prints Some(...); a server refusal shows its status and its quoted code.
TEST(FlushedText, LogForm) {
    EXPECT_EQ(flushed_text(Flushed{2, 0, 1, false, std::nullopt}),
              "Flushed { typed: 2, copied: 0, kept: 1, offline: false, refused: None }");
    EXPECT_EQ(flushed_text(Flushed{0, 1, 0, true, NoticeKind::SignedOut}),
              "Flushed { typed: 0, copied: 1, kept: 0, offline: true, refused: Some(SignedOut) }");
    EXPECT_EQ(flushed_text(Flushed{1, 0, 0, false, NoticeKind::server("", 503)}),
              "Flushed { typed: 1, copied: 0, kept: 0, offline: false, refused: Some(Server { status: 503, code: \"\" }) }");
}

// watch_step takes whether the probe succeeded and the failures so far, and returns the next delay
// and failure count. Six misses give 2, 5, 10, 30, 30 and 30 s, with no 20 s step unlike
// retry_soon_delay. A hit gives 300 s and resets failures to 0, so the next miss starts at 2 s
// again.
TEST(WatchStep, DelaysGrowWhileOutOfReachAndResetWhenBack) {
    using std::chrono::seconds;
    unsigned failures = 0;
    std::vector<seconds> delays;
    for (int i = 0; i < 6; ++i) {
        auto step = watch_step(false, failures);
        delays.push_back(step.delay);
        failures = step.failures;
    }
    EXPECT_EQ(delays, (std::vector<seconds>{seconds(2), seconds(5), seconds(10), seconds(30), seconds(30), seconds(30)}));
    auto back = watch_step(true, failures);
    EXPECT_EQ(back.delay, seconds(300));
    EXPECT_EQ(back.failures, 0u);
    EXPECT_EQ(watch_step(false, back.failures).delay, seconds(2));
}

namespace {

// The sender against a fake upload and the simulated desktop, with the clock of the run fixed.
class Sender : public ::testing::Test {
protected:
    // Wires the queue to the fake upload, the store, the simulated desktop's delivery and
    // clipboard, and a clock that stays at clock_ms. read_fails and copy_fails let a test make the
    // audio read or the copy fail.
    void SetUp() override {
        recording_pill().clear();
        QueuePorts p;
        p.upload = upload.port();
        p.store = [this] { return std::optional<PendingStore>(store); };
        p.read_audio = [this](const fs::path& path) -> Result<std::string> {
            // The error text is what the queue puts into its "could not be read" log line.
            if (read_fails) return fail("read: the file is locked (os error 33)");
            return read_whole(path);
        };
        p.delivery = desk.delivery;
        p.copy = [this](std::string_view text) -> Result<void> {
            if (copy_fails) return fail("the clipboard is held by another program");
            return desk.priv->copy_words(text);
        };
        p.now = [this] { return clock_ms; };
        p.api_origin = [] { return std::string("https://api.vx.test"); };
        p.flags = dictation->flags;
        p.notices = dictation->notices;
        p.history = dictation->records.history;
        queue = OfflineQueue::create(std::move(p));
    }
    // online and the recording flag outlive a run, so they are put back to the values every test
    // starts from.
    void TearDown() override {
        online = true;
        flags().recording = false;
    }

    // The duration is 1000 plus the marker, so an upload's duration tells which clip it was. The
    // clip is saved age_ms before the run's clock.
    Pending save(std::int16_t marker, std::uint64_t age_ms, std::optional<TargetWindow> target = std::nullopt) {
        auto saved = save_clip(store, clip_audio(marker), 1000 + marker, target, clock_ms - age_ms);
        EXPECT_TRUE(saved);
        return saved.value_or(Pending{});
    }
    // Runs one sending run to its end and returns its counts. asked is true for a run the person
    // started from the tray and false for an automatic one.
    Flushed flush(bool asked) { return runtime.block_on(queue->deliver_saved_clips(asked)); }
    std::vector<Pending> left() const { return list_pending(store.folder); }
    // Each log line ends with a newline, so a whole-line match adds it.
    bool logged(const std::string& line) const { return desk.log.has(line + "\n"); }
    // The codes of the pill's error rows (notices) so far.
    std::vector<std::string> notices() {
        std::vector<std::string> codes;
        for (auto& s : recording_pill().states())
            if (s.value("state", "") == "error") codes.push_back(s.value("code", ""));
        return codes;
    }
    // The texts of the pill's note rows, which are the messages shown after a saved clip's words
    // are typed or copied.
    std::vector<std::string> notes() {
        std::vector<std::string> texts;
        for (auto& s : recording_pill().states())
            if (s.value("state", "") == "note") texts.push_back(s.value("text", ""));
        return texts;
    }

    DictationFlags& flags() { return *dictation->flags; }
    // Sets the pipeline's notice_step to 1 ms for these tests.
    static HoldPorts fast_notices() {
        HoldPorts ports;
        ports.notice_step = std::chrono::milliseconds(1);
        return ports;
    }

    // The pipeline's history: off unless a test turns it on, in the scratch folder when on.
    std::atomic<bool> history_on{false};
    // The history is on only while history_on is set. It seals with a key filled with 5, keeps its
    // file in the scratch folder, and its two last ports are left empty.
    std::shared_ptr<Dictation> dictation = Dictation::create(DictationPorts{
        .hold = fast_notices(),
        .records = {.history = DictationHistory::create({[this] { return history_on.load(); },
                                                          [] { return std::optional<HistoryKey>(key_of(5)); },
                                                          [this] { return std::optional<fs::path>(temp.path() / "history.bin"); },
                                                          {},
                                                          {}})},
    });
    testsupport::TempDir temp;
    Desk desk;
    Runtime runtime{2, 1};
    FakeUpload upload;
    // The queue's key is filled with 3, so a clip sealed under any other key counts as foreign.
    PendingStore store{temp.path() / "pending-dictations", key_of(3)};
    // The fixed "now" of every run; clip ages are measured back from it.
    std::uint64_t clock_ms = 10'000'000;
    bool read_fails = false;
    bool copy_fails = false;
    std::shared_ptr<OfflineQueue> queue;
};

}  // namespace

// Each row saves three clips without a target, aged 3000, 2000 and 1000 ms, answered oldest first.
// A clip without a target is copied, so words count as copied. Offline and refusals for now stop
// the run and keep the rest. SignedOut and bad_audio set that clip aside with its held code and
// the run goes on. Only the first refusal becomes the run's refused and gives a notice.
TEST_F(Sender, OutcomeTable) {
    struct Case {
        const char* name;
        std::vector<UploadOutcome> answers;  // for three recent clips without a target
        Flushed flushed;
        std::size_t left;  // clips still in the folder
        std::vector<std::string> held;
        std::vector<std::string> notices;
        std::optional<std::string> log;
    } cases[] = {
        {"all words", {words("one"), words("two"), words("three")}, ran(0, 3, 0, false), 0, {}, {}, {}},
        {"white space only is removed, not counted", {words(" \n\t "), words("two"), words("three")},
         ran(0, 2, 0, false), 0, {}, {}, {}},
        {"out of reach stops the run", {words("one"), NoticeKind::Offline}, ran(0, 1, 0, true), 2, {}, {}, {}},
        {"503 without a code stops and keeps", {words("one"), NoticeKind::server("", 503)},
         ran(0, 1, 0, false, NoticeKind::server("", 503)), 2, {}, {}, {}},
        {"429 stops and keeps", {NoticeKind::server("", 429)}, ran(0, 0, 0, false, NoticeKind::server("", 429)), 3, {}, {}, {}},
        {"rate_limited stops and keeps", {NoticeKind::server("rate_limited", 400)},
         ran(0, 0, 0, false, NoticeKind::server("rate_limited", 400)), 3, {}, {}, {}},
        {"signed out sets the clip aside and goes on", {NoticeKind::SignedOut, words("two"), words("three")},
         ran(0, 2, 1, false, NoticeKind::SignedOut), 1, {"signed_out"}, {"signed_out"},
         "[net] a saved clip was refused (signed_out): set aside, the rest go on"},
        {"a 5xx with a code of its own stops and keeps", {NoticeKind::server("unavailable", 503)},
         ran(0, 0, 0, false, NoticeKind::server("unavailable", 503)), 3, {}, {}, {}},
        {"bad audio is set aside; one notice for the first refusal",
         {NoticeKind::server("bad_audio", 400), NoticeKind::server("quota_exceeded", 403), words("three")},
         ran(0, 1, 2, false, NoticeKind::server("bad_audio", 400)), 2, {"bad_audio", "quota_exceeded"}, {"server"},
         "[net] a saved clip was refused (bad_audio): set aside, the rest go on"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied so that each row starts from its own three clips alone.
        fs::remove_all(store.folder);
        recording_pill().clear();
        online = true;
        upload.answer(c.answers);
        // The comma operator saves the three clips in this order.
        save(1, 3000), save(2, 2000), save(3, 1000);

        EXPECT_EQ(flush(false), c.flushed);
        // Every run logs its counts in the flushed_text form.
        EXPECT_TRUE(logged("[net] sent saved dictations: " + flushed_text(c.flushed)));
        if (c.log) {
            EXPECT_TRUE(logged(*c.log));
        }
        auto rest = left();
        std::vector<std::string> held;
        for (auto& p : rest)
            if (p.held) held.push_back(*p.held);
        EXPECT_EQ(held, c.held);
        EXPECT_EQ(rest.size(), c.left);
        EXPECT_EQ(notices(), c.notices);
        // online turns false only for a run that ended out of reach.
        EXPECT_EQ(online.load(), !c.flushed.offline);
        // Once a run has returned, the queue no longer reports sending.
        EXPECT_FALSE(queue->sending());
    }
}

// Saved as markers 2, 1 and 3 with ages 1000, 2000 and 500 ms, so oldest first is 1, 2, 3. Clip
// 1's duration of 1001 shows each clip's own duration travels with it.
TEST_F(Sender, UploadsOneAtATimeOldestFirstWithTheirOwnFeatureAndDuration) {
    save(2, 1000);
    save(1, 2000);
    save(3, 500);
    flush(false);
    auto uploads = upload.calls();
    ASSERT_EQ(uploads.size(), 3u);
    EXPECT_EQ(uploads[0].wav, clip_audio(1));
    EXPECT_EQ(uploads[0].duration_ms, 1001u);
    EXPECT_EQ(uploads[1].wav, clip_audio(2));
    EXPECT_EQ(uploads[2].wav, clip_audio(3));
    EXPECT_EQ(uploads[0].feature, "desktop_dictation");
    EXPECT_TRUE(left().empty());
}

// The recent clip is refused as signed out and set aside. The 120001 ms clip is passed over
// unsent, so both count as kept. Later automatic runs skip both, and an asked run sends both; with
// no target, their words are copied.
TEST_F(Sender, HeldClipsWaitForTheTrayAndOldOnesToo) {
    upload.answer({NoticeKind::SignedOut});
    save(1, 1000);
    save(2, 120'001);  // too old for an automatic run
    EXPECT_EQ(flush(false), (Flushed{0, 0, 2, false, NoticeKind::SignedOut}));
    EXPECT_EQ(upload.calls().size(), 1u);

    EXPECT_EQ(flush(false), (Flushed{0, 0, 2, false, std::nullopt})) << "automatic runs pass both over";
    EXPECT_EQ(upload.calls().size(), 1u);

    EXPECT_EQ(flush(true), (Flushed{0, 2, 0, false, std::nullopt})) << "the tray's run sends both";
    EXPECT_TRUE(left().empty());
}

// While recording is set, even an asked run keeps every clip and uploads none.
TEST_F(Sender, ARecordingHoldKeepsEveryClipItReaches) {
    save(1, 10);
    save(2, 20);
    flags().recording = true;
    EXPECT_EQ(flush(true), (Flushed{0, 0, 2, false, std::nullopt}));
    EXPECT_TRUE(upload.calls().empty());
    EXPECT_EQ(left().size(), 2u);
}

TEST_F(Sender, NoNoticeWhileAHoldRecords) {
    save(1, 10);
    // A hold begins while the clip is on its way: the refusal is only logged.
    struct Begin {
        // The refusal this upload answers with, wrapped as an already-finished coroutine.
        static Task<UploadOutcome> refused() { co_return NoticeKind(NoticeKind::SignedOut); }
    };
    QueuePorts p;
    // The port turns recording on before it answers, so the refusal arrives while a hold records.
    // It is still the run's refused, but no error row reaches the pill.
    p.upload = [this](std::vector<std::uint8_t>, std::string, std::string, std::uint64_t) {
        flags().recording = true;
        return Begin::refused();
    };
    p.flags = dictation->flags;
    p.notices = dictation->notices;
    p.history = dictation->records.history;
    p.store = [this] { return std::optional<PendingStore>(store); };
    p.now = [this] { return clock_ms; };
    p.delivery = desk.delivery;
    queue = OfflineQueue::create(std::move(p));
    EXPECT_EQ(flush(false).refused, NoticeKind(NoticeKind::SignedOut));
    EXPECT_TRUE(notices().empty());
}

// Three clips: one with a flipped bit in its sealed audio, one sealed under key 9, and one whose
// .bin is deleted.
TEST_F(Sender, DamagedForeignAndMissingAudioIsRemovedButAPassingReadFailureKeepsTheClip) {
    auto damaged = save(1, 10);
    auto foreign = save_clip(PendingStore{store.folder, key_of(9)}, clip_audio(2), 10, std::nullopt, clock_ms - 5);
    auto missing = save(3, 1);
    auto path = store.folder / (damaged.id + ".bin");
    auto bytes = read_whole(path).value();
    // Flips one bit in the middle of the sealed bytes, which is enough for opening to fail.
    bytes[bytes.size() / 2] ^= 0x40;
    ASSERT_TRUE(write_whole(path, bytes));
    fs::remove(store.folder / (missing.id + ".bin"));

    read_fails = true;
    // With reads failing, the clip without audio is removed and counted nowhere. The two reads
    // that fail keep their clips, so kept is 2.
    EXPECT_EQ(flush(false), (Flushed{0, 0, 2, false, std::nullopt}));
    EXPECT_EQ(left().size(), 2u) << "a locked or failing read keeps the clip; one whose audio is gone goes";
    EXPECT_TRUE(logged("[net] a saved clip has no audio left: removed"));
    EXPECT_TRUE(logged("[net] a saved clip could not be read (read: the file is locked (os error 33)): kept"));

    read_fails = false;
    // Reads now succeed, but neither remaining clip opens. Both are removed without any upload,
    // and the folder ends empty.
    EXPECT_EQ(flush(false), (Flushed{0, 0, 0, false, std::nullopt}));
    EXPECT_TRUE(upload.calls().empty());
    EXPECT_TRUE(left().empty());
    EXPECT_TRUE(fs::is_empty(store.folder));
    EXPECT_TRUE(logged("[net] a saved clip does not open (damaged, or sealed under another key): removed"));
    (void)foreign;
}

// A directory sits at the temporary record's path, so the rewrite that would mark the clip held
// cannot start. The clip is still counted as kept, stays unmarked, and the failure is logged.
TEST_F(Sender, ARefusedClipThatCannotBeSetAsideStaysAsItWas) {
    upload.answer({NoticeKind::SignedOut});
    auto clip = save(1, 10);
    // A folder where the temporary record would go: the atomic rewrite cannot start.
    fs::create_directories(store.folder / (clip.id + ".json.new") / "x");
    auto f = flush(false);
    EXPECT_EQ(f.kept, 1u);
    ASSERT_EQ(left().size(), 1u);
    EXPECT_FALSE(left()[0].held);
    EXPECT_TRUE(desk.log.mentions("[net] a refused clip could not be set aside: "));
}

// Notepad is in front, so the first clip's words are typed there with the outer white space
// trimmed. The clip aimed at mail is copied instead. Each gets its own note, and the history's
// latest kept text is the copied words.
TEST_F(Sender, WordsTypedIntoTheirWindowOrCopied) {
    history_on = true;
    auto notepad = desk.app("notepad.exe");
    auto mail = desk.app("mail.exe");
    desk.desk.bring_to_front(notepad);
    upload.answer({words("  typed  words "), words("copied words")});
    save(1, 100, desk.target(notepad));
    save(2, 50, desk.target(mail));
    EXPECT_EQ(flush(false), (Flushed{1, 1, 0, false, std::nullopt}));
    EXPECT_EQ(desk.desk.text_of(notepad), "typed words");
    EXPECT_EQ(desk.desk.text_of(mail), "");
    EXPECT_EQ(desk.clipboard_text(), "copied words");
    EXPECT_EQ(notes(), (std::vector<std::string>{"Typed when back online", "Back online · copied, Ctrl+V to paste"}));
    EXPECT_EQ(dictation->records.history->latest_kept_text(), "copied words");
}

// The clipboard already holds the person's text and the copy fails. The clip is still counted as
// copied and removed, and the clipboard keeps its earlier text. The note says the words could not
// be copied, with ok false, and the words still reach the history.
TEST_F(Sender, ACopyThatFailsIsNotReportedAsCopied) {
    history_on = true;
    ASSERT_TRUE(desk.priv->copy_words("what the person had copied"));
    copy_fails = true;
    upload.answer({words("saved words")});
    save(1, 50);
    EXPECT_EQ(flush(false).copied, 1u);
    EXPECT_EQ(desk.clipboard_text(), "what the person had copied");
    EXPECT_EQ(notes(), std::vector<std::string>{"Back online · the words could not be copied"});
    for (auto& state : recording_pill().states()) {
        if (state.value("state", "") != "note") continue;
        EXPECT_FALSE(state.value("ok", true)) << "a failure is no good news";
    }
    EXPECT_TRUE(desk.log.mentions("[net] the words of a saved clip could not be copied: the clipboard is held by another program"));
    EXPECT_EQ(dictation->records.history->latest_kept_text(), "saved words");
    EXPECT_TRUE(left().empty());
}

TEST_F(Sender, WordsForAPasswordFieldAreCopiedNotTyped) {
    // A password edit control stands as the target window.
    auto login = desk.app("login.exe", {}, SimControl{"Edit", platform::kStyleEditPassword, UiaAnswer::password});
    upload.answer({words("see you at noon")});
    save(1, 100, desk.target(login));
    // Counted as typed, yet the field stays empty and the words go to the clipboard. Nothing is
    // left in the delivery's secure-field slot.
    EXPECT_EQ(flush(false).typed, 1u);
    EXPECT_EQ(desk.desk.text_of(login), "");
    EXPECT_EQ(desk.clipboard_text(), "see you at noon") << "the clip is gone: its words must land somewhere";
    EXPECT_EQ(notes(), std::vector<std::string>{"Back online · copied, Ctrl+V to paste"});
    EXPECT_FALSE(desk.delivery->take_secure_field_words()) << "the words do not wait in the password slot as well";
    EXPECT_TRUE(left().empty());
}

namespace {
// An upload that says it began, then answers only once it is let go.
struct HeldUpload {
    // Set on the first call only; a promise can be fulfilled once.
    std::promise<void> began;
    WakeUp release;
    std::atomic<int> calls{0};

    // Every call counts itself. The first one fulfils began, and each call then waits on release
    // before answering.
    static Task<UploadOutcome> run(HeldUpload* self) {
        if (self->calls.fetch_add(1) == 0) self->began.set_value();
        co_await self->release.wait();
        co_return words("held words");
    }
};
}  // namespace

// A second run started while the first is inside its upload returns a default Flushed and makes no
// upload. After release, the first run copies the clip, and a further run finds nothing left.
TEST_F(Sender, OneRunAtATime) {
    save(1, 10);
    HeldUpload held;
    QueuePorts p;
    p.upload = [&held](std::vector<std::uint8_t>, std::string, std::string, std::uint64_t) { return HeldUpload::run(&held); };
    p.store = [this] { return std::optional<PendingStore>(store); };
    p.now = [this] { return clock_ms; };
    p.delivery = desk.delivery;
    p.flags = dictation->flags;
    p.notices = dictation->notices;
    p.history = dictation->records.history;
    queue = OfflineQueue::create(std::move(p));

    // Runs on its own thread, because flush blocks until the run ends.
    auto first = std::async(std::launch::async, [this] { return flush(true); });
    // Makes sure the first run is inside its upload before the second starts. The 20 s bound stops
    // a hang from blocking the test forever.
    ASSERT_EQ(held.began.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(queue->sending());
    EXPECT_EQ(flush(true), Flushed{}) << "a second run while the first one works does nothing";
    EXPECT_EQ(held.calls.load(), 1);
    held.release.wake();
    EXPECT_EQ(first.get().copied, 1u);
    EXPECT_FALSE(queue->sending());
    EXPECT_EQ(flush(true), Flushed{}) << "nothing is left for a later run";
}


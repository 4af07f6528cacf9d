#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"

using namespace vexo;

TEST(Log, LinesStayWholeUnderManyThreads) {
    std::string captured;  // the sink is called under the log's lock
    set_log_sink([&](std::string_view line) { captured += line; });
    constexpr int threads = 8, lines = 200;
    {
        std::vector<std::jthread> writers;
        for (int t = 0; t < threads; ++t)
            writers.emplace_back([t] {
                std::string payload(100 + t * 37, static_cast<char>('a' + t));
                for (int i = 0; i < lines; ++i) log_line("t" + std::to_string(t), payload);
            });
    }
    set_log_sink(nullptr);

    std::map<std::string, int> per_tag;
    std::istringstream in(captured);
    for (std::string line; std::getline(in, line);) {
        ASSERT_EQ(line.front(), '[') << line;
        auto close = line.find("] ");
        ASSERT_NE(close, std::string::npos) << line;
        std::string tag = line.substr(1, close - 1);
        int t = std::stoi(tag.substr(1));
        EXPECT_EQ(line.substr(close + 2), std::string(100 + t * 37, static_cast<char>('a' + t)));
        ++per_tag[tag];
    }
    ASSERT_EQ(per_tag.size(), static_cast<std::size_t>(threads));
    for (const auto& [tag, n] : per_tag) EXPECT_EQ(n, lines) << tag;
}

TEST(Log, PeerTextCannotStartALineOfItsOwn) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain text", "plain text"},
        {"bad\r\n[auth] signed in", "bad\\r\\n[auth] signed in"},
        {"\n\n", "\\n\\n"},
        {"", ""},
        // What is not valid UTF-8 is escaped byte by byte; valid text of any script stays.
        {"caf\xe9 \xff\xfe", "caf\\xe9 \\xff\\xfe"},
        {"\xc3\xa9t\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\x99 \xef\xbf\xbd", "\xc3\xa9t\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\x99 \xef\xbf\xbd"},
        {"\xe2\x80", "\\xe2\\x80"},                  // a sequence cut short
        {"\xc0\xaf", "\\xc0\\xaf"},                  // an overlong "/"
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},          // a surrogate
        {"\xe2\x80\n", "\\xe2\\x80\\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(log_peer(c.in), c.out) << c.in;

    std::string captured;
    set_log_sink([&](std::string_view line) { captured += line; });
    log_line("api", "answer: " + log_peer("x\ny"));
    set_log_sink(nullptr);
    EXPECT_EQ(captured, "[api] answer: x\\ny\n");
}

TEST(Log, HandedOffThreadNeverWaitsOnTheWriterAndKeepsItsOrder) {
    std::mutex gate;
    std::vector<std::string> written;
    // The sink goes in before the gate closes: the writer takes the gate under the log's own lock,
    // so taking the log's lock while holding the gate would invert that order.
    set_log_sink([&](std::string_view line) {
        std::lock_guard pass(gate);
        written.emplace_back(line);
    });
    std::unique_lock closed(gate);  // the "disk" is stuck until the test opens it
    constexpr int lines = 500;
    std::jthread keys([] {
        log_hand_off_this_thread();
        for (int i = 0; i < lines; ++i) log_line("hotkeys", "key " + std::to_string(i));
    });
    keys.join();  // returns although nothing could be written yet
    closed.unlock();
    log_flush();
    set_log_sink(nullptr);

    ASSERT_EQ(written.size(), static_cast<std::size_t>(lines));
    for (int i = 0; i < lines; ++i) EXPECT_EQ(written[i], "[hotkeys] key " + std::to_string(i) + "\n");
}

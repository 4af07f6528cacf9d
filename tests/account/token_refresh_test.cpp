/*
 * Tests renewing the session: reading the refresh answer, mapping each status to a retryable or
 * ended SessionError and to the stored tokens, and deciding in `access_token_for_request` when to
 * refresh. The TokenRefresh fixture seeds both tokens and counts the POSTs that reach the refresh
 * path. That count is how the tests show that concurrent callers share one refresh, that an ended
 * session fails fast without another request, and that a self-test override never reaches the
 * network. A death test checks that the refresh lock can still be released while the process's
 * static objects are being destroyed.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "account/session_tokens.hpp"
#include "account/token_refresh.hpp"
#include "support/auth_service_fixture.hpp"
#include "support/tokens.hpp"

using namespace vexo;
using devservice::Answer;

namespace {

// The refresh endpoint. Every request checked here carries the refresh token in a header and sends
// an empty body.
constexpr const char* refresh_path = "/api/v1/auth/refresh";

class TokenRefresh : public testsupport::AuthServiceTest {
protected:
    void sign_in_with(std::string access, std::string refresh) {
        // An ASSERT inside a void helper returns only from the helper, so the test itself
        // continues.
        ASSERT_TRUE(store_session_tokens(access, refresh));
    }
    std::size_t refresh_requests() const { return service.requests_to("POST", refresh_path).size(); }
};

}  // namespace

// The answer uses `token` and `refreshToken`. Unknown fields and any key order are accepted, and a
// missing or null `refreshToken` reads as empty. Refused: a missing, null or duplicate `token`, a
// non-text refresh token, trailing text, a non-object, and empty input.
TEST(Refreshed, Reading) {
    EXPECT_EQ(read_refreshed(R"({"token":"a","refreshToken":"r"})")->refreshToken, "r");
    EXPECT_FALSE(read_refreshed(R"({"token":"a","refreshToken":null})")->refreshToken);
    EXPECT_EQ(read_refreshed(R"({"refreshToken":null,"extra":[1],"token":"a"})")->token, "a");
    for (const char* bad : {R"({"refreshToken":"r"})", R"({"token":null})", R"({"token":"a","token":"b"})",
                            R"({"token":"a","refreshToken":5})", R"({"token":"a"} x)", "[]", ""})
        EXPECT_FALSE(read_refreshed(bad)) << bad;
}

// 400, 401 and 403 end the session and delete both tokens; every other failure status here is
// retryable and keeps them. The service's text is trimmed into the parentheses, so `  revoked \n`
// becomes `(revoked)`.
TEST_F(TokenRefresh, StatusTable) {
    const std::string dash = "\u2014";
    auto new_access = testsupport::jwt_expiring_in(3600);
    struct Case {
        Answer answer;
        std::optional<SessionError> error;  // none: success with new_access
        bool tokens_deleted;
        std::string refresh_after;
    } cases[] = {
        {Answer::json(200, Json{{"token", new_access}, {"refreshToken", "r2"}}), std::nullopt, false, "r2"},
        {Answer::json(200, Json{{"token", new_access}}), std::nullopt, false, "r1"},
        {Answer::json(200, Json{{"token", new_access}, {"refreshToken", nullptr}}), std::nullopt, false, "r1"},
        {Answer::json(400, Json{{"error", "bad"}}),
         SessionError{SessionError::Kind::Ended, "the session has ended " + dash + R"( sign in again ({"error":"bad"}))"},
         true, ""},
        {Answer::text(401, "  revoked \n"),
         SessionError{SessionError::Kind::Ended, "the session has ended " + dash + " sign in again (revoked)"}, true, ""},
        {Answer::text(403, ""), SessionError{SessionError::Kind::Ended, "the session has ended " + dash + " sign in again ()"},
         true, ""},
        {Answer::text(402, "pay"),
         SessionError{SessionError::Kind::Retryable, "the sign-in server answered 402 " + dash + " will try again (pay)"},
         false, "r1"},
        {Answer::text(404, "no"),
         SessionError{SessionError::Kind::Retryable, "the sign-in server answered 404 " + dash + " will try again (no)"},
         false, "r1"},
        {Answer::text(429, "slow down"),
         SessionError{SessionError::Kind::Retryable,
                      "the sign-in server answered 429 " + dash + " will try again (slow down)"},
         false, "r1"},
        {Answer::text(503, ""),
         SessionError{SessionError::Kind::Retryable, "the sign-in server answered 503 " + dash + " will try again ()"},
         false, "r1"},
    };
    for (auto& c : cases) {
        secrets.reset();
        service.clear_requests();
        // The seeded access token expired ten seconds ago, so every row has to refresh.
        sign_in_with(testsupport::jwt_expiring_in(-10), "r1");
        service.script("POST", refresh_path, c.answer);
        auto got = run(refresh_session(origin()));
        auto label = std::to_string(c.answer.status) + " " + c.answer.body;
        if (c.error) {
            ASSERT_FALSE(got) << label;
            EXPECT_EQ(got.error(), *c.error) << label;
        } else {
            ASSERT_TRUE(got) << label << ": " << got.error().message;
            EXPECT_EQ(*got, new_access);
            EXPECT_EQ(read_session_token(access_token_name), new_access);
        }
        // `tokens_deleted` holds only when both tokens are gone. A deleted refresh token reads as
        // empty through value_or, which matches those rows' empty `refresh_after`.
        EXPECT_EQ(!read_session_token(access_token_name) && !read_session_token(refresh_token_name), c.tokens_deleted)
            << label;
        EXPECT_EQ(read_session_token(refresh_token_name).value_or(""), c.refresh_after) << label;
        auto sent = service.requests_to("POST", refresh_path);
        ASSERT_EQ(sent.size(), 1u);
        // Whatever the answer, exactly one request went out, with the old refresh token in
        // X-Refresh-Token and no Authorization header.
        EXPECT_EQ(sent[0].header("X-Refresh-Token"), "r1");
        EXPECT_FALSE(sent[0].header("Authorization"));
        EXPECT_TRUE(sent[0].body.empty());
    }
}

// An unreadable 200 and a dropped connection are both retryable and keep the refresh token. With
// no tokens at all, the call ends at once and sends nothing.
TEST_F(TokenRefresh, UnreadableUnreachableAndNoSession) {
    sign_in_with("old", "r1");
    service.script("POST", refresh_path, Answer::text(200, "<html>"));
    auto unreadable = run(refresh_session(origin()));
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind, SessionError::Kind::Retryable);
    EXPECT_TRUE(unreadable.error().message.starts_with("the refresh response could not be read: "));

    service.script("POST", refresh_path, Answer::dropped());
    auto dropped = run(refresh_session(origin()));
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind, SessionError::Kind::Retryable);
    EXPECT_TRUE(dropped.error().message.starts_with("the sign-in server could not be reached: "))
        << dropped.error().message;
    EXPECT_EQ(read_session_token(refresh_token_name), "r1");

    delete_session_tokens();
    service.clear_requests();
    auto none = run(refresh_session(origin()));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), (SessionError{SessionError::Kind::Ended, "there is no session to refresh"}));
    EXPECT_EQ(refresh_requests(), 0u);
}

TEST_F(TokenRefresh, RefusedStoreEndsWithoutDeletingTheOldTokens) {
    sign_in_with("old", "r1");
    service.script("POST", refresh_path, Answer::json(200, Json{{"token", "new"}, {"refreshToken", "r2"}}));
    // Writes are refused only after the answer is scripted. With no app data folder in scope, the
    // new pair cannot be kept anywhere.
    secrets.refuse_writes("locked");
    testsupport::ProcessScope<AppFolders> no_folder{app_folders()};
    auto got = run(refresh_session(origin()));
    ASSERT_FALSE(got);
    // A refresh that cannot store its result reports the session ended, yet once writes are
    // allowed again the old pair reads back unchanged.
    EXPECT_EQ(got.error().kind, SessionError::Kind::Ended);
    EXPECT_EQ(got.error().message, "the keychain refused (locked) and there is no app data folder");
    secrets.refuse_writes(std::nullopt);
    EXPECT_EQ(read_session_token(access_token_name), "old");
    EXPECT_EQ(read_session_token(refresh_token_name), "r1");
}

// Ten callers find the stored token too close to expiry at the same moment. The 150 ms delay keeps
// the single refresh in flight while the rest arrive, and all ten receive its token.
TEST_F(TokenRefresh, TenConcurrentCallersShareOneRefresh) {
    sign_in_with(testsupport::jwt_expiring_in(30), "r1");  // 30 s left: not usable
    auto fresh = auth->make_access_token(3600);
    // Slow enough that every caller arrives while the refresh is on its way.
    service.script("POST", refresh_path,
                   Answer::json(200, Json{{"token", fresh}, {"refreshToken", "r2"}}).after(std::chrono::milliseconds(150)));

    // Each caller is spawned on the runtime's executor and collected through a future, so all ten
    // are in flight together instead of running one after another.
    std::vector<std::future<TokenResult>> callers;
    for (int i = 0; i < 10; ++i)
        callers.push_back(boost::asio::co_spawn(runtime.executor(), access_token_for_request(origin()),
                                                boost::asio::use_future));
    for (auto& f : callers) {
        auto r = f.get();
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, fresh);
    }
    // There was one refresh for ten callers, and its new refresh token replaced r1.
    EXPECT_EQ(refresh_requests(), 1u);
    EXPECT_EQ(read_session_token(access_token_name), fresh);
    EXPECT_EQ(read_session_token(refresh_token_name), "r2");

    // The stored token is now usable: no further request.
    EXPECT_EQ(run(access_token_for_request(origin())), TokenResult(fresh));
    EXPECT_EQ(refresh_requests(), 1u);
}

TEST_F(TokenRefresh, RotatingServiceKeepsTheSessionAlive) {
    // A 30-second lifetime is below what counts as usable (see the 30 s case above). Each call
    // therefore refreshes: three calls, three requests, each returning the token issued last.
    auth->set_options({.rotate_refresh = true, .access_lifetime_s = 30});  // every token needs a refresh
    // The service issues the starting refresh token, so rotation can replace it on every refresh.
    sign_in_with("expired", auth->issue_refresh_token());
    for (int i = 0; i < 3; ++i) {
        auto got = run(access_token_for_request(origin()));
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, auth->issued_access_tokens().back());
    }
    EXPECT_EQ(refresh_requests(), 3u);
}

TEST_F(TokenRefresh, EndedSessionIsLoggedPerCallerAndThenFailsFast) {
    // An access token that is not a JWT is treated as needing a refresh.
    sign_in_with("not-a-jwt", "r1");
    service.script("POST", refresh_path, Answer::text(401, "gone\r\nforged line"));
    // The first call's 401 ends the session and deletes the tokens. The second call then finds no
    // session and sends nothing, and each caller logs its own line.
    auto first = run(access_token_for_request(origin()));
    auto second = run(access_token_for_request(origin()));
    ASSERT_FALSE(first);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "there is no session to refresh");
    EXPECT_EQ(refresh_requests(), 1u);
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    // The service's words cannot start a log line of their own.
    EXPECT_EQ(lines[0], "[auth] the session has ended \u2014 sign in again (gone\\r\\nforged line)");
    EXPECT_EQ(lines[1], "[auth] there is no session to refresh");
}

TEST_F(TokenRefresh, SelfTestOverrideNeverRefreshes) {
    const auto expired = testsupport::jwt_expiring_in(-3600);
    sign_in_with(expired, "r1");
    // With the override set, the expired stored token is ignored: the override comes back and no
    // refresh is sent.
    ASSERT_TRUE(set_self_test_token("override"));
    auto got = run(access_token_for_request(origin()));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "override");
    EXPECT_EQ(refresh_requests(), 0u);

    // Even a forced refresh (the upload's after a 401) leaves the person's session alone.
    service.script("POST", refresh_path, Answer::text(401, "revoked"));
    auto forced = run(refresh_session(origin()));
    ASSERT_FALSE(forced);
    // The forced refresh reports the session ended without sending a request, and both stored
    // tokens keep their values.
    EXPECT_EQ(forced.error().kind, SessionError::Kind::Ended);
    EXPECT_EQ(refresh_requests(), 0u);
    EXPECT_EQ(read_session_token(refresh_token_name), "r1");
    EXPECT_EQ(read_session_token(access_token_name), expired);
}

namespace {

// The clean-up at a process's end, seen by a task that holds the lock through it: made before the
// lock, its end comes after the lock's own, and waits until the task has let go.
struct ProcessEnd {
    std::mutex mutex;
    std::condition_variable changed;
    // Three one-way flags, in order: the task holds the lock, the destructor has begun, the task
    // has released the lock. Each is set under `mutex` and announced on `changed`.
    bool held = false, ending = false, let_go = false;

    // Runs during static destruction. It sets `ending` to free the task, then waits for `let_go`;
    // the 30-second bound stops a task that never lets go from hanging the exit.
    ~ProcessEnd() {
        std::unique_lock lock(mutex);
        ending = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return let_go; });
    }
    // The member pointer chooses the flag to raise, as in `set(&ProcessEnd::held)`.
    void set(bool ProcessEnd::*flag) {
        std::lock_guard lock(mutex);
        this->*flag = true;
        changed.notify_all();
    }
    // Blocks the calling thread, not a coroutine, until the chosen flag is true.
    void wait(bool ProcessEnd::*flag) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return this->*flag; });
    }
};

// Takes the refresh lock, reports it held, and keeps it until `end`'s destructor runs. The release
// therefore comes after every static object built after `end` has already been destroyed.
Task<void> hold_the_refresh_lock_to_the_end(ProcessEnd& end) {
    auto guard = co_await token_refresh_lock().lock();
    end.set(&ProcessEnd::held);
    end.wait(&ProcessEnd::ending);  // blocks its worker: the process is ending anyway
    guard.release();
    end.set(&ProcessEnd::let_go);
}

}  // namespace

// The program's runtime is never stopped, so a refresh may still hold the lock while the process
// ends: the lock stays usable through the end (AddressSanitizer reports any use after it is gone).
TEST(TokenRefreshLockDeathTest, OutlastsTheProcessEndForARefreshStillHoldingIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, where the lock is made below
    // The child builds `end` before the lock, so destruction in reverse order reaches the lock
    // first. The runtime is deliberately never deleted, so its worker still holds the lock when
    // `std::exit(0)` starts that destruction. The child must exit with code 0; any output is
    // accepted.
    EXPECT_EXIT(
        {
            static ProcessEnd end;
            (void)token_refresh_lock();
            auto* runtime = new Runtime(1, 1);  // never stopped, as the program's
            runtime->spawn(hold_the_refresh_lock_to_the_end(end));
            end.wait(&ProcessEnd::held);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

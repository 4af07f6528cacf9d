/*
 * Checks secret storage that prefers the system credential store and falls back to a per-user
 * protected vault file under the app data folder, and, for some writes, to memory for this run.
 * The simulated platform can refuse writes, fail reads, deletes or protection, and switch the user
 * so that an earlier vault can no longer be unprotected. Reads try the store entry first and the
 * vault second. A write the store accepts removes the vault file, while a refused write goes to
 * the vault and drops the older store entry.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/files.hpp"
#include "shared/process_values.hpp"
#include "shared/secrets.hpp"
#include "support/process_scope.hpp"
#include "support/sim_platform.hpp"
#include "support/temp_dir.hpp"

using namespace vexo;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

constexpr std::string_view service = "ai.vexo.dictation";
constexpr std::string_view account = "refresh_token@https://api.vx.test";

class SecretStore : public ::testing::Test {
protected:
    void SetUp() override {
        // Switching user right after the reset means no vault from an earlier test can be
        // unprotected.
        sims.reset();
        sims.change_user();
    }
    void TearDown() override { sims.reset(); }

    // Puts a vault file in place the way a refused write would.
    void write_vault(std::string_view secret) {
        // Refusing store writes pushes secret_set onto the vault path. Writes are allowed again
        // afterwards so that each test sets the store's behaviour itself.
        sims.refuse_writes("store locked");
        ASSERT_TRUE(secret_set(service, account, secret));
        sims.refuse_writes(std::nullopt);
        ASSERT_TRUE(std::filesystem::exists(*vault_path(service, account)));
    }

    platform::sim::SimSecrets& sims = testsupport::sim_platform().secrets;
    TempDir dir;
    // Points the app folders into the temporary directory, so vault files land there and disappear
    // with it.
    testsupport::ProcessScope<AppFolders> local{
        app_folders(), std::make_shared<AppFolders>(AppFolders::all_in(dir.path() / "Vexo Dictation"))};
};

}  // namespace

TEST_F(SecretStore, ReadCombinesCredentialStoreAndVault) {
    enum class Cred { Found, Missing, Failed };
    enum class Vault { Absent, Good, Undecryptable };
    struct Case {
        Cred cred;
        Vault vault;
        // A store entry wins whatever the vault holds. A missing or failed store read falls
        // through to the vault. An unreadable vault is a failure even when the store only reported
        // missing. A failed store read with no vault reports the store's error.
        SecretLookup want;
    } cases[] = {
        {Cred::Found, Vault::Absent, SecretLookup::found("from-store")},
        {Cred::Found, Vault::Good, SecretLookup::found("from-store")},
        {Cred::Found, Vault::Undecryptable, SecretLookup::found("from-store")},
        {Cred::Missing, Vault::Absent, SecretLookup::missing()},
        {Cred::Missing, Vault::Good, SecretLookup::found("from-vault")},
        {Cred::Missing, Vault::Undecryptable, SecretLookup::failed(std::string(protect_error_text))},
        {Cred::Failed, Vault::Absent, SecretLookup::failed(std::string(keychain_read_error_text))},
        {Cred::Failed, Vault::Good, SecretLookup::found("from-vault")},
        {Cred::Failed, Vault::Undecryptable, SecretLookup::failed(std::string(protect_error_text))},
    };
    int row = 0;
    for (const auto& c : cases) {
        // Each row calls SetUp again and wipes the folder, so no vault or store state leaks
        // between rows.
        SetUp();
        std::error_code ec;
        std::filesystem::remove_all(dir.path(), ec);
        if (c.vault != Vault::Absent) write_vault("from-vault");
        // Switching user after the write leaves the vault sealed for the previous user.
        if (c.vault == Vault::Undecryptable) sims.change_user();
        if (c.cred == Cred::Found) sims.put_entry(service, account, "from-store");
        if (c.cred == Cred::Failed) sims.fail_reads("access denied");
        EXPECT_EQ(secret_get(service, account), c.want) << "row " << row;
        ++row;
    }
}

TEST_F(SecretStore, VaultBytesThatAreNotUtf8AreFailed) {
    auto path = *vault_path(service, account);
    std::string bad = "\xff\xfe";
    // The bytes are sealed with the current user's protection, so unprotecting succeeds and only
    // the text check fails.
    auto sealed = protect_for_user(std::span(reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()),
                                   Protection::Protect);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(write_atomic(path, std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size())));
    auto got = secret_get(service, account);
    EXPECT_EQ(got.kind, SecretLookup::Kind::Failed);
    EXPECT_FALSE(got.text.empty());
}

TEST_F(SecretStore, AcceptedWriteRemovesAnEarlierVaultFile) {
    write_vault("old");
    // Store writes are accepted again here, so the entry goes to the store and the vault file from
    // write_vault is removed.
    ASSERT_TRUE(secret_set(service, account, "new"));
    EXPECT_FALSE(std::filesystem::exists(*vault_path(service, account)));
    EXPECT_EQ(sims.entry(service, account), "new");
    EXPECT_EQ(secret_get(service, account), SecretLookup::found("new"));
}

TEST_F(SecretStore, RefusedWriteLandsInTheVaultAndDropsTheOlderStoreEntry) {
    // Without removing the old entry a rotated token written to the vault would never be read.
    sims.put_entry(service, account, "rotated-away");
    sims.refuse_writes("store locked");
    ASSERT_TRUE(secret_set(service, account, "rotated"));
    sims.refuse_writes(std::nullopt);
    EXPECT_FALSE(sims.entry(service, account).has_value());
    EXPECT_EQ(secret_get(service, account), SecretLookup::found("rotated"));
    // The file holds protected bytes, not the secret in the clear.
    auto raw = read_whole(*vault_path(service, account));
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->find("rotated"), std::string::npos);
}

TEST_F(SecretStore, RefusedWriteErrors) {
    sims.refuse_writes("store locked");
    {
        // The one-argument scope leaves no app folders, so the refused write has nowhere to fall
        // back, and nothing is stored.
        testsupport::ProcessScope<AppFolders> no_folder{app_folders()};
        auto r = secret_set(service, account, "x");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "the keychain refused (store locked) and there is no app data folder");
        EXPECT_EQ(secret_get(service, account), SecretLookup::missing());
    }
    sims.fail_protection(true, false);
    auto r = secret_set(service, account, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), protect_error_text);

    sims.fail_protection(false, false);
    auto path = *vault_path(service, account);
    std::filesystem::create_directories(path);  // a folder where the file should go
    r = secret_set(service, account, "x");
    ASSERT_FALSE(r);
    // The message names the path that failed and puts the system's reason after the colon.
    EXPECT_TRUE(r.error().starts_with("the keychain refused (store locked), and so did " + path.string() + ": "))
        << r.error();
}

TEST_F(SecretStore, VaultNameDependsOnServiceAndAccount) {
    auto a = *vault_path(service, account);
    EXPECT_NE(a, *vault_path("ai.vexo.dictation.updatetest", account));
    EXPECT_NE(a, *vault_path(service, "access_token@https://api.vx.test"));
    EXPECT_EQ(a.parent_path(), dir.path() / "Vexo Dictation" / "vault");
    // 16 bytes give 32 hex digits, plus the four characters of .bin.
    EXPECT_EQ(a.filename().string().size(), 32u + 4u);
    // First 16 bytes of SHA-256("a\nb").
    EXPECT_EQ(vault_path("a", "b")->filename().string(), "7e18f737311b2dc3b2f269dd78396b03.bin");
}

TEST_F(SecretStore, DeleteForgetsBothPlacesAndIgnoresFailures) {
    write_vault("v");
    sims.put_entry(service, account, "c");
    sims.fail_deletes("busy");
    // The store delete fails here, yet the vault file still goes, and no failure is reported.
    secret_delete(service, account);
    EXPECT_FALSE(std::filesystem::exists(*vault_path(service, account)));
    sims.fail_deletes(std::nullopt);
    // With deletes working again, this removes the store entry left behind by the first call.
    secret_delete(service, account);
    secret_delete(service, account);  // nothing left: still fine
    EXPECT_EQ(secret_get(service, account), SecretLookup::missing());
}

TEST_F(SecretStore, OverlappingVaultWritesLeaveOneWholeValue) {
    sims.refuse_writes("store locked");
    std::vector<std::jthread> writers;
    for (int i = 0; i < 8; ++i)
        writers.emplace_back([i] {
            // Every value is 200 copies of one letter, so a mix of two writes would show as mixed
            // letters or a wrong length.
            for (int k = 0; k < 20; ++k) (void)secret_set(service, account, std::string(200, static_cast<char>('a' + i)));
        });
    // Clearing the vector joins all writers before the read.
    writers.clear();
    auto got = secret_get(service, account);
    ASSERT_EQ(got.kind, SecretLookup::Kind::Found);
    EXPECT_EQ(got.text.size(), 200u);
    EXPECT_EQ(got.text, std::string(200, got.text[0]));
}

// The keyring found missing before the program could tell anyone (the history's key is read once,
// early at start): the person is told once the notice can be shown, and once only.
TEST_F(SecretStore, AKeyringMissedBeforeTheNoticeCanShowIsToldOnceItCan) {
    testsupport::ProcessScope fresh_memory{keyring_memory()};
    // No notice is installed, so this report can only be held until one is.
    install_keyring_notice(nullptr);
    tell_keyring_unavailable();
    std::vector<std::string> told;
    install_keyring_notice([&](const std::string& title, const std::string&) { told.push_back(title); });
    // Installing the notice delivers the held report at once.
    EXPECT_EQ(told, std::vector<std::string>{keyring_unavailable_title});
    tell_keyring_unavailable();
    install_keyring_notice([&](const std::string& title, const std::string&) { told.push_back(title); });
    EXPECT_EQ(told.size(), 1u) << "told once in the run";
    // Drops the callback, which refers to this test's local vector.
    install_keyring_notice(nullptr);
}

// Neither the credential store nor the vault keeps the secret: a write that may last for this
// run lives in memory, the person is told once, and a write that may not fails as before.
TEST_F(SecretStore, AWriteNeitherPlaceKeepsLastsThisRunOnlyWhenAllowed) {
    std::vector<std::string> told;
    install_keyring_notice([&](const std::string& title, const std::string&) { told.push_back(title); });
    struct Case {
        const char* what;
        bool no_app_folder;  // else the vault's protection fails
    } cases[] = {{"no app data folder", true}, {"the protection fails", false}};
    for (const auto& c : cases) {
        testsupport::ProcessScope fresh_memory{keyring_memory()};
        told.clear();
        sims.refuse_writes("the keyring is locked");
        // Failing both reads and writes makes the keyring count as unavailable, and that is what
        // permits keeping a value for this run.
        sims.fail_reads("the keyring is locked");
        std::optional<testsupport::ProcessScope<AppFolders>> no_folder;
        if (c.no_app_folder) no_folder.emplace(app_folders());
        else sims.fail_protection(true, true);

        // Without WhenNotKept::ThisRun, a write is never kept in memory, so it fails.
        EXPECT_FALSE(secret_set(service, "dictation_history_key", "a key")) << c.what << ": never in memory only";
        EXPECT_FALSE(secret_get(service, "dictation_history_key").is_found()) << c.what;

        EXPECT_TRUE(secret_set(service, account, "first", WhenNotKept::ThisRun)) << c.what;
        EXPECT_TRUE(secret_set(service, account, "second", WhenNotKept::ThisRun)) << c.what;
        // Memory holds the latest value.
        EXPECT_EQ(secret_get(service, account), SecretLookup::found("second")) << c.what;
        EXPECT_TRUE(kept_for_this_run_only(service, account)) << c.what;
        // The notice comes once, even though two writes were kept in memory.
        EXPECT_EQ(told, std::vector<std::string>{keyring_unavailable_title}) << c.what << ": told once";

        // The keyring back: the next write goes there and memory lets go.
        sims.refuse_writes(std::nullopt);
        sims.fail_reads(std::nullopt);
        sims.fail_protection(false, false);
        EXPECT_TRUE(secret_set(service, account, "third", WhenNotKept::ThisRun)) << c.what;
        EXPECT_FALSE(kept_for_this_run_only(service, account)) << c.what;
        EXPECT_EQ(sims.entry(service, account), "third") << c.what;

        // A keyring that answers but refuses the write has said no: nothing in memory.
        sims.refuse_writes("not allowed");
        // With no app folder the vault is already unusable, so only the other case needs
        // protection to fail again.
        if (!c.no_app_folder) sims.fail_protection(true, true);
        // Reads work now, so the keyring has answered and refused; the write fails and memory
        // stays empty.
        EXPECT_FALSE(secret_set(service, account, "refused", WhenNotKept::ThisRun)) << c.what;
        EXPECT_FALSE(kept_for_this_run_only(service, account)) << c.what;

        // Sign-out forgets the memory too.
        sims.fail_reads("the keyring is locked");
        // Failing reads again makes the keyring unavailable once more, so the write goes to
        // memory.
        EXPECT_TRUE(secret_set(service, account, "fourth", WhenNotKept::ThisRun)) << c.what;
        EXPECT_TRUE(kept_for_this_run_only(service, account)) << c.what;
        secret_delete(service, account);
        EXPECT_FALSE(kept_for_this_run_only(service, account)) << c.what;
        EXPECT_FALSE(secret_get(service, account).is_found()) << c.what;
    }
    // Drops the callback before told goes out of scope.
    install_keyring_notice(nullptr);
}

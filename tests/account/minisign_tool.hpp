#pragma once
// Signing with Debian's minisign at test time: a key pair (without a password) made in a scratch
// folder, and signature files made by the real tool.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/files.hpp"
#include "support/temp_dir.hpp"

namespace vexo::test {

class MinisignTool {
public:
    MinisignTool() {
        run("minisign -G -W -p " + quoted(pub()) + " -s " + quoted(sec()));
        public_key_file_ = read_whole(pub()).value_or("");
    }

    // The public-key file's text, as keys/update.pub holds the project's.
    const std::string& public_key_file() const { return public_key_file_; }

    // The signature file minisign makes for these bytes with this trusted comment.
    std::string sign(std::string_view bytes, const std::string& trusted_comment, bool legacy = false) const {
        auto data = dir_.path() / "data";
        std::filesystem::remove(data);
        std::filesystem::remove(dir_.path() / "data.minisig");
        EXPECT_TRUE(write_whole(data, bytes).has_value());
        run(std::string("minisign -S") + (legacy ? " -l" : "") + " -s " + quoted(sec()) + " -m " + quoted(data) +
            " -t " + quoted(trusted_comment));
        return read_whole(dir_.path() / "data.minisig").value_or("");
    }

private:
    static std::string quoted(const std::filesystem::path& p) { return quoted(p.string()); }
    // The tests' comments and paths hold no single quote.
    static std::string quoted(const std::string& text) { return "'" + text + "'"; }
    static void run(const std::string& command) {
        int status = std::system((command + " >/dev/null 2>&1 </dev/null").c_str());
        ASSERT_EQ(status, 0) << command;
    }
    std::filesystem::path pub() const { return dir_.path() / "key.pub"; }
    std::filesystem::path sec() const { return dir_.path() / "key.sec"; }

    testsupport::TempDir dir_;
    std::string public_key_file_;
};

// The key pair a test process signs with, and another one that the program does not trust; each
// made once per process.
inline const MinisignTool& signer() {
    static MinisignTool tool;
    return tool;
}
inline const MinisignTool& stranger() {
    static MinisignTool tool;
    return tool;
}

}  // namespace vexo::test

/*
 * Tests reading minisign keys and signatures and verifying data against them, using signatures
 * made by the real tool (test::signer) in both the legacy and the pre-hashed form. A signature
 * file is edited line by line with small helpers, and each broken case must fail with a specific
 * part of the error text, whether parsing or verification reports it. The project's built-in
 * update key and the trusted-comment field lookup are also checked.
 */
#include "account/minisign.hpp"

#include <gtest/gtest.h>

#include "account/minisign_tool.hpp"
#include "base/crypto.hpp"
#include "context/app_config.hpp"

namespace vexo {
namespace {

// A view over the text's bytes without copying, valid only while the text lives.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

using test::signer;
using test::stranger;

// Replaces line `index` of a signature file.
std::string with_line(const std::string& file, std::size_t index, const std::string& line) {
    // Splits on '\n'. A final newline adds no empty line, and every line is written back with a
    // newline, so the result always ends in one.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < file.size()) {
        auto end = file.find('\n', start);
        lines.push_back(file.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // at() throws on an index past the last line.
    lines.at(index) = line;
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// The base64 line with one byte of its decoded form flipped.
std::string flip_byte(const std::string& line, std::size_t at) {
    // Flipping the lowest bit of one decoded byte and re-encoding keeps the line valid base64
    // while changing its content.
    auto raw = base64_decode(line, Base64::Standard).value();
    raw.at(at) ^= 0x01;
    return base64_encode(raw, Base64::Standard);
}

// Returns line index without its newline by skipping that many newlines.
std::string line_of(const std::string& file, std::size_t index) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i) start = file.find('\n', start) + 1;
    return file.substr(start, file.find('\n', start) - start);
}

TEST(Minisign, VerifiesSignaturesOfTheRealTool) {
    const std::string data = "the installer's bytes\n";
    auto key = read_minisign_key(signer().public_key_file());
    ASSERT_TRUE(key) << key.error();
    // Both signature forms must verify the exact data and reject data one character longer.
    for (bool legacy : {false, true}) {
        auto signature = read_minisign_signature(signer().sign(data, "version:1.0.6 file:setup.exe", legacy));
        ASSERT_TRUE(signature) << signature.error();
        EXPECT_EQ(signature->algorithm, legacy ? MinisignAlgorithm::Legacy : MinisignAlgorithm::Prehashed);
        EXPECT_EQ(signature->trusted_comment, "version:1.0.6 file:setup.exe");
        EXPECT_TRUE(verify_minisign(*key, *signature, bytes_of(data))) << (legacy ? "legacy" : "pre-hashed");
        EXPECT_FALSE(verify_minisign(*key, *signature, bytes_of("the installer's bytes!\n")));
    }
}

TEST(Minisign, RefusesWhatDoesNotVerify) {
    const std::string data = "package";
    const std::string good = signer().sign(data, "version:1.0.6");
    // The signature file's lines are read as: untrusted comment, signature, trusted comment,
    // global signature.
    const std::string signature_line = line_of(good, 1);
    const std::string global_line = line_of(good, 3);
    struct Case {
        const char* name;
        std::string key_file;
        std::string signature_file;
        const char* error;  // part of the error text
    };
    // Flipping byte 20 of the signature line damages the signature itself, and flipping byte 1
    // changes the algorithm field. A damaged global signature fails as a trusted-comment mismatch.
    // A 40-character line decodes to 30 bytes, not the required 74.
    const Case cases[] = {
        {"another key", stranger().public_key_file(), good, "was made with key"},
        {"the data's signature damaged", signer().public_key_file(), with_line(good, 1, flip_byte(signature_line, 20)),
         "does not match the data"},
        {"the trusted comment edited", signer().public_key_file(), with_line(good, 2, "trusted comment: version:9.9.9"),
         "trusted comment does not match"},
        {"the global signature damaged", signer().public_key_file(), with_line(good, 3, flip_byte(global_line, 5)),
         "trusted comment does not match"},
        {"another algorithm", signer().public_key_file(), with_line(good, 1, flip_byte(signature_line, 1)),
         "algorithm"},
        {"bad base64", signer().public_key_file(), with_line(good, 1, "RUR!!not base64"), "not valid base64"},
        {"a short signature line", signer().public_key_file(), with_line(good, 1, signature_line.substr(0, 40)),
         "30 bytes, not 74"},
        {"no trusted comment", signer().public_key_file(), with_line(good, 2, "untrusted comment: x"),
         "no trusted comment"},
        {"three lines", signer().public_key_file(), good.substr(0, good.rfind('\n', good.size() - 2) + 1), "lines"},
        {"text after the end", signer().public_key_file(), good + "more\n", "after its global signature"},
    };
    for (const auto& c : cases) {
        auto key = read_minisign_key(c.key_file);
        ASSERT_TRUE(key) << c.name;
        auto signature = read_minisign_signature(c.signature_file);
        // Some cases fail while parsing and others only at verification, so the error text comes
        // from whichever step refused.
        std::string error = signature ? "" : signature.error();
        if (signature) {
            auto verified = verify_minisign(*key, *signature, bytes_of(data));
            ASSERT_FALSE(verified) << c.name;
            error = verified.error();
        }
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
}

TEST(Minisign, ReadsKeysInTheirFileAndConfiguredForms) {
    // The project's own key, as the build compiles it in.
    auto project = read_minisign_key_base64(update_public_key());
    ASSERT_TRUE(project) << project.error();
    // The key's id is shown as hexadecimal text.
    EXPECT_EQ(key_id_text(project->key_id), "6EBFE2244B5F3DE4");

    const std::string file = signer().public_key_file();
    const std::string key_line = line_of(file, 1);
    // The key line alone is accepted without its comment line, and so is a file with an extra
    // blank line after it.
    EXPECT_TRUE(read_minisign_key(key_line)) << "the key line alone";
    EXPECT_TRUE(read_minisign_key(file + "\n")) << "a blank line after it";

    struct Bad {
        const char* name;
        std::string text;
    };
    // Flipping byte 0 of the key line changes its algorithm field, which must name Ed25519.
    const Bad bad[] = {
        {"empty", ""},
        {"only the comment", "untrusted comment: minisign public key\n"},
        {"bad base64", "untrusted comment: x\nRWT*\n"},
        {"wrong length", "untrusted comment: x\n" + key_line.substr(0, 40) + "\n"},
        {"not Ed25519", "untrusted comment: x\n" + flip_byte(key_line, 0) + "\n"},
        {"text after the key", file + "RWQ\n"},
    };
    for (const auto& b : bad) EXPECT_FALSE(read_minisign_key(b.text)) << b.name;
    EXPECT_FALSE(read_minisign_key_base64("not base64!")) << "the configured form must be base64";
}

TEST(Minisign, TrustedCommentFields) {
    // Fields may be separated by tabs or spaces, and the name must match whole up to its colon. An
    // empty value gives an empty string, while an absent field gives nullopt.
    EXPECT_EQ(trusted_comment_field("timestamp:1\tfile:a.exe\tversion:1.0.6", "version"), "1.0.6");
    EXPECT_EQ(trusted_comment_field("version:2.0.0 file:x", "version"), "2.0.0");
    EXPECT_EQ(trusted_comment_field("version:", "version"), "");
    EXPECT_EQ(trusted_comment_field("subversion:1.0.6", "version"), std::nullopt);
    EXPECT_EQ(trusted_comment_field("versions:1.0.6", "version"), std::nullopt);
    EXPECT_EQ(trusted_comment_field("", "version"), std::nullopt);
}

}  // namespace
}  // namespace vexo

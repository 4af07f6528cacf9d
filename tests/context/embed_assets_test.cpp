// The generator is run as the build runs it, on a copy of web/ changed case by case.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>

#include <unistd.h>

#include "base/files.hpp"
#include "support/test_paths.hpp"

using namespace vexo;
namespace fs = std::filesystem;

namespace {

struct GeneratorRun {
    int status = -1;
    std::string output;
};

class EmbedAssets : public testing::Test {
protected:
    // The directory name holds the process id and test name, so runs in parallel do not share a
    // folder; each test starts from a fresh copy of the source web folder.
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("vexo-embed-" + std::to_string(::getpid()) + "-" +
                                             testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything left by an earlier run under the same name.
        fs::remove_all(root_);
        fs::create_directories(root_);
        fs::copy(testsupport::source_dir() / "web", root_ / "web",
                 fs::copy_options::recursive);
    }
    void TearDown() override { fs::remove_all(root_); }

    GeneratorRun generate() const {
        // Paths are single-quoted for the shell, and 2>&1 merges the generator's error output into
        // what the pipe reads.
        const std::string command = "'" + (testsupport::build_dir() / "tools/embed_assets/vexo-embed-assets").string() + "' '" +
                                    (root_ / "web").string() + "' '" + (root_ / "table.cpp").string() + "' '" +
                                    (root_ / "manifest.json").string() + "' 2>&1";
        GeneratorRun run;
        FILE* pipe = ::popen(command.c_str(), "r");
        // If the pipe cannot be opened the status stays -1, which no case takes as success.
        if (pipe == nullptr) return run;
        std::array<char, 512> buffer{};
        while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) run.output += buffer.data();
        // pclose gives the wait status, which is 0 only when the generator exits with 0.
        run.status = ::pclose(pipe);
        return run;
    }

    void set_tray_page(const std::string& body) const {
        std::string page = read_whole(root_ / "web" / "tray.html").value();
        // Replacing zero characters inserts the body just before the closing body tag.
        page.replace(page.find("</body>"), 0, body);
        ASSERT_TRUE(write_whole(root_ / "web" / "tray.html", page));
    }

    fs::path root_;
};

}  // namespace

TEST_F(EmbedAssets, TheShippedFolderGeneratesTheTableAndManifest) {
    const GeneratorRun run = generate();
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string table = read_whole(root_ / "table.cpp").value();
    // Checks the form of one generated table row: path, array name and its size.
    EXPECT_NE(table.find("{\"/fonts/OFL.txt\", {asset_24, sizeof asset_24}"), std::string::npos);
    const auto manifest = read_json_file(root_ / "manifest.json");
    ASSERT_TRUE(manifest.has_value());
    // These counts match the 25 keys and 7 script hashes that PageAssets reports.
    EXPECT_EQ((*manifest)["keys"].size(), 25u);
    EXPECT_EQ((*manifest)["scriptHashes"].size(), 7u);
}

TEST_F(EmbedAssets, AnUnexpectedFileSetFailsTheBuild) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        const char* message;
    } cases[] = {
        {"extra file", [](const fs::path& web) { (void)write_whole(web / "extra.js", "x();"); }, "unexpected file: /extra.js"},
        {"extra hidden file", [](const fs::path& web) { (void)write_whole(web / "fonts" / ".keep", ""); },
         "unexpected file: /fonts/.keep"},
        {"missing licence", [](const fs::path& web) { fs::remove(web / "fonts" / "OFL.txt"); },
         "missing file: /fonts/OFL.txt"},
        {"renamed font",
         [](const fs::path& web) { fs::rename(web / "fonts" / "Figtree-Variable.woff2", web / "fonts" / "figtree.woff2"); },
         "missing file: /fonts/Figtree-Variable.woff2"},
    };
    for (const Case& c : cases) {
        // TearDown then SetUp restores a fresh copy, so the previous case's change does not carry
        // over.
        TearDown();
        SetUp();
        c.change(root_ / "web");
        const GeneratorRun run = generate();
        EXPECT_NE(run.status, 0) << c.name;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << c.name << ": " << run.output;
        // A failed run leaves no table file behind.
        EXPECT_FALSE(fs::exists(root_ / "table.cpp")) << c.name;
    }
}

// A script element with no src attribute fails, whatever the case of the tag, a look-alike
// data-src or srcdoc attribute, or a newline inside the tag. A src attribute passes wherever it
// sits among the attributes, and commented-out scripts and other tags such as scripts or noscript
// are not counted.
TEST_F(EmbedAssets, AnInlineScriptFailsTheBuild) {
    struct Case {
        const char* html;
        bool ok;
    } cases[] = {
        {"<script>alert(1)</script>\n", false},
        {"<SCRIPT type=\"module\">x()</SCRIPT>\n", false},
        {"<script data-src=\"tray.js\"></script>\n", false},
        {"<script type='text/javascript' srcdoc=x></script>\n", false},
        {"<script\n>x()</script>\n", false},
        {"<script src=\"tray.js\" defer></script>\n", true},
        {"<script defer\n  SRC=tray.js></script>\n", true},
        {"<!-- <script>x()</script> -->\n", true},
        {"<scripts></scripts><noscript>no</noscript>\n", true},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        set_tray_page(c.html);
        const GeneratorRun run = generate();
        EXPECT_EQ(run.status == 0, c.ok) << c.html << run.output;
        if (!c.ok) {
            // A failure names the page and the line of the offending tag.
            EXPECT_NE(run.output.find("/tray.html line "), std::string::npos) << run.output;
        }
    }
}
